#include "postgrescrawlshare.h"

#include "weblink.h"

#include <libpq-fe.h>

#include <cmath>
#include <random>
#include <set>
#include <unistd.h>

namespace catalog {

namespace {

const char *const schema = R"SQL(
SELECT pg_advisory_xact_lock(727274);
CREATE TABLE IF NOT EXISTS crawl_nodes(
    name TEXT PRIMARY KEY,
    seen TIMESTAMPTZ NOT NULL);
CREATE TABLE IF NOT EXISTS crawl_hosts(
    name TEXT PRIMARY KEY,
    owner TEXT,
    lease_until TIMESTAMPTZ,
    last_request TIMESTAMPTZ,
    delay DOUBLE PRECISION NOT NULL DEFAULT 0,
    backoff_until TIMESTAMPTZ);
CREATE TABLE IF NOT EXISTS crawl_pages(
    url TEXT PRIMARY KEY,
    host TEXT NOT NULL,
    origin TEXT NOT NULL,
    depth INTEGER NOT NULL,
    seed BOOLEAN NOT NULL DEFAULT false,
    due BIGINT NOT NULL DEFAULT 0,
    fetched BIGINT NOT NULL DEFAULT 0,
    etag TEXT NOT NULL DEFAULT '',
    modified TEXT NOT NULL DEFAULT '',
    outcome TEXT NOT NULL DEFAULT '');
CREATE INDEX IF NOT EXISTS crawl_pages_due ON crawl_pages(host, due);
CREATE TABLE IF NOT EXISTS crawl_tracks(
    url TEXT PRIMARY KEY,
    host TEXT NOT NULL,
    origin TEXT NOT NULL,
    title TEXT NOT NULL,
    creator TEXT NOT NULL,
    link_text TEXT NOT NULL,
    state INTEGER NOT NULL DEFAULT 0,
    due BIGINT NOT NULL DEFAULT 0);
CREATE INDEX IF NOT EXISTS crawl_tracks_to_read ON crawl_tracks(host, due) WHERE state = 0;
)SQL";

// A host has work when a page of it is due or a track of it waits to be read.
const char *const hasWork
    = "(EXISTS (SELECT 1 FROM crawl_pages p WHERE p.host = h.name AND p.due <= $1::bigint)"
      " OR EXISTS (SELECT 1 FROM crawl_tracks t WHERE t.host = h.name AND t.state = 0"
      " AND t.due <= $1::bigint))";

// A text array literal; PostgreSQL text holds no NUL, so those are dropped.
std::string array(const std::vector<std::string> &values)
{
    std::string out = "{";
    for (size_t i = 0; i < values.size(); ++i) {
        out += i ? ",\"" : "\"";
        for (const char c : values[i]) {
            if (c == '\0')
                continue;
            if (c == '"' || c == '\\')
                out += '\\';
            out += c;
        }
        out += '"';
    }
    return out + "}";
}

std::string nodeName()
{
    char host[256] = {};
    gethostname(host, sizeof host - 1);
    std::random_device random;
    return std::string(host) + ":" + std::to_string(getpid()) + ":"
           + std::to_string(random() % 1000000);
}

// The password written into a URI's user part or given as password=, as written.
std::string passwordOf(const std::string &uri)
{
    const size_t scheme = uri.find("://");
    if (scheme != std::string::npos) {
        const size_t authority = scheme + 3;
        const size_t end = std::min(uri.find_first_of("/?", authority), uri.size());
        const size_t at = uri.rfind('@', end);
        const size_t colon = uri.find(':', authority);
        if (at != std::string::npos && at >= authority && colon < at)
            return uri.substr(colon + 1, at - colon - 1);
    }
    const size_t key = uri.find("password=");
    if (key == std::string::npos)
        return {};
    const size_t value = key + 9;
    return uri.substr(value, std::min(uri.find_first_of(" &", value), uri.size()) - value);
}

std::string number(double value)
{
    return std::to_string(std::isfinite(value) ? value : 0.0);
}

} // namespace

class PostgresCrawlShare::Result
{
public:
    explicit Result(PGresult *result = nullptr)
        : m_result(result)
    {}
    ~Result() { PQclear(m_result); }
    Result(Result &&other) noexcept
        : m_result(other.m_result)
    {
        other.m_result = nullptr;
    }
    Result &operator=(Result &&) = delete;

    bool ok() const
    {
        const auto status = m_result ? PQresultStatus(m_result) : PGRES_FATAL_ERROR;
        return status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK;
    }
    int rows() const { return m_result ? PQntuples(m_result) : 0; }
    std::string text(int row, int column) const
    {
        return std::string(PQgetvalue(m_result, row, column),
                           size_t(PQgetlength(m_result, row, column)));
    }
    int64_t integer(int row, int column) const
    {
        return std::atoll(PQgetvalue(m_result, row, column));
    }

private:
    PGresult *m_result;
};

PostgresCrawlShare::PostgresCrawlShare(std::string uri, double leaseSeconds)
    : m_uri(std::move(uri))
    , m_leaseSeconds(std::max(1.0, leaseSeconds))
    , m_node(nodeName())
{}

PostgresCrawlShare::~PostgresCrawlShare()
{
    PQfinish(m_connection);
}

std::string PostgresCrawlShare::shownUri(const std::string &uri)
{
    std::string shown = uri;
    // postgresql://user:password@host/...
    const size_t scheme = shown.find("://");
    if (scheme != std::string::npos) {
        const size_t authority = scheme + 3;
        const size_t end = std::min(shown.find_first_of("/?", authority), shown.size());
        const size_t at = shown.rfind('@', end);
        if (at != std::string::npos && at >= authority) {
            const size_t colon = shown.find(':', authority);
            if (colon != std::string::npos && colon < at)
                shown.erase(colon, at - colon);
        }
    }
    // password=... as a keyword or a URI parameter.
    for (size_t at = shown.find("password="); at != std::string::npos;
         at = shown.find("password=", at + 1)) {
        const size_t value = at + 9;
        const size_t end = std::min(shown.find_first_of(" &", value), shown.size());
        shown.replace(value, end - value, "...");
    }
    return shown;
}

bool PostgresCrawlShare::connect(std::string *error)
{
    PQfinish(m_connection);
    // A server that does not answer is given up after a few seconds, and one that stops
    // answering mid-crawl within some 10 s (over TCP), so that the crawl pauses rather than
    // hangs; the address's own settings come later and win.
    const char *keys[] = {"connect_timeout",
                          "keepalives_idle",
                          "keepalives_interval",
                          "keepalives_count",
                          "tcp_user_timeout",
                          "dbname",
                          nullptr};
    const char *values[] = {"5", "10", "5", "2", "10000", m_uri.c_str(), nullptr};
    m_connection = PQconnectdbParams(keys, values, 1);
    if (PQstatus(m_connection) == CONNECTION_OK) {
        PQsetNoticeProcessor(
            m_connection, [](void *, const char *) {}, nullptr);
        return true;
    }
    m_error = PQerrorMessage(m_connection);
    while (!m_error.empty() && (m_error.back() == '\n' || m_error.back() == ' '))
        m_error.pop_back();
    // libpq quotes an address it cannot read, password and all.
    for (const std::string &secret : {m_uri, passwordOf(m_uri)}) {
        for (size_t at = secret.empty() ? std::string::npos : m_error.find(secret);
             at != std::string::npos; at = m_error.find(secret, at + 3))
            m_error.replace(at, secret.size(), secret == m_uri ? name() : "...");
    }
    PQfinish(m_connection);
    m_connection = nullptr;
    if (error)
        *error = "cannot reach the shared crawl state " + name() + ": " + m_error;
    return false;
}

bool PostgresCrawlShare::open(std::string *error)
{
    if (!connect(error))
        return false;
    if (!command("BEGIN") || !command(schema) || !command("COMMIT")
        || !command("INSERT INTO crawl_nodes(name, seen) VALUES ($1, clock_timestamp())",
                    {m_node})) {
        if (error)
            *error = "cannot set up the shared crawl state " + name() + ": " + m_error;
        return false;
    }
    return true;
}

bool PostgresCrawlShare::connected()
{
    if (m_connection && PQstatus(m_connection) == CONNECTION_OK)
        return true;
    return connect(nullptr);
}

PostgresCrawlShare::Result PostgresCrawlShare::exec(const char *sql,
                                                    const std::vector<std::string> &params)
{
    if (!m_connection) {
        m_error = "not connected";
        return Result();
    }
    std::vector<const char *> values;
    values.reserve(params.size());
    for (const auto &param : params)
        values.push_back(param.c_str());
    Result result(params.empty() ? PQexec(m_connection, sql)
                                 : PQexecParams(m_connection, sql, int(params.size()), nullptr,
                                                values.data(), nullptr, nullptr, 0));
    if (!result.ok()) {
        m_error = PQerrorMessage(m_connection);
        if (PQstatus(m_connection) != CONNECTION_OK) {
            PQfinish(m_connection);
            m_connection = nullptr;
        } else if (PQtransactionStatus(m_connection) == PQTRANS_INERROR) {
            PQclear(PQexec(m_connection, "ROLLBACK"));
        }
    }
    return result;
}

bool PostgresCrawlShare::command(const char *sql, const std::vector<std::string> &params)
{
    return exec(sql, params).ok();
}

void PostgresCrawlShare::addSeed(const std::string &url, const std::string &origin)
{
    m_seedUrls.push_back(url);
    m_seedOrigins.push_back(origin);
}

void PostgresCrawlShare::addPage(const std::string &url, const std::string &origin, int depth)
{
    m_pageUrls.push_back(url);
    m_pageOrigins.push_back(origin);
    m_pageDepths.push_back(std::to_string(depth));
}

void PostgresCrawlShare::addTrack(const FoundTrack &found, const std::string &origin)
{
    m_trackUrls.push_back(found.url);
    m_trackOrigins.push_back(origin);
    m_trackTitles.push_back(found.title);
    m_trackCreators.push_back(found.creator);
    m_trackTexts.push_back(found.text);
}

void PostgresCrawlShare::pageFetched(const std::string &url, int64_t now, int64_t due,
                                     const std::string &etag, const std::string &modified,
                                     const std::string &outcome)
{
    m_pageWrites.push_back({PageWrite::Kind::Fetched, url, now, due, etag, modified, outcome});
}

void PostgresCrawlShare::pageFailed(const std::string &url, int64_t now, int64_t due,
                                    const std::string &outcome)
{
    m_pageWrites.push_back({PageWrite::Kind::Failed, url, now, due, {}, {}, outcome});
}

void PostgresCrawlShare::pageGone(const std::string &url, int64_t due)
{
    m_pageWrites.push_back({PageWrite::Kind::Gone, url, 0, due, {}, {}, {}});
}

void PostgresCrawlShare::trackDone(const std::string &url, CrawlStore::TrackState state,
                                   int64_t due)
{
    m_trackWrites[url] = {int(state), due};
}

bool PostgresCrawlShare::flush()
{
    if (m_seedUrls.empty() && m_pageUrls.empty() && m_trackUrls.empty() && m_pageWrites.empty()
        && m_trackWrites.empty())
        return true;
    if (!command("BEGIN"))
        return false;
    // Hosts first: a page or track of a host no row names would never be leased.
    std::set<std::string> hosts;
    for (const auto *origins : {&m_seedOrigins, &m_pageOrigins, &m_trackOrigins})
        for (const auto &origin : *origins)
            hosts.insert(WebLink::host(origin));
    std::vector<std::string> seedHosts, pageHosts, trackHosts;
    for (const auto &origin : m_seedOrigins)
        seedHosts.push_back(WebLink::host(origin));
    for (const auto &origin : m_pageOrigins)
        pageHosts.push_back(WebLink::host(origin));
    for (const auto &origin : m_trackOrigins)
        trackHosts.push_back(WebLink::host(origin));
    // A seed given twice would make its upsert touch one row twice.
    std::map<std::string, size_t> seedAt;
    std::vector<std::string> seedUrls, seedOrigins, seedHostsOnce;
    for (size_t i = 0; i < m_seedUrls.size(); ++i)
        if (seedAt.emplace(m_seedUrls[i], i).second) {
            seedUrls.push_back(m_seedUrls[i]);
            seedOrigins.push_back(m_seedOrigins[i]);
            seedHostsOnce.push_back(seedHosts[i]);
        }
    bool ok = command("INSERT INTO crawl_hosts(name) SELECT unnest($1::text[])"
                      " ON CONFLICT DO NOTHING",
                      {array({hosts.begin(), hosts.end()})})
              && command("INSERT INTO crawl_pages(url, host, origin, depth, seed)"
                         " SELECT u, h, o, 0, true FROM unnest($1::text[], $2::text[], $3::text[])"
                         " AS s(u, h, o) ON CONFLICT (url) DO UPDATE SET seed = true, depth = 0",
                         {array(seedUrls), array(seedHostsOnce), array(seedOrigins)})
              && command(
                  "INSERT INTO crawl_pages(url, host, origin, depth) SELECT * FROM"
                  " unnest($1::text[], $2::text[], $3::text[], $4::int[])"
                  " ON CONFLICT (url) DO NOTHING",
                  {array(m_pageUrls), array(pageHosts), array(m_pageOrigins), array(m_pageDepths)})
              && command("INSERT INTO crawl_tracks(url, host, origin, title, creator, link_text)"
                         " SELECT * FROM unnest($1::text[], $2::text[], $3::text[], $4::text[],"
                         " $5::text[], $6::text[]) ON CONFLICT (url) DO NOTHING",
                         {array(m_trackUrls), array(trackHosts), array(m_trackOrigins),
                          array(m_trackTitles), array(m_trackCreators), array(m_trackTexts)});
    for (size_t i = 0; ok && i < m_pageWrites.size(); ++i) {
        const PageWrite &write = m_pageWrites[i];
        switch (write.kind) {
        case PageWrite::Kind::Fetched:
            ok = command("UPDATE crawl_pages SET fetched = $2, due = $3, etag = $4,"
                         " modified = $5, outcome = $6 WHERE url = $1",
                         {write.url, std::to_string(write.now), std::to_string(write.due),
                          write.etag, write.modified, write.outcome});
            break;
        case PageWrite::Kind::Failed:
            ok = command(
                "UPDATE crawl_pages SET due = $3, outcome = $4, fetched = CASE WHEN"
                " fetched = 0 THEN 0 ELSE $2 END WHERE url = $1",
                {write.url, std::to_string(write.now), std::to_string(write.due), write.outcome});
            break;
        case PageWrite::Kind::Gone:
            ok = command("DELETE FROM crawl_pages WHERE url = $1 AND NOT seed", {write.url})
                 && command("UPDATE crawl_pages SET due = $2 WHERE url = $1",
                            {write.url, std::to_string(write.due)});
            break;
        }
    }
    if (ok && !m_trackWrites.empty()) {
        std::vector<std::string> urls, states, dues;
        for (const auto &[url, write] : m_trackWrites) {
            urls.push_back(url);
            states.push_back(std::to_string(write.state));
            dues.push_back(std::to_string(write.due));
        }
        ok = command("UPDATE crawl_tracks t SET state = w.s, due = w.d FROM unnest($1::text[],"
                     " $2::int[], $3::bigint[]) AS w(u, s, d) WHERE t.url = w.u",
                     {array(urls), array(states), array(dues)});
    }
    if (!ok || !command("COMMIT"))
        return false;
    for (auto *list :
         {&m_seedUrls, &m_seedOrigins, &m_pageUrls, &m_pageOrigins, &m_pageDepths, &m_trackUrls,
          &m_trackOrigins, &m_trackTitles, &m_trackCreators, &m_trackTexts})
        list->clear();
    m_pageWrites.clear();
    m_trackWrites.clear();
    return true;
}

// Runs sql over the clocks given as arrays $1 (hosts), $2 (seconds since the last request,
// negative for none), $3 (delays), $4 (seconds of back-off left); names gets the hosts it
// returns.
bool PostgresCrawlShare::clocks(const char *sql, const std::vector<Clock> &hosts,
                                std::vector<std::string> *names)
{
    std::vector<std::string> host, since, delay, backoff;
    for (const Clock &clock : hosts) {
        host.push_back(clock.host);
        since.push_back(number(clock.sinceLastRequest));
        delay.push_back(number(clock.delay));
        backoff.push_back(number(clock.backoff));
    }
    const Result result = exec(sql, {array(host), array(since), array(delay), array(backoff),
                                     m_node, number(m_leaseSeconds)});
    if (!result.ok())
        return false;
    for (int i = 0; names && i < result.rows(); ++i)
        names->push_back(result.text(i, 0));
    return true;
}

bool PostgresCrawlShare::renew(const std::vector<Clock> &held, std::vector<std::string> *lost)
{
    if (!command("INSERT INTO crawl_nodes(name, seen) VALUES ($1, clock_timestamp())"
                 " ON CONFLICT (name) DO UPDATE SET seen = excluded.seen",
                 {m_node}))
        return false;
    if (held.empty())
        return true;
    std::vector<std::string> renewed;
    if (!clocks("UPDATE crawl_hosts h SET lease_until = clock_timestamp() + $6::float8"
                " * interval '1 second', last_request = CASE WHEN c.since < 0 THEN"
                " h.last_request ELSE clock_timestamp() - c.since * interval '1 second' END,"
                " delay = c.delay, backoff_until = clock_timestamp() + greatest(c.backoff, 0)"
                " * interval '1 second' FROM unnest($1::text[], $2::float8[], $3::float8[],"
                " $4::float8[]) AS c(host, since, delay, backoff)"
                " WHERE h.name = c.host AND h.owner = $5 RETURNING h.name",
                held, &renewed))
        return false;
    const std::set<std::string> kept(renewed.begin(), renewed.end());
    for (const Clock &clock : held)
        if (!kept.count(clock.host))
            lost->push_back(clock.host);
    return true;
}

bool PostgresCrawlShare::take(const std::vector<std::string> &wanted, size_t held, int64_t now,
                              std::vector<Lease> *taken, size_t *share)
{
    const std::string nowText = std::to_string(now);
    const Result counts = exec(
        (std::string("SELECT (SELECT count(*) FROM crawl_nodes WHERE seen > clock_timestamp()"
                     " - $2::float8 * interval '1 second'), (SELECT count(*) FROM crawl_hosts h"
                     " WHERE ")
         + hasWork + ")")
            .c_str(),
        {nowText, number(m_leaseSeconds)});
    if (!counts.ok() || counts.rows() != 1)
        return false;
    const size_t nodes = std::max<int64_t>(1, counts.integer(0, 0));
    const size_t busy = size_t(counts.integer(0, 1));
    *share = (busy + nodes - 1) / nodes;
    const size_t room = std::max(*share > held ? *share - held : 0, wanted.size());
    if (room == 0)
        return true;
    if (!command("BEGIN"))
        return false;
    const Result free = exec(
        (std::string("SELECT name, extract(epoch FROM greatest(last_request + delay * interval"
                     " '1 second', backoff_until, CASE WHEN owner <> $2 THEN lease_until + delay"
                     " * interval '1 second' END) - clock_timestamp()) FROM crawl_hosts h"
                     " WHERE (owner IS NULL OR owner = $2 OR lease_until < clock_timestamp())"
                     " AND (name = ANY($3::text[]) OR ")
         + hasWork
         + ") ORDER BY name = ANY($3::text[]) DESC, name LIMIT $4::bigint"
           " FOR UPDATE SKIP LOCKED")
            .c_str(),
        {nowText, m_node, array(wanted), std::to_string(room)});
    if (!free.ok())
        return false;
    std::vector<std::string> names;
    for (int i = 0; i < free.rows(); ++i) {
        names.push_back(free.text(i, 0));
        const std::string wait = free.text(i, 1);
        taken->push_back(
            {names.back(), wait.empty() ? 0.0 : std::max(0.0, std::atof(wait.c_str()))});
    }
    if (!command("UPDATE crawl_hosts SET owner = $1, lease_until = clock_timestamp() + $2::float8"
                 " * interval '1 second' WHERE name = ANY($3::text[])",
                 {m_node, number(m_leaseSeconds), array(names)})
        || !command("COMMIT")) {
        taken->clear();
        return false;
    }
    return true;
}

bool PostgresCrawlShare::release(const std::vector<Clock> &hosts)
{
    if (hosts.empty())
        return true;
    return clocks("UPDATE crawl_hosts h SET owner = NULL, lease_until = NULL, last_request ="
                  " CASE WHEN c.since < 0 THEN h.last_request ELSE clock_timestamp() - c.since"
                  " * interval '1 second' END, delay = c.delay, backoff_until ="
                  " clock_timestamp() + greatest(c.backoff, 0) * interval '1 second'"
                  " FROM unnest($1::text[], $2::float8[], $3::float8[], $4::float8[]) AS"
                  " c(host, since, delay, backoff) WHERE h.name = c.host AND h.owner = $5"
                  " AND $6::float8 > 0",
                  hosts, nullptr);
}

namespace {

constexpr const char *pageColumns = "url, origin, depth, seed, fetched, etag, modified, outcome";

} // namespace

std::vector<CrawlStore::Page> PostgresCrawlShare::duePages(const std::vector<std::string> &hosts,
                                                           int64_t now, size_t limit)
{
    const Result result
        = exec((std::string("SELECT ") + pageColumns
                + " FROM unnest($1::text[]) AS h(name), LATERAL (SELECT * FROM crawl_pages"
                  " WHERE host = h.name AND due <= $2::bigint ORDER BY due LIMIT $3::bigint)"
                  " AS p ORDER BY due")
                   .c_str(),
               {array(hosts), std::to_string(now), std::to_string(limit)});
    std::vector<CrawlStore::Page> pages(size_t(result.ok() ? result.rows() : 0));
    for (size_t i = 0; i < pages.size(); ++i) {
        const int row = int(i);
        pages[i].url = result.text(row, 0);
        pages[i].origin = result.text(row, 1);
        pages[i].depth = int(result.integer(row, 2));
        pages[i].seed = result.text(row, 3) == "t";
        pages[i].fetched = result.integer(row, 4);
        pages[i].etag = result.text(row, 5);
        pages[i].modified = result.text(row, 6);
        pages[i].outcome = result.text(row, 7);
    }
    return pages;
}

std::vector<CrawlStore::Track>
PostgresCrawlShare::tracksToRead(const std::vector<std::string> &hosts, int64_t now, size_t limit)
{
    const Result result
        = exec("SELECT url, origin, title, creator, link_text FROM unnest($1::text[]) AS"
               " h(name), LATERAL (SELECT * FROM crawl_tracks WHERE host = h.name AND state = 0"
               " AND due <= $2::bigint ORDER BY due LIMIT $3::bigint) AS t",
               {array(hosts), std::to_string(now), std::to_string(limit)});
    std::vector<CrawlStore::Track> tracks(size_t(result.ok() ? result.rows() : 0));
    for (size_t i = 0; i < tracks.size(); ++i) {
        const int row = int(i);
        tracks[i].found.url = result.text(row, 0);
        tracks[i].origin = result.text(row, 1);
        tracks[i].found.title = result.text(row, 2);
        tracks[i].found.creator = result.text(row, 3);
        tracks[i].found.text = result.text(row, 4);
    }
    return tracks;
}

std::vector<CrawlStore::Page> PostgresCrawlShare::seeds()
{
    const Result result
        = exec((std::string("SELECT ") + pageColumns + " FROM crawl_pages WHERE seed ORDER BY url")
                   .c_str());
    std::vector<CrawlStore::Page> pages(size_t(result.ok() ? result.rows() : 0));
    for (size_t i = 0; i < pages.size(); ++i) {
        const int row = int(i);
        pages[i].url = result.text(row, 0);
        pages[i].origin = result.text(row, 1);
        pages[i].seed = true;
        pages[i].fetched = result.integer(row, 4);
        pages[i].outcome = result.text(row, 7);
    }
    return pages;
}

} // namespace catalog
