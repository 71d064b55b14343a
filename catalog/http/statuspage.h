#pragma once

#include "crawlstatus.h"

#include <string>

namespace catalog {

// The service's /status page: how many tracks it serves and what the crawler is doing, as
// HTML for people and as JSON for scripts. Seeds are shown without the user names,
// passwords, queries and fragments their addresses may carry; each host's counts and errors
// only when hosts is true. Pure functions of a status copied from the crawler, safe on any
// thread.
class StatusPage
{
public:
    static std::string html(const CrawlStatus &status, int64_t indexedTracks, bool hosts);
    static std::string json(const CrawlStatus &status, int64_t indexedTracks, bool hosts);

    // "http://user:secret@host/feed?token=x#top" -> "http://host/feed".
    static std::string shownAddress(const std::string &url);
};

} // namespace catalog
