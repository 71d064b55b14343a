#pragma once

#include "crawlstatus.h"
#include "shardstatus.h"

#include <string>
#include <vector>

namespace catalog {

// The service's /status page: how many tracks it serves, what the crawler is doing and, on a
// front, how its shards answer, as
// HTML for people and as JSON for scripts. Seeds are shown without the user names,
// passwords, queries and fragments their addresses may carry; each host's counts and errors
// only when hosts is true. Pure functions of a status copied from the crawler, safe on any
// thread.
class StatusPage
{
public:
    // shards: a front's, each with its copies; none on a node.
    static std::string html(const CrawlStatus &status, int64_t indexedTracks, bool hosts,
                            const std::vector<ShardStatus> &shards = {});
    static std::string json(const CrawlStatus &status, int64_t indexedTracks, bool hosts,
                            const std::vector<ShardStatus> &shards = {});

    // "http://user:secret@host/feed?token=x#top" -> "http://host/feed".
    static std::string shownAddress(const std::string &url);
};

} // namespace catalog
