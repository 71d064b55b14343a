// Runs the real larkspin-catalog on a free loopback port against a folder of small MP3s
// and talks to it over raw sockets, so nothing on the way normalises the requests.
#include "demolibrary.h"
#include "httptestserver.h"

#include <taglib/attachedpictureframe.h>
#include <taglib/id3v1tag.h>
#include <taglib/id3v2tag.h>
#include <taglib/mpegfile.h>
#include <taglib/tstring.h>

#include <QCryptographicHash>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QSet>
#include <QStandardPaths>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTimer>
#include <QUrl>
#include <QXmlStreamReader>
#include <QtEndian>
#include <QtTest>

#include <algorithm>
#include <csignal>
#include <future>
#include <limits>
#include <pwd.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

struct HttpReply
{
    int status = 0;
    QMap<QByteArray, QByteArray> headers; // names in lower case
    QByteArray body;
};

struct Playlist
{
    bool valid = false;
    QMap<QString, qint64> attributes;
    struct Track
    {
        QString title, creator, location;
    };
    QList<Track> tracks;
};

// The client's decoding of a value: "\x" becomes "%", then percent-decoding as UTF-8.
QString clientDecode(const QString &text)
{
    QByteArray bytes = text.toUtf8();
    bytes.replace("\\x", "%");
    return QUrl::fromPercentEncoding(bytes);
}

Playlist parsePlaylist(const QByteArray &xml)
{
    Playlist playlist;
    QXmlStreamReader reader(xml);
    Playlist::Track *track = nullptr;
    while (!reader.atEnd()) {
        reader.readNext();
        if (!reader.isStartElement())
            continue;
        const auto name = reader.name();
        if (name == QLatin1String("playlist")) {
            playlist.valid = true;
            for (const char *key : {"total", "start", "end", "next", "prev"})
                playlist.attributes[key] = reader.attributes().value(key).toLongLong();
        } else if (name == QLatin1String("track")) {
            playlist.tracks.append(Playlist::Track());
            track = &playlist.tracks.last();
        } else if (track && name == QLatin1String("title")) {
            track->title = clientDecode(reader.readElementText());
        } else if (track && name == QLatin1String("creator")) {
            track->creator = clientDecode(reader.readElementText());
        } else if (track && name == QLatin1String("location")) {
            track->location = clientDecode(reader.readElementText());
        }
    }
    if (reader.hasError())
        playlist.valid = false;
    return playlist;
}

} // namespace

class TestCatalogService : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void paging_data();
    void paging();
    void countCap_data();
    void countCap();
    void noMatch();
    void escapingRoundTrip_data();
    void escapingRoundTrip();
    void userSyntaxIsPlainWords_data();
    void userSyntaxIsPlainWords();
    void trackTransfers();
    void goneFileIs404();
    void badRequests_data();
    void badRequests();
    void advertisementsAndPages_data();
    void advertisementsAndPages();
    void framing();
    void ranges_data();
    void ranges();
    void connectionFloods();
    void rescanOnHangup();
    void restartKeepsIndex();
    void unsafeTrackFiles();
    void busySearches();
    void crawlTestWeb();
    void crawlResumesAndRecrawls();
    void crawlSharedStartErrors();
    void crawlSharedNodes();
    void subsonicNeedsPrivateUsers();
    void subsonicErrors_data();
    void subsonicErrors();
    void subsonicFailedLoginsLimited();
    void subsonicGroupingAndIds();
    void subsonicLists();
    void subsonicWebTracksRelayed();
    void subsonicClientLibrary();

private:
    // A node of a shared crawl, on an index of its own.
    struct CrawlNode
    {
        QString database;
        std::unique_ptr<QProcess> process;
        quint16 port = 0;
    };

    void writeMp3(const QString &path, const QString &title, const QString &creator,
                  const QByteArray &audio = {});
    bool startService(const QStringList &dirs, const QStringList &options = {});
    void stopService();
    QByteArray exchange(const QByteArray &request, const QHostAddress &from = {});
    HttpReply raw(const QByteArray &request);
    HttpReply get(const QByteArray &target, const QByteArray &method = "GET",
                  const QByteArray &extraHeaders = {});
    Playlist search(const QString &query, int start = 0, int count = 50);
    int countLogLines(const QByteArray &needle);
    QJsonObject crawlStatus();
    bool waitForCrawl(int minPages, int timeoutMs);
    bool startNode(CrawlNode &node, const QStringList &options);
    QJsonObject nodeStatus(const CrawlNode &node);
    void sharedCrawlWeb(std::vector<std::unique_ptr<HttpTestServer>> &hosts, QStringList &seeds);
    void writeAlbumMp3(const QString &path, const QString &title, const QString &creator,
                       const QString &album, const QByteArray &picture = {});
    // The subsonic-response of an API call in JSON, with the test's user; reply gets the HTTP
    // answer.
    QJsonObject rest(const QByteArray &method, const QByteArray &query = {},
                     HttpReply *reply = nullptr, const QByteArray &login = {});
    bool startSubsonic(const QStringList &options = {});
    // get() on another thread while this one serves the test web.
    HttpReply getServing(const QByteArray &target, const QByteArray &extraHeaders = {});
    QByteArray taggedMp3(const QString &title, const QString &creator, int seconds = 1,
                         bool id3v1 = false, uint pictureBytes = 0, int repeat = 1);

    QTemporaryDir m_dir;
    QString m_music;
    QByteArray m_audio;
    QProcess m_service;
    quint16 m_port = 0;
    const QByteArray m_id = "abcdefghijklmnopqrstuvwxyz0123456789abcd";
    // The test web the crawler reads, on addresses of their own: 127.0.0.2 a site of pages and
    // listings, .3 feeds, playlists and redirects, .4 a slow host, .5 a trap, .6 a host asking
    // for a crawl delay.
    // The trap and the polite host again, on other ports: the limits go by host name.
    std::unique_ptr<HttpTestServer> m_site, m_feeds, m_slow, m_trap, m_polite, m_trapPort,
        m_politePort;
    // The Subsonic API's tests run on an index and folder of their own.
    QString m_database = "index.sqlite";
    QString m_albums;
    QString m_users;
};

void TestCatalogService::writeMp3(const QString &path, const QString &title, const QString &creator,
                                  const QByteArray &audio)
{
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(audio.isEmpty() ? m_audio : audio);
    file.close();
    if (title.isEmpty() && creator.isEmpty())
        return;
    TagLib::MPEG::File mp3(QFile::encodeName(path).constData(), false);
    TagLib::ID3v2::Tag *tag = mp3.ID3v2Tag(true);
    tag->setTitle(TagLib::String(title.toStdString(), TagLib::String::UTF8));
    tag->setArtist(TagLib::String(creator.toStdString(), TagLib::String::UTF8));
    QVERIFY(mp3.save(TagLib::MPEG::File::ID3v2));
}

void TestCatalogService::initTestCase()
{
    QVERIFY(m_dir.isValid());
    m_music = m_dir.filePath("music");
    QVERIFY(QDir().mkpath(m_music + "/deeper/UPPER"));
    m_audio = QByteArray::fromStdString(catalog::DemoLibrary::encodeMusic(1, 7));
    QVERIFY(m_audio.size() > 1000);

    for (int i = 0; i < 120; ++i) {
        const QString folder = i % 3 == 0 ? m_music : m_music + "/deeper";
        writeMp3(QStringLiteral("%1/page%2.mp3").arg(folder).arg(i),
                 QStringLiteral("Pagingword Song %1").arg(i), QStringLiteral("Pager"));
    }
    writeMp3(m_music + "/deeper/UPPER/LOUD.MP3", "Capital Ending", "Shouter");
    writeMp3(m_music + "/Untagged Artist - Untagged Title.mp3", {}, {});
    writeMp3(m_music + "/escape1.mp3", "Percentword 100% sure", "Per%cent");
    writeMp3(m_music + "/escape2.mp3", "Backslashword \\x41 and \\", "Back\\slash");
    writeMp3(m_music + "/escape3.mp3", "Slashword AC/DC: live", "Colon: Man/Woman");
    writeMp3(m_music + "/escape4.mp3", "Accentword Zoë Ørsted – Łódź", "Søren 東京");
    writeMp3(m_music + "/escape5.mp3", "Quoteword \"double\" 'single' <tag> &amp;", "\"Q\" & 'A'");
    writeMp3(m_music + "/gone.mp3", "Vanishingword", "Ghost");
    writeMp3(m_music + "/notes.txt", {}, {});

    QVERIFY(startService({m_music}));
}

void TestCatalogService::cleanupTestCase()
{
    stopService();
}

bool TestCatalogService::startService(const QStringList &dirs, const QStringList &options)
{
    const QString portFile = m_dir.filePath("port");
    QFile::remove(portFile);
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert("XDG_DATA_HOME", m_dir.filePath("xdg"));
    m_service.setProcessEnvironment(environment);
    m_service.setStandardErrorFile(m_dir.filePath("service.log"), QIODevice::Append);
    m_service.start(LARKSPIN_CATALOG_BIN,
                    QStringList{"--listen", "127.0.0.1:0", "--db", m_dir.filePath(m_database),
                                "--port-file", portFile}
                        + options + dirs);
    if (!m_service.waitForStarted(5000))
        return false;
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < 10000) {
        QFile file(portFile);
        if (file.open(QIODevice::ReadOnly)) {
            m_port = quint16(file.readAll().trimmed().toUInt());
            return m_port != 0;
        }
        if (m_service.state() != QProcess::Running)
            return false;
        QTest::qWait(20);
    }
    return false;
}

void TestCatalogService::stopService()
{
    if (m_service.state() == QProcess::NotRunning)
        return;
    ::kill(pid_t(m_service.processId()), SIGTERM);
    if (!m_service.waitForFinished(5000))
        m_service.kill();
}

int TestCatalogService::countLogLines(const QByteArray &needle)
{
    QFile file(m_dir.filePath("service.log"));
    if (!file.open(QIODevice::ReadOnly))
        return 0;
    return int(file.readAll().count(needle));
}

// Everything the service sends until it closes the connection or pauses for 3 s.
QByteArray TestCatalogService::exchange(const QByteArray &request, const QHostAddress &from)
{
    QTcpSocket socket;
    if (!from.isNull() && !socket.bind(from))
        return {};
    socket.connectToHost(QHostAddress::LocalHost, m_port);
    if (!socket.waitForConnected(3000))
        return {};
    socket.write(request);
    QByteArray data;
    while (socket.state() == QAbstractSocket::ConnectedState && socket.waitForReadyRead(3000))
        data += socket.readAll();
    return data + socket.readAll();
}

HttpReply TestCatalogService::raw(const QByteArray &request)
{
    HttpReply reply;
    const QByteArray data = exchange(request);
    const int headerEnd = data.indexOf("\r\n\r\n");
    if (headerEnd < 0)
        return reply;
    const QList<QByteArray> lines = data.left(headerEnd).split('\n');
    const QList<QByteArray> statusLine = lines.value(0).trimmed().split(' ');
    reply.status = statusLine.value(1).toInt();
    for (int i = 1; i < lines.size(); ++i) {
        const int colon = lines[i].indexOf(':');
        if (colon > 0)
            reply.headers[lines[i].left(colon).trimmed().toLower()]
                = lines[i].mid(colon + 1).trimmed();
    }
    reply.body = data.mid(headerEnd + 4);
    return reply;
}

HttpReply TestCatalogService::get(const QByteArray &target, const QByteArray &method,
                                  const QByteArray &extraHeaders)
{
    return raw(method + ' ' + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + QByteArray::number(m_port)
               + "\r\nConnection: close\r\n" + extraHeaders + "\r\n");
}

Playlist TestCatalogService::search(const QString &query, int start, int count)
{
    const HttpReply reply
        = get("/api/v0.2/" + m_id + "/music/search/" + QUrl::toPercentEncoding(query) + '/'
              + QByteArray::number(start) + '/' + QByteArray::number(count));
    if (reply.status != 200
        || reply.headers.value("content-type") != "application/xspf+xml; charset=utf-8")
        return {};
    return parsePlaylist(reply.body);
}

void TestCatalogService::paging_data()
{
    QTest::addColumn<int>("start");
    QTest::addColumn<int>("tracks");
    QTest::addColumn<int>("end");
    QTest::addColumn<int>("next");
    QTest::addColumn<int>("prev");
    QTest::newRow("first") << 0 << 50 << 49 << 50 << 0;
    QTest::newRow("second") << 50 << 50 << 99 << 100 << 0;
    QTest::newRow("last") << 100 << 20 << 119 << 0 << 50;
    QTest::newRow("past the end") << 150 << 0 << 149 << 0 << 100;
}

void TestCatalogService::paging()
{
    QFETCH(int, start);
    QFETCH(int, tracks);
    const Playlist playlist = search("pagingword", start);
    QVERIFY(playlist.valid);
    QCOMPARE(playlist.attributes["total"], 120);
    QCOMPARE(playlist.attributes["start"], start);
    QTEST(int(playlist.attributes["end"]), "end");
    QTEST(int(playlist.attributes["next"]), "next");
    QTEST(int(playlist.attributes["prev"]), "prev");
    QCOMPARE(playlist.tracks.size(), tracks);
    for (const auto &track : playlist.tracks) {
        QVERIFY(track.title.startsWith("Pagingword Song "));
        QCOMPARE(track.creator, QStringLiteral("Pager"));
        QVERIFY(
            track.location.startsWith(QStringLiteral("http://127.0.0.1:%1/tracks/").arg(m_port)));
    }
}

void TestCatalogService::countCap_data()
{
    QTest::addColumn<int>("count");
    QTest::addColumn<int>("tracks");
    QTest::newRow("one") << 1 << 1;
    QTest::newRow("seven") << 7 << 7;
    QTest::newRow("fifty") << 50 << 50;
    QTest::newRow("over fifty") << 51 << 50;
    QTest::newRow("far over") << 1000 << 50;
}

void TestCatalogService::countCap()
{
    QFETCH(int, count);
    QFETCH(int, tracks);
    const Playlist playlist = search("pagingword", 0, count);
    QCOMPARE(playlist.tracks.size(), tracks);
    QCOMPARE(playlist.attributes["end"], tracks - 1);
    QCOMPARE(playlist.attributes["next"], tracks);

    // Pages of any size join up to the whole ranking without repeats.
    QSet<QString> seen;
    for (int start = 0; start < 120; start += tracks) {
        for (const auto &track : search("pagingword", start, count).tracks)
            seen.insert(track.location);
    }
    QCOMPARE(seen.size(), 120);
}

void TestCatalogService::noMatch()
{
    const Playlist playlist = search("nosuchwordanywhere");
    QVERIFY(playlist.valid);
    QCOMPARE(playlist.attributes["total"], 0);
    QCOMPARE(playlist.attributes["next"], 0);
    QVERIFY(playlist.tracks.isEmpty());
}

void TestCatalogService::escapingRoundTrip_data()
{
    QTest::addColumn<QString>("query");
    QTest::addColumn<QString>("title");
    QTest::addColumn<QString>("creator");
    QTest::newRow("percent") << "percentword"
                             << "Percentword 100% sure"
                             << "Per%cent";
    QTest::newRow("backslash x") << "backslashword"
                                 << "Backslashword \\x41 and \\"
                                 << "Back\\slash";
    QTest::newRow("slash and colon") << "slashword"
                                     << "Slashword AC/DC: live"
                                     << "Colon: Man/Woman";
    QTest::newRow("non-ascii") << "accentword zoe"
                               << "Accentword Zoë Ørsted – Łódź"
                               << "Søren 東京";
    QTest::newRow("quotes") << "quoteword"
                            << "Quoteword \"double\" 'single' <tag> &amp;"
                            << "\"Q\" & 'A'";
    QTest::newRow("file name") << "untagged"
                               << "Untagged Title"
                               << "Untagged Artist";
    QTest::newRow("upper-case ending") << "capital"
                                       << "Capital Ending"
                                       << "Shouter";
}

void TestCatalogService::escapingRoundTrip()
{
    QFETCH(QString, query);
    const Playlist playlist = search(query);
    QVERIFY(playlist.valid);
    QCOMPARE(playlist.attributes["total"], 1);
    QCOMPARE(playlist.tracks.size(), 1);
    QTEST(playlist.tracks[0].title, "title");
    QTEST(playlist.tracks[0].creator, "creator");
    // The location must survive the client's own re-encoding of the decoded path.
    const QUrl location(playlist.tracks[0].location);
    QVERIFY(location.isValid());
    const QByteArray path = QUrl::toPercentEncoding(location.path(), "/");
    QCOMPARE(get(path, "HEAD").status, 200);
}

void TestCatalogService::userSyntaxIsPlainWords_data()
{
    QTest::addColumn<QString>("query");
    QTest::addColumn<int>("total");
    QTest::newRow("quote") << "\"pagingword" << 120;
    QTest::newRow("star and minus") << "*pagingword -song" << 120;
    QTest::newRow("parentheses") << "(pagingword)" << 120;
    QTest::newRow("AND as a word") << "pagingword AND" << 0;
    QTest::newRow("NEAR as a word") << "NEAR(pagingword song)" << 0;
    QTest::newRow("column filter") << "title:pagingword" << 0;
    QTest::newRow("only punctuation") << "*-()\"" << 0;
    QTest::newRow("diacritics and case") << "PÄGINGWÖRD" << 120;
    QTest::newRow("word start only") << "agingword" << 0;
}

void TestCatalogService::userSyntaxIsPlainWords()
{
    QFETCH(QString, query);
    const Playlist playlist = search(query);
    QVERIFY(playlist.valid);
    QTEST(int(playlist.attributes["total"]), "total");
}

void TestCatalogService::trackTransfers()
{
    const Playlist playlist = search("capital");
    QCOMPARE(playlist.tracks.size(), 1);
    const QByteArray path = QUrl(playlist.tracks[0].location).path(QUrl::FullyEncoded).toUtf8();
    QFile file(m_music + "/deeper/UPPER/LOUD.MP3");
    QVERIFY(file.open(QIODevice::ReadOnly));
    const QByteArray content = file.readAll();

    const HttpReply head = get(path, "HEAD");
    QCOMPARE(head.status, 200);
    QCOMPARE(head.headers.value("content-length").toLongLong(), content.size());
    QCOMPARE(head.headers.value("content-type"), QByteArray("audio/mpeg"));
    QCOMPARE(head.headers.value("accept-ranges"), QByteArray("bytes"));
    QVERIFY(head.headers.value("last-modified").endsWith(" GMT"));
    QVERIFY(head.body.isEmpty());

    const HttpReply whole = get(path);
    QCOMPARE(whole.status, 200);
    QCOMPARE(whole.body, content);

    const HttpReply part = get(path, "GET", "Range: bytes=100-199\r\n");
    QCOMPARE(part.status, 206);
    QCOMPARE(part.body, content.mid(100, 100));
    QCOMPARE(part.headers.value("content-range"),
             "bytes 100-199/" + QByteArray::number(content.size()));
    const HttpReply tail = get(path, "GET", "Range: bytes=-10\r\n");
    QCOMPARE(tail.status, 206);
    QCOMPARE(tail.body, content.right(10));
    const HttpReply beyond = get(path, "GET", "Range: bytes=99999999-\r\n");
    QCOMPARE(beyond.status, 416);

    // The id decides; an unknown id is not found whatever the name.
    QCOMPARE(get("/tracks/999999/x.mp3", "HEAD").status, 404);
    QCOMPARE(get("/tracks/999999/x.mp3").status, 404);
}

void TestCatalogService::goneFileIs404()
{
    const Playlist playlist = search("vanishingword");
    QCOMPARE(playlist.tracks.size(), 1);
    const QByteArray path = QUrl(playlist.tracks[0].location).path(QUrl::FullyEncoded).toUtf8();
    QCOMPARE(get(path, "HEAD").status, 200);
    QVERIFY(QFile::remove(m_music + "/gone.mp3"));
    QCOMPARE(get(path, "HEAD").status, 404);
    QCOMPARE(get(path).status, 404);
}

void TestCatalogService::badRequests_data()
{
    QTest::addColumn<QByteArray>("request");
    QTest::addColumn<int>("status");
    const QByteArray search = "/api/v0.2/" + m_id + "/music/search/";
    const auto line = [](const QByteArray &method, const QByteArray &target) -> QByteArray {
        return method + ' ' + target + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
    };
    QTest::newRow("short id") << line("GET", "/api/v0.2/abc/music/search/x/0/50") << 400;
    QTest::newRow("id with capitals")
        << line("GET", "/api/v0.2/" + m_id.toUpper() + "/music/search/x/0/50") << 400;
    QTest::newRow("start not a number") << line("GET", search + "x/one/50") << 400;
    QTest::newRow("negative start") << line("GET", search + "x/-5/50") << 400;
    QTest::newRow("count zero") << line("GET", search + "x/0/0") << 400;
    QTest::newRow("broken escape") << line("GET", search + "x%2/0/50") << 400;
    QTest::newRow("invalid utf-8") << line("GET", search + "%C3%28/0/50") << 400;
    QTest::newRow("raw invalid utf-8") << line("GET", search + "\xff\xfe/0/50") << 400;
    QTest::newRow("query over 1000 bytes")
        << line("GET", search + QByteArray(1001, 'a') + "/0/50") << 400;
    QTest::newRow("unknown path") << line("GET", "/nothing/here") << 404;
    QTest::newRow("short search path") << line("GET", search + "x/0") << 404;
    QTest::newRow("POST") << line("POST", "/") << 405;
    QTest::newRow("DELETE a track") << line("DELETE", "/tracks/1/x.mp3") << 405;
    QTest::newRow("traversal") << line("GET", "/tracks/1/../../etc/passwd") << 404;
    QTest::newRow("traversal in id") << line("GET", "/tracks/../../../etc/passwd") << 404;
    QTest::newRow("encoded traversal")
        << line("GET", "/tracks/1/%2e%2e%2f%2e%2e%2fetc%2fpasswd") << 404;
    QTest::newRow("encoded traversal mp3")
        << line("GET", "/tracks/1/..%2f..%2f..%2fetc%2fpasswd.mp3") << 404;
    QTest::newRow("absolute path in name") << line("GET", "/tracks/1//etc/passwd.mp3") << 404;
    QTest::newRow("ad traversal") << line("GET", "/1.2/../../etc/passwd") << 404;
    QTest::newRow("page traversal") << line("GET", "/news/../../../etc/passwd") << 404;
    QTest::newRow("huge id") << line("GET", "/tracks/99999999999999999999999/x.mp3") << 404;
    QTest::newRow("garbage") << QByteArray("\x01\x02 nonsense\r\n\r\n") << 400;
    const auto headers = [](const QByteArray &fields) -> QByteArray {
        return "GET / HTTP/1.1\r\nHost: x\r\n" + fields + "Connection: close\r\n\r\n";
    };
    QTest::newRow("request line of 8 KiB") << line("GET", '/' + QByteArray(8100, 'a')) << 404;
    QTest::newRow("request line over 8 KiB") << line("GET", '/' + QByteArray(8200, 'a')) << 414;
    QTest::newRow("request line of 1 MiB") << line("GET", '/' + QByteArray(1 << 20, 'a')) << 414;
    QTest::newRow("header fields of 31 KiB")
        << headers("X-Big: " + QByteArray(31 * 1024, 'b') + "\r\n") << 200;
    QTest::newRow("header fields over 32 KiB")
        << headers("X-Big: " + QByteArray(33 * 1024, 'b') + "\r\n") << 431;
    QTest::newRow("header fields of 1 MiB")
        << headers("X-Big: " + QByteArray(1 << 20, 'b') + "\r\n") << 431;
    QByteArray lines;
    for (int i = 0; i < 98; ++i)
        lines += "X-Line-" + QByteArray::number(i) + ": y\r\n";
    QTest::newRow("100 header lines") << headers(lines) << 200;
    QTest::newRow("101 header lines") << headers(lines + "X-One-More: y\r\n") << 431;
}

void TestCatalogService::badRequests()
{
    QFETCH(QByteArray, request);
    const HttpReply reply = raw(request);
    QTEST(reply.status, "status");
    QVERIFY(!reply.body.contains("root:x:0:0"));
    // Bytes that are no request at all are refused by the HTTP layer, in its own words.
    if (reply.status == 400 && !reply.body.isEmpty() && !request.startsWith('\x01')) {
        QVERIFY2(reply.body.contains("<root><error>"), reply.body.constData());
        QVERIFY(reply.body.contains("</error></root>"));
    }
    // The service is still there.
    QCOMPARE(search("pagingword").attributes["total"], 120);
}

void TestCatalogService::advertisementsAndPages_data()
{
    QTest::addColumn<QByteArray>("path");
    QTest::addColumn<QByteArray>("type");
    for (int slot = 1; slot <= 5; ++slot) {
        QTest::addRow("picture %d", slot)
            << QByteArray("/1.2/en") + QByteArray::number(slot) + ".png" << QByteArray("image/png");
        QTest::addRow("text %d", slot) << QByteArray("/1.2/en") + QByteArray::number(slot) + ".txt"
                                       << QByteArray("text/plain; charset=utf-8");
    }
    for (const char *page : {"/", "/news/", "/tos/", "/privacy/", "/contact/"})
        QTest::newRow(page) << QByteArray(page) << QByteArray("text/html; charset=utf-8");
}

void TestCatalogService::advertisementsAndPages()
{
    QFETCH(QByteArray, path);
    const HttpReply reply = get(path);
    QCOMPARE(reply.status, 200);
    QTEST(reply.headers.value("content-type"), "type");
    if (path.endsWith(".png")) {
        QVERIFY(reply.body.startsWith("\x89PNG"));
        // Width and height in the header chunk, big-endian.
        QCOMPARE(qFromBigEndian<quint32>(reply.body.constData() + 16), 350u);
        QCOMPARE(qFromBigEndian<quint32>(reply.body.constData() + 20), 100u);
    } else if (path.endsWith(".txt")) {
        // The text is the link alone, and it leads to one of this service's pages.
        QVERIFY(reply.body.startsWith(
            QByteArray("http://127.0.0.1:" + QByteArray::number(m_port) + "/")));
        QVERIFY(!reply.body.contains(' ') && !reply.body.contains('\n'));
        const QByteArray page = QUrl(QString::fromUtf8(reply.body)).path().toUtf8();
        QCOMPARE(get(page).status, 200);
    } else {
        QVERIFY(reply.body.contains("Larkspin"));
    }
}

void TestCatalogService::framing()
{
    // A GET that declares a body is refused and its connection closed, so the body is never
    // taken for the next request (as a proxy in front might not read it either).
    const QByteArray smuggled = "GET /news/ HTTP/1.1\r\nHost: x\r\n\r\n";
    const QByteArray framings[]
        = {"Content-Length: " + QByteArray::number(smuggled.size()) + "\r\n",
           "Transfer-Encoding: chunked\r\n"};
    for (const QByteArray &framing : framings) {
        const QByteArray body
            = framing.startsWith("Content")
                  ? smuggled
                  : QByteArray::number(smuggled.size(), 16) + "\r\n" + smuggled + "\r\n0\r\n\r\n";
        const QByteArray data = exchange("GET / HTTP/1.1\r\nHost: x\r\n" + framing + "\r\n" + body);
        QVERIFY2(data.startsWith("HTTP/1.1 400 "), data.left(100).constData());
        QCOMPARE(data.count("HTTP/1.1 "), 1);
    }

    // Pipelined requests are each answered, in order.
    const QByteArray data
        = exchange("GET /news/ HTTP/1.1\r\nHost: x\r\n\r\n"
                   "HEAD /tos/ HTTP/1.1\r\nHost: x\r\n\r\n"
                   "GET /nothing HTTP/1.1\r\nHost: x\r\n\r\n"
                   "GET /contact/ HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    QList<int> statuses;
    for (int at = data.indexOf("HTTP/1.1 "); at >= 0; at = data.indexOf("HTTP/1.1 ", at + 1))
        statuses.append(data.mid(at + 9, 3).toInt());
    QCOMPARE(statuses, QList<int>({200, 200, 404, 200}));
    QVERIFY(data.indexOf("<h1>News") < data.indexOf("HTTP/1.1 200", 10));
    QVERIFY(data.indexOf("<h1>Contact") > data.indexOf("HTTP/1.1 404"));
}

void TestCatalogService::ranges_data()
{
    // first and last: a negative value counts from the file's size.
    QTest::addColumn<QByteArray>("method");
    QTest::addColumn<QByteArray>("fields");
    QTest::addColumn<int>("status");
    QTest::addColumn<qint64>("first");
    QTest::addColumn<qint64>("last");
    const auto row = [](const char *name, const QByteArray &range, int status, qint64 first = 0,
                        qint64 last = -1, const QByteArray &method = "GET") {
        QTest::newRow(name) << method << ("Range: " + range + "\r\n") << status << first << last;
    };
    row("part", "bytes=100-199", 206, 100, 199);
    row("end past the file is clamped", "bytes=0-999999999", 206, 0, -1);
    row("open end", "bytes=100-", 206, 100, -1);
    row("suffix", "bytes=-10", 206, -10, -1);
    row("suffix longer than the file", "bytes=-99999999", 206, 0, -1);
    row("blanks and letter case", " Bytes=5-9 ", 206, 5, 9);
    row("empty suffix", "bytes=-0", 416);
    row("start past the file", "bytes=99999999-", 416);
    row("start and end past the file", "bytes=99999999-99999999", 416);
    row("several ranges: the whole file", "bytes=0-0,-1", 200);
    row("end before start: ignored", "bytes=10-5", 200);
    row("other unit: ignored", "items=0-5", 200);
    row("not a range: ignored", "bytes=abc", 200);
    row("HEAD", "bytes=100-199", 206, 100, 199, "HEAD");
    row("HEAD past the file", "bytes=99999999-", 416, 0, -1, "HEAD");
    QTest::newRow("If-Range of another version") << QByteArray("GET")
                                                 << QByteArray("Range: bytes=100-199\r\n"
                                                               "If-Range: Mon, 01 Jan 2001 "
                                                               "00:00:00 GMT\r\n")
                                                 << 200 << qint64(0) << qint64(-1);
}

void TestCatalogService::ranges()
{
    QFETCH(QByteArray, method);
    QFETCH(QByteArray, fields);
    QFETCH(int, status);
    QFETCH(qint64, first);
    QFETCH(qint64, last);
    const Playlist playlist = search("capital");
    QCOMPARE(playlist.tracks.size(), 1);
    const QByteArray path = QUrl(playlist.tracks[0].location).path(QUrl::FullyEncoded).toUtf8();
    QFile file(m_music + "/deeper/UPPER/LOUD.MP3");
    QVERIFY(file.open(QIODevice::ReadOnly));
    const QByteArray content = file.readAll();
    const qint64 size = content.size();
    first = first < 0 ? size + first : first;
    last = last < 0 ? size + last : last;

    const HttpReply reply = get(path, method, fields);
    QCOMPARE(reply.status, status);
    const QByteArray length = reply.headers.value("content-length");
    if (status == 416) {
        QCOMPARE(reply.headers.value("content-range"), "bytes */" + QByteArray::number(size));
        QCOMPARE(length.toLongLong(), method == "HEAD" ? length.toLongLong() : reply.body.size());
        return;
    }
    const QByteArray expected = content.mid(first, last - first + 1);
    QCOMPARE(length.toLongLong(), qint64(expected.size()));
    QCOMPARE(reply.body, method == "HEAD" ? QByteArray() : expected);
    if (status == 206) {
        QCOMPARE(reply.headers.value("content-range"), "bytes " + QByteArray::number(first) + '-'
                                                           + QByteArray::number(last) + '/'
                                                           + QByteArray::number(size));
    } else {
        QVERIFY(!reply.headers.contains("content-range"));
    }
}

void TestCatalogService::connectionFloods()
{
    // Connections that trickle a request a byte at a time, and connections that send
    // nothing, hold no thread: searches go on answering while they last. Idle connections
    // go after 5 s, trickling ones when their header is still unfinished after 10 s, and no
    // client address holds more than 256.
    QObject owner;
    const auto open = [&](const char *from, int count) {
        QList<QTcpSocket *> sockets;
        for (int i = 0; i < count; ++i) {
            auto *socket = new QTcpSocket(&owner);
            socket->bind(QHostAddress(QString::fromLatin1(from)));
            socket->connectToHost(QHostAddress::LocalHost, m_port);
            sockets.append(socket);
        }
        for (QTcpSocket *socket : sockets)
            socket->waitForConnected(3000);
        return sockets;
    };
    const auto openCount = [](const QList<QTcpSocket *> &sockets) {
        return int(std::count_if(sockets.begin(), sockets.end(), [](QTcpSocket *socket) {
            return socket->state() == QAbstractSocket::ConnectedState;
        }));
    };
    QElapsedTimer clock;
    clock.start();
    const QList<QTcpSocket *> trickling = open("127.0.0.3", 100);
    const QList<QTcpSocket *> idle = open("127.0.0.2", 300);
    const QByteArray slowRequest
        = "GET /news/ HTTP/1.1\r\nHost: x\r\nX-Slow: " + QByteArray(1000, 'a');
    int sent = 0;
    QTimer trickle;
    connect(&trickle, &QTimer::timeout, this, [&] {
        for (QTcpSocket *socket : trickling)
            socket->write(slowRequest.mid(sent, 1));
        ++sent;
    });
    trickle.start(250);

    int searches = 0;
    bool idleCheckedEarly = false;
    while (clock.elapsed() < 9000) {
        QCOMPARE(search("pagingword", 50).tracks.size(), 50);
        ++searches;
        QTest::qWait(100);
        if (!idleCheckedEarly && clock.elapsed() > 1500) {
            QCOMPARE(openCount(idle), 256);
            QCOMPARE(openCount(trickling), 100);
            idleCheckedEarly = true;
        }
    }
    QCOMPARE(openCount(idle), 0);
    QCOMPARE(openCount(trickling), 100);
    QVERIFY(searches > 40);
    QTRY_COMPARE_WITH_TIMEOUT(openCount(trickling), 0, 4000);
    QVERIFY(clock.elapsed() < 12500);
}

void TestCatalogService::rescanOnHangup()
{
    QCOMPARE(search("freshword").attributes["total"], 0);
    const int scansBefore = countLogLines("scan done");
    writeMp3(m_music + "/deeper/fresh.mp3", "Freshword Arrival", "Newcomer");
    // Changed: new tags and new size.
    writeMp3(m_music + "/page0.mp3", "Renamedword Song", "Pager", m_audio + m_audio);
    QVERIFY(QFile::remove(m_music + "/deeper/page1.mp3"));

    const QByteArray removedPath = [&] {
        for (int start = 0; start < 120; start += 50) {
            for (const auto &track : search("pagingword song 1", start).tracks) {
                if (track.title == QLatin1String("Pagingword Song 1"))
                    return QUrl(track.location).path(QUrl::FullyEncoded).toUtf8();
            }
        }
        return QByteArray();
    }();
    QVERIFY(!removedPath.isEmpty());

    ::kill(pid_t(m_service.processId()), SIGHUP);
    QTRY_COMPARE_WITH_TIMEOUT(countLogLines("scan done"), scansBefore + 1, 10000);
    QVERIFY(countLogLines(" 1 added, 1 updated, 2 removed") == 1);

    QCOMPARE(search("freshword").attributes["total"], 1);
    QCOMPARE(search("renamedword").attributes["total"], 1);
    QCOMPARE(search("pagingword").attributes["total"], 118);
    QCOMPARE(search("vanishingword").attributes["total"], 0);
    QCOMPARE(get(removedPath, "HEAD").status, 404);
}

void TestCatalogService::restartKeepsIndex()
{
    stopService();
    QCOMPARE(m_service.exitStatus(), QProcess::NormalExit);
    QCOMPARE(m_service.exitCode(), 0);
    QVERIFY(countLogLines("stopped") >= 1);

    // No folders: the index is served as it was left.
    QVERIFY(startService({}));
    QCOMPARE(search("pagingword").attributes["total"], 118);
    QCOMPARE(search("freshword").tracks.size(), 1);
    // A second service on the same catalogue stops at once and leaves the first's index be.
    QProcess second;
    second.setProcessEnvironment(m_service.processEnvironment());
    second.start(LARKSPIN_CATALOG_BIN,
                 {"--listen", "127.0.0.1:0", "--db", m_dir.filePath(m_database)});
    QVERIFY(second.waitForFinished(10000));
    QCOMPARE(second.exitCode(), 1);
    QVERIFY(second.readAllStandardError().contains("lock"));
    QCOMPARE(search("pagingword").attributes["total"], 118);

    // Folders again: nothing changed, so nothing is read again.
    stopService();
    const int scansBefore = countLogLines("0 added, 0 updated, 0 removed");
    QVERIFY(startService({m_music}));
    QCOMPARE(countLogLines("0 added, 0 updated, 0 removed"), scansBefore + 1);
    QCOMPARE(search("pagingword").attributes["total"], 118);
}

void TestCatalogService::unsafeTrackFiles()
{
    // Tracks indexed as files and then replaced by what a track file must never be: they
    // answer 404 at once and nothing waits on them.
    const QString unsafe = m_dir.filePath("unsafe");
    QVERIFY(QDir().mkpath(unsafe));
    const QStringList kinds = {"fifo", "folder", "dangling", "outside", "inside"};
    for (const QString &kind : kinds)
        writeMp3(unsafe + '/' + kind + ".mp3", "Unsafeword " + kind, "Replacer");
    writeMp3(m_dir.filePath("outside.mp3"), "Elsewhere", "Outsider");
    stopService();
    QVERIFY(startService({m_music, unsafe}));
    QMap<QString, QByteArray> paths;
    for (const auto &track : search("unsafeword").tracks)
        paths[track.title.section(' ', 1)] = QUrl(track.location).path(QUrl::FullyEncoded).toUtf8();
    QCOMPARE(paths.keys(), QStringList({"dangling", "fifo", "folder", "inside", "outside"}));
    for (const QString &kind : kinds)
        QVERIFY(QFile::remove(unsafe + '/' + kind + ".mp3"));
    QCOMPARE(::mkfifo(QFile::encodeName(unsafe + "/fifo.mp3").constData(), 0644), 0);
    QVERIFY(QDir().mkpath(unsafe + "/folder.mp3"));
    QVERIFY(QFile::link(m_dir.filePath("nothing.mp3"), unsafe + "/dangling.mp3"));
    QVERIFY(QFile::link(m_dir.filePath("outside.mp3"), unsafe + "/outside.mp3"));
    QVERIFY(QFile::link(m_music + "/page3.mp3", unsafe + "/inside.mp3"));

    for (const char *kind : {"fifo", "folder", "dangling", "outside"}) {
        QElapsedTimer clock;
        clock.start();
        QCOMPARE(get(paths[kind], "HEAD").status, 404);
        QCOMPARE(get(paths[kind]).status, 404);
        QVERIFY2(clock.elapsed() < 2000, qPrintable(kind));
    }
    // A link from one music folder into another is still the user's music.
    QCOMPARE(get(paths["inside"]).status, 200);

    // Links out of the folders are followed when the user asks for it.
    stopService();
    QVERIFY(startService({}, {"--follow-symlinks"}));
    QFile outside(m_dir.filePath("outside.mp3"));
    QVERIFY(outside.open(QIODevice::ReadOnly));
    QCOMPARE(get(paths["outside"]).body, outside.readAll());
    QCOMPARE(get(paths["fifo"]).status, 404);
}

void TestCatalogService::busySearches()
{
    // One search at a time and one waiting: a burst is answered, each search with its page
    // or "busy", never left to time out, and the service serves normally after it. The loop
    // reads the burst while it cannot search, so the queue fills for certain.
    stopService();
    QVERIFY(startService({m_music}, {"--search-threads", "1", "--search-queue", "1"}));
    QObject owner;
    QList<QTcpSocket *> sockets;
    for (int i = 0; i < 100; ++i) {
        auto *socket = new QTcpSocket(&owner);
        socket->connectToHost(QHostAddress::LocalHost, m_port);
        sockets.append(socket);
    }
    for (QTcpSocket *socket : sockets)
        QVERIFY(socket->waitForConnected(3000));
    // Distinct pages, so none is served from the page cache.
    for (int i = 0; i < sockets.size(); ++i) {
        sockets[i]->write("GET /api/v0.2/" + m_id + "/music/search/pager/" + QByteArray::number(i)
                          + "/50 HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
        sockets[i]->flush();
    }
    QMap<int, int> statuses;
    for (QTcpSocket *socket : sockets) {
        QByteArray data;
        while (socket->state() == QAbstractSocket::ConnectedState && socket->waitForReadyRead(3000))
            data += socket->readAll();
        data += socket->readAll();
        const int status = data.mid(9, 3).toInt();
        ++statuses[status];
        if (status == 503)
            QVERIFY(data.contains("\r\nRetry-After: 1\r\n"));
        else if (status == 200)
            QVERIFY(data.contains("</playlist>"));
    }
    QCOMPARE(statuses[200] + statuses[503], 100);
    QVERIFY2(statuses[200] > 0 && statuses[503] > 0, qPrintable(QString::number(statuses[503])));
    QCOMPARE(search("pagingword").attributes["total"], 118);
}

namespace {

HttpTestServer::Reply textReply(const QByteArray &body, const QByteArray &type)
{
    HttpTestServer::Reply reply;
    reply.body = body;
    reply.headers = {{"Content-Type", type}};
    return reply;
}

HttpTestServer::Reply htmlReply(const QByteArray &body)
{
    return textReply(body, "text/html; charset=utf-8");
}

HttpTestServer::Reply mp3Reply(const QByteArray &body)
{
    HttpTestServer::Reply reply = textReply(body, "audio/mpeg");
    reply.ranges = true;
    return reply;
}

HttpTestServer::Reply statusReply(int status, const QByteArray &location = {})
{
    HttpTestServer::Reply reply;
    reply.status = status;
    reply.reason = "Status";
    if (!location.isEmpty())
        reply.headers = {{"Location", location}};
    return reply;
}

QByteArray gzip(const QByteArray &data)
{
    QProcess process;
    process.start("gzip", {"-c", "-n"});
    process.write(data);
    process.closeWriteChannel();
    process.waitForFinished();
    return process.readAllStandardOutput();
}

QByteArray listing(const QList<QByteArray> &names)
{
    QByteArray html = "<html><head><title>Index of /</title></head><body><h1>Index of /</h1>"
                      "<pre><a href=\"../\">../</a>\n<a href=\"?C=N;O=D\">Name</a>\n";
    for (const QByteArray &name : names)
        html += "<a href=\"" + name + "\">" + QUrl::fromPercentEncoding(name).toUtf8()
                + "</a>    08-Dec-2026 10:00    1234\n";
    return html + "</pre><hr></body></html>\n";
}

// Requests to a server, of the given method, whose target starts with prefix.
int countRequests(const HttpTestServer &server, const QByteArray &method, const QByteArray &prefix)
{
    int n = 0;
    for (const auto &request : server.requests())
        n += request.method == method && request.target.startsWith(prefix);
    return n;
}

} // namespace

QByteArray TestCatalogService::taggedMp3(const QString &title, const QString &creator, int seconds,
                                         bool id3v1, uint pictureBytes, int repeat)
{
    const QString path = m_dir.filePath("tagging.mp3");
    QFile::remove(path);
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return {};
    file.write(
        QByteArray::fromStdString(catalog::DemoLibrary::encodeMusic(seconds, 5)).repeated(repeat));
    file.close();
    if (!title.isEmpty() || !creator.isEmpty()) {
        TagLib::MPEG::File mp3(QFile::encodeName(path).constData(), false);
        TagLib::Tag *tag = id3v1 ? static_cast<TagLib::Tag *>(mp3.ID3v1Tag(true))
                                 : static_cast<TagLib::Tag *>(mp3.ID3v2Tag(true));
        tag->setTitle(TagLib::String(title.toStdString(), TagLib::String::UTF8));
        tag->setArtist(TagLib::String(creator.toStdString(), TagLib::String::UTF8));
        if (pictureBytes) {
            auto *picture = new TagLib::ID3v2::AttachedPictureFrame;
            picture->setPicture(TagLib::ByteVector(pictureBytes, 'p'));
            mp3.ID3v2Tag()->addFrame(picture);
        }
        if (!mp3.save(id3v1 ? TagLib::MPEG::File::ID3v1 : TagLib::MPEG::File::ID3v2))
            return {};
    }
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return file.readAll();
}

QJsonObject TestCatalogService::crawlStatus()
{
    const HttpReply reply = get("/status.json");
    return reply.status == 200 ? QJsonDocument::fromJson(reply.body).object() : QJsonObject();
}

// Until the crawl has read minPages pages and has nothing left but what the stalled host holds.
bool TestCatalogService::waitForCrawl(int minPages, int timeoutMs)
{
    return QTest::qWaitFor(
        [&] {
            const QJsonObject crawl = crawlStatus().value("crawl").toObject();
            return crawl.value("pages").toInt() >= minPages && crawl.value("queued").toInt() <= 1;
        },
        timeoutMs);
}

void TestCatalogService::crawlTestWeb()
{
    using Reply = HttpTestServer::Reply;
    m_site = std::make_unique<HttpTestServer>(nullptr, QHostAddress("127.0.0.2"));
    m_feeds = std::make_unique<HttpTestServer>(nullptr, QHostAddress("127.0.0.3"));
    m_slow = std::make_unique<HttpTestServer>(nullptr, QHostAddress("127.0.0.4"));
    m_trap = std::make_unique<HttpTestServer>(nullptr, QHostAddress("127.0.0.5"));
    m_polite = std::make_unique<HttpTestServer>(nullptr, QHostAddress("127.0.0.6"));
    m_politePort = std::make_unique<HttpTestServer>(nullptr, QHostAddress("127.0.0.6"));
    m_trapPort = std::make_unique<HttpTestServer>(nullptr, QHostAddress("127.0.0.5"));
    for (const auto *server :
         {&m_site, &m_feeds, &m_slow, &m_trap, &m_polite, &m_trapPort, &m_politePort})
        QVERIFY((*server)->port() != 0);
    const QByteArray site = m_site->urlText({}).toUtf8();
    const QByteArray feeds = m_feeds->urlText({}).toUtf8();

    // Robots rules: the group naming us replaces the "*" group.
    m_site->setReply("/robots.txt", textReply("User-agent: *\nDisallow: /music/private/\n\n"
                                              "User-agent: Larkspin-Catalog\n"
                                              "Disallow: /music/hidden/\n"
                                              "Allow: /music/hidden/ok.mp3\n"
                                              "Sitemap: /sitemap.xml\n",
                                              "text/plain"));
    // The sitemap robots.txt names is read like a page: its MP3s are tracks.
    m_site->setReply("/sitemap.xml",
                     textReply("<?xml version=\"1.0\"?><urlset xmlns=\"http://www.sitemaps.org/"
                               "schemas/sitemap/0.9\"><url><loc>"
                                   + site + "/mapped/sitemapped.mp3</loc></url></urlset>",
                               "application/xml"));
    m_site->setReply("/mapped/sitemapped.mp3", mp3Reply(taggedMp3("Sitemapword", "Site Artist")));
    m_site->setReply(
        "/music/",
        htmlReply(listing({"sub/", "alpha.mp3", "Listed%20Artist%20-%20Listedword%20Song.mp3",
                           "UPPER.MP3", "private/p.mp3", "hidden/no.mp3", "hidden/ok.mp3",
                           "page.mp3", "noise.mp3", "cut.mp3", "missing.mp3", "broken.mp3",
                           "big.mp3", "covered.mp3", "whole.mp3", "streamed.mp3",
                           "http://0.0.0.0:" + QByteArray::number(m_site->port()) + "/zero.mp3"})));
    m_site->setReply("/music/sub/", htmlReply(listing({"deep.mp3", "../alpha.mp3"})));
    m_site->setReply("/music/alpha.mp3", mp3Reply(taggedMp3("Alphaword Tune", "Site Artist")));
    m_site->setReply("/music/Listed Artist - Listedword Song.mp3", mp3Reply(taggedMp3({}, {})));
    m_site->setReply("/music/Listed%20Artist%20-%20Listedword%20Song.mp3",
                     mp3Reply(taggedMp3({}, {})));
    m_site->setReply("/music/UPPER.MP3", mp3Reply(taggedMp3("Upperword", "Site Artist")));
    m_site->setReply("/music/private/p.mp3", mp3Reply(taggedMp3("Privateword", "Site Artist")));
    m_site->setReply("/music/hidden/no.mp3", mp3Reply(taggedMp3("Hiddenword", "Site Artist")));
    m_site->setReply("/music/hidden/ok.mp3", mp3Reply(taggedMp3("Okword", "Site Artist")));
    m_site->setReply("/music/page.mp3", htmlReply("<html><body>Pageword</body></html>"));
    QByteArray noise(100000, '\0');
    for (int i = 0; i < noise.size(); ++i)
        noise[i] = char((i * 7919) % 251 & 0x7F); // no MPEG sync anywhere
    m_site->setReply("/music/noise.mp3", textReply(noise, "application/octet-stream"));
    Reply cut = mp3Reply(taggedMp3("Cutword", "Site Artist"));
    cut.mode = HttpTestServer::BodyMode::CutOff;
    cut.cutAfter = cut.body.size() / 2;
    cut.ranges = false;
    m_site->setReply("/music/cut.mp3", cut);
    m_site->setReply("/music/missing.mp3", statusReply(404));
    m_site->setReply("/music/broken.mp3", statusReply(500));
    const QByteArray big = taggedMp3("Tailword", "Tail Artist", 30, true);
    QVERIFY(big.size() > 70000);
    m_site->setReply("/music/big.mp3", mp3Reply(big));
    // Cover art fills the first 64 KiB: the audio is read where the tag ends.
    m_site->setReply("/music/covered.mp3",
                     mp3Reply(taggedMp3("Coveredword", "Site Artist", 20, false, 100000)));
    // A server that ignores ranges sends whole files: a short one is read whole, its ID3v1
    // tag with it; of a long one, past its cover art, only the tag and the first frames. This
    // server stalls after those, so a read of more ends in a timeout.
    Reply whole = mp3Reply(taggedMp3("Wholeword", "Tail Artist", 30, true));
    QVERIFY(whole.body.size() > 70000);
    whole.ranges = false;
    m_site->setReply("/music/whole.mp3", whole);
    Reply streamed = mp3Reply(taggedMp3("Streamword", "Site Artist", 30, false, 100000, 20));
    QVERIFY(streamed.body.size() > 1200000);
    streamed.ranges = false;
    streamed.mode = HttpTestServer::BodyMode::Stall;
    streamed.cutAfter = 200000;
    m_site->setReply("/music/streamed.mp3", streamed);
    m_site->setReply("/music/sub/deep.mp3", mp3Reply(taggedMp3("Deepword", "Site Artist")));
    m_site->setReply("/base.html", htmlReply("<html><head><base href=\"/music/sub/\"></head>"
                                             "<body><a href=\"based.mp3\">x</a></body></html>"));
    m_site->setReply("/music/sub/based.mp3", mp3Reply(taggedMp3("Baseword", "Site Artist")));
    m_site->setReply("/latin1.html", textReply("<html><body><a href=\"cafe.mp3\">Caf\xE9 Ol\xE9"
                                               " - Latinword</a></body></html>",
                                               "text/html; charset=ISO-8859-1"));
    m_site->setReply("/cafe.mp3", mp3Reply(taggedMp3({}, {})));
    Reply zipped = htmlReply(gzip("<html><body><a href=\"gz.mp3\">gz</a></body></html>"));
    QVERIFY(!zipped.body.isEmpty());
    zipped.headers.append(qMakePair(QByteArray("Content-Encoding"), QByteArray("gzip")));
    m_site->setReply("/gzip.html", zipped);
    m_site->setReply("/gz.mp3", mp3Reply(taggedMp3("Gzipword", "Site Artist")));
    m_site->setReply("/huge.html", htmlReply("<html><body>" + QByteArray(6 << 20, ' ')
                                             + "<a href=\"huge.mp3\">huge</a></body></html>"));
    m_site->setReply("/huge.mp3", mp3Reply(taggedMp3("Hugeword", "Site Artist")));
    m_site->setReply("/picture", textReply("<a href=\"pic.mp3\">pic</a>", "image/png"));
    m_site->setReply("/pic.mp3", mp3Reply(taggedMp3("Pictureword", "Site Artist")));

    m_feeds->setReply("/feed.rss", [&] {
        Reply rss = textReply(
            "<?xml version=\"1.0\"?><rss version=\"2.0\" "
            "xmlns:itunes=\"http://www.itunes.com/dtds/podcast-1.0.dtd\"><channel><title>Cast</"
            "title>"
            "<item><title>Episodeword One</title><itunes:author>Podcaster</itunes:author>"
            "<enclosure url=\""
                + feeds
                + "/ep1.mp3\" type=\"audio/mpeg\" length=\"1\"/></item>"
                  "<item><title>Video</title><enclosure url=\""
                + feeds
                + "/ep2.mp4\" type=\"video/mp4\"/></item>"
                  "<item><title>Linked</title><link>"
                + feeds
                + "/ep3.mp3</link></item>"
                  "</channel></rss>",
            "application/rss+xml");
        rss.headers.append(qMakePair(QByteArray("ETag"), QByteArray("\"v1\"")));
        return rss;
    }());
    // Entities: one for a non-breaking space is read; a billion laughs gives nothing, and
    // the status says why.
    QByteArray laughs = "<?xml version=\"1.0\"?><!DOCTYPE rss [<!ENTITY a \"aaaaaaaaaa\">";
    for (char c = 'b'; c <= 'j'; ++c)
        laughs += "<!ENTITY " + QByteArray(1, c) + " \""
                  + QByteArray("&" + QByteArray(1, char(c - 1)) + ";").repeated(10) + "\">";
    m_feeds->setReply(
        "/laughs.rss",
        textReply(laughs
                      + "]><rss><channel><item><title>&j;</title><enclosure "
                        "url=\"ep1.mp3\" type=\"audio/mpeg\"/></item></channel></rss>",
                  "application/rss+xml"));
    m_feeds->setReply(
        "/nbsp.rss",
        textReply("<?xml version=\"1.0\"?><!DOCTYPE rss [<!ENTITY nbsp \"&#160;\">]><rss><channel>"
                  "<item><title>Spaceword&nbsp;Cast</title><author>Nbsp Host</author><enclosure "
                  "url=\"nbsp.mp3\" type=\"audio/mpeg\"/></item></channel></rss>",
                  "application/rss+xml"));
    m_feeds->setReply("/nbsp.mp3", mp3Reply(taggedMp3({}, {})));
    m_feeds->setReply("/ep1.mp3", mp3Reply(taggedMp3({}, {})));
    m_feeds->setReply("/ep2.mp4", mp3Reply(taggedMp3("Videoword", "Podcaster")));
    m_feeds->setReply("/ep3.mp3", mp3Reply(taggedMp3("Linkedword", "Podcaster")));
    m_feeds->setReply(
        "/feed.atom",
        textReply(
            "<?xml version=\"1.0\"?><feed xmlns=\"http://www.w3.org/2005/Atom\"><title>A</title>"
            "<entry><title>Atomword Entry</title><author><name>Atom Author</name></author>"
            "<link rel=\"enclosure\" type=\"audio/mpeg\" href=\""
                + feeds + "/atom1.mp3\"/></entry></feed>",
            "application/atom+xml"));
    m_feeds->setReply("/atom1.mp3", mp3Reply(taggedMp3({}, {})));
    m_feeds->setReply("/list.m3u",
                      textReply("#EXTM3U\n#EXTINF:1,M3u Artist - M3uword\nm3u.mp3\nmoved.mp3\n"
                                "long.mp3\n",
                                "audio/x-mpegurl"));
    // A redirect is a request of its own to the host it leads to: that host's robots.txt
    // forbids this one; and an address past 2 KiB is not followed.
    m_feeds->setReply("/moved.mp3", statusReply(301, site + "/music/hidden/moved.mp3"));
    m_site->setReply("/music/hidden/moved.mp3", mp3Reply(taggedMp3("Movedword", "Mover")));
    m_feeds->setReply("/long.mp3", statusReply(302, "/" + QByteArray(3000, 'x') + ".mp3"));
    m_feeds->setReply("/m3u.mp3", mp3Reply(taggedMp3({}, {})));
    m_feeds->setReply("/list.pls", textReply("[playlist]\nFile1=pls.mp3\nTitle1=Plsword\n"
                                             "NumberOfEntries=1\n",
                                             "audio/x-scpls"));
    m_feeds->setReply("/pls.mp3", mp3Reply(taggedMp3({}, {})));
    m_feeds->setReply(
        "/list.xspf",
        textReply("<?xml version=\"1.0\"?><playlist version=\"1\" "
                  "xmlns=\"http://xspf.org/ns/0/\"><trackList>"
                  "<track><location>"
                      + feeds
                      + "/xspf.mp3</location><title>Xspfword</title>"
                        "<creator>Xspf Maker</creator></track></trackList></playlist>",
                  "application/xspf+xml"));
    m_feeds->setReply("/xspf.mp3", mp3Reply(taggedMp3({}, {})));
    m_feeds->setReply("/redirect1", statusReply(301, "/redirect2"));
    m_feeds->setReply("/redirect2", statusReply(302, feeds + "/redirect3"));
    m_feeds->setReply("/redirect3", statusReply(307, "/feed2.rss"));
    m_feeds->setReply(
        "/feed2.rss",
        textReply(
            "<rss version=\"2.0\"><channel><item><title>R</title><enclosure url=\"redirected.mp3\" "
            "type=\"audio/mpeg\"/></item></channel></rss>",
            "text/xml"));
    m_feeds->setReply("/redirected.mp3", mp3Reply(taggedMp3("Redirectword", "Mover")));
    m_feeds->setReply("/loop", statusReply(302, "/loop"));
    m_feeds->setReply(
        "/tozero",
        statusReply(302, "http://0.0.0.0:" + QByteArray::number(m_feeds->port()) + "/feed.rss"));
    m_feeds->setDefaultReply(statusReply(404));

    Reply slowPage = htmlReply("<html><body><a href=\"slow.mp3\">slow</a>" + QByteArray(1500, ' ')
                               + "</body></html>");
    slowPage.mode = HttpTestServer::BodyMode::Drip;
    slowPage.dripSize = 100;
    slowPage.dripInterval = 100;
    m_slow->setReply("/", slowPage);
    m_slow->setReply("/slow.mp3", mp3Reply(taggedMp3("Slowword", "Snail")));
    Reply stall = htmlReply("<html><body><a href=\"never.mp3\">never</a></body></html>");
    stall.mode = HttpTestServer::BodyMode::Stall;
    stall.cutAfter = 10;
    m_slow->setReply("/stall", stall);
    // Two bytes a second never trips the low-speed limit; only the deadline ends it.
    Reply trickle = htmlReply(QByteArray(4096, ' '));
    trickle.mode = HttpTestServer::BodyMode::Drip;
    trickle.dripSize = 2;
    trickle.dripInterval = 1000;
    m_slow->setReply("/trickle", trickle);
    m_slow->setDefaultReply(statusReply(404));

    // An endless calendar: every day links the next two.
    const auto calendar = [](const HttpTestServer::Request &request, Reply &reply) {
        const int at = request.target.indexOf("d=");
        if (!request.target.startsWith("/cal") || at < 0)
            return false;
        const int day = request.target.mid(at + 2).toInt();
        reply = htmlReply("<a href=\"/cal?d=" + QByteArray::number(day + 1)
                          + "\">next</a>"
                            "<a href=\"/cal?d="
                          + QByteArray::number(day + 2) + "\">after</a>");
        return true;
    };
    m_trap->setHandler(calendar);
    m_trapPort->setHandler(calendar);
    m_trapPort->setDefaultReply(statusReply(404));
    // Busy: the host's next request waits as long as Retry-After asks.
    Reply busy = statusReply(503);
    busy.headers = {{"Retry-After", "2"}};
    m_trap->setReply("/busy", busy);
    m_trap->setDefaultReply(statusReply(404));

    m_polite->setReply("/robots.txt", textReply("User-agent: *\nCrawl-delay: 0.5\n", "text/plain"));
    m_polite->setReply("/", htmlReply(listing({"p1.mp3", "p2.mp3"})));
    m_polite->setReply("/p1.mp3", mp3Reply(taggedMp3("Politeword One", "Waiter")));
    m_polite->setReply("/p2.mp3", mp3Reply(taggedMp3("Politeword Two", "Waiter")));
    m_polite->setDefaultReply(statusReply(404));
    m_politePort->setReply("/robots.txt",
                           textReply("User-agent: *\nCrawl-delay: 0.5\n", "text/plain"));
    m_politePort->setReply("/", htmlReply(listing({"p3.mp3"})));
    m_politePort->setReply("/p3.mp3", mp3Reply(taggedMp3("Politeword Three", "Waiter")));
    m_politePort->setDefaultReply(statusReply(404));

    const QString seeds = m_dir.filePath("seeds.txt");
    {
        QFile list(seeds);
        QVERIFY(list.open(QIODevice::WriteOnly));
        list.write("# the test web\n" + site + "/music/\n  " + site + "/base.html  \n\n" + site
                   + "/latin1.html # Latin-1\n" + site + "/gzip.html\n" + site + "/huge.html\n"
                   + site + "/picture\n" + feeds + "/feed.rss\n" + feeds + "/feed.atom\n" + feeds
                   + "/laughs.rss\n" + feeds + "/nbsp.rss\n" + feeds + "/list.m3u\n" + feeds
                   + "/list.pls\n" + feeds + "/list.xspf\n" + feeds + "/redirect1\n" + feeds
                   + "/loop\n" + feeds + "/tozero\n" + m_slow->urlText("/").toUtf8() + '\n'
                   + m_slow->urlText("/stall").toUtf8() + '\n'
                   + m_slow->urlText("/trickle").toUtf8() + '\n'
                   + m_trap->urlText("/cal?d=0").toUtf8() + '\n' + m_trap->urlText("/busy").toUtf8()
                   + '\n' + m_trapPort->urlText("/cal?d=100").toUtf8() + '\n'
                   + m_politePort->urlText("/").toUtf8() + '\n');
    }
    stopService();
    QVERIFY(startService({}, {"--crawl-list", seeds, "--crawl", m_polite->urlText("/"),
                              "--crawl-allow-private", "--crawl-delay", "0", "--crawl-depth", "50",
                              "--crawl-host-pages", "12", "--crawl-timeout", "4"}));
    QVERIFY2(waitForCrawl(29, 30000), QJsonDocument(crawlStatus()).toJson().constData());
    // The delayed host's last track, and the slow host's behind its two stalled pages, may
    // still be on their way into the search index.
    QTRY_COMPARE(search("politeword").attributes["total"], 3);
    QTRY_COMPARE_WITH_TIMEOUT(search("slowword").attributes["total"], 1, 15000);

    const struct
    {
        const char *query;
        const char *title;
        const char *creator;
        QByteArray url;
    } found[] = {
        {"alphaword", "Alphaword Tune", "Site Artist", site + "/music/alpha.mp3"},
        {"listedword", "Listedword Song", "Listed Artist",
         site + "/music/Listed%20Artist%20-%20Listedword%20Song.mp3"},
        {"upperword", "Upperword", "Site Artist", site + "/music/UPPER.MP3"},
        {"privateword", "Privateword", "Site Artist", site + "/music/private/p.mp3"},
        {"okword", "Okword", "Site Artist", site + "/music/hidden/ok.mp3"},
        {"tailword", "Tailword", "Tail Artist", site + "/music/big.mp3"},
        {"coveredword", "Coveredword", "Site Artist", site + "/music/covered.mp3"},
        {"wholeword", "Wholeword", "Tail Artist", site + "/music/whole.mp3"},
        {"streamword", "Streamword", "Site Artist", site + "/music/streamed.mp3"},
        {"sitemapword", "Sitemapword", "Site Artist", site + "/mapped/sitemapped.mp3"},
        {"deepword", "Deepword", "Site Artist", site + "/music/sub/deep.mp3"},
        {"baseword", "Baseword", "Site Artist", site + "/music/sub/based.mp3"},
        {"latinword", "Latinword", "Caf\u00e9 Ol\u00e9", site + "/cafe.mp3"},
        {"gzipword", "Gzipword", "Site Artist", site + "/gz.mp3"},
        {"episodeword", "Episodeword One", "Podcaster", feeds + "/ep1.mp3"},
        {"linkedword", "Linkedword", "Podcaster", feeds + "/ep3.mp3"},
        {"spaceword", "Spaceword\u00a0Cast", "Nbsp Host", feeds + "/nbsp.mp3"},
        {"atomword", "Atomword Entry", "Atom Author", feeds + "/atom1.mp3"},
        {"m3uword", "M3uword", "M3u Artist", feeds + "/m3u.mp3"},
        {"plsword", "Plsword", "", feeds + "/pls.mp3"},
        {"xspfword", "Xspfword", "Xspf Maker", feeds + "/xspf.mp3"},
        {"redirectword", "Redirectword", "Mover", feeds + "/redirected.mp3"},
        {"slowword", "Slowword", "Snail", m_slow->urlText("/slow.mp3").toUtf8()},
        {"politeword one", "Politeword One", "Waiter", m_polite->urlText("/p1.mp3").toUtf8()},
    };
    for (const auto &expected : found) {
        // Tracks the crawl found last may still be on their way into the index.
        QTRY_VERIFY2_WITH_TIMEOUT(search(expected.query).tracks.size() == 1, expected.query, 10000);
        const Playlist playlist = search(expected.query);
        QVERIFY2(playlist.tracks.size() == 1, expected.query);
        QCOMPARE(playlist.tracks[0].title, QString::fromUtf8(expected.title));
        QCOMPARE(playlist.tracks[0].creator, QString::fromUtf8(expected.creator));
        QCOMPARE(playlist.tracks[0].location.toUtf8(), expected.url);
    }
    for (const char *absent : {"movedword", "hiddenword", "hugeword", "pageword", "cutword",
                               "videoword", "pictureword", "never"})
        QVERIFY2(search(absent).tracks.isEmpty(), absent);

    // What went wrong, by host and kind.
    QMap<QString, QJsonObject> errors;
    for (const auto host : crawlStatus().value("crawl").toObject().value("hosts").toArray())
        errors[host.toObject().value("origin").toString()]
            = host.toObject().value("errors").toObject();
    const QJsonObject siteErrors = errors.value(QString::fromUtf8(site));
    for (const char *kind : {"not audio", "no MPEG audio", "truncated", "http 404", "http 500",
                             "too large", "disallowed by robots.txt", "not a page"})
        QVERIFY2(siteErrors.value(kind).toInt() >= 1, kind);
    const QJsonObject feedErrors = errors.value(QString::fromUtf8(feeds));
    QCOMPARE(feedErrors.value("redirects").toInt(), 1);
    QCOMPARE(feedErrors.value("bad redirect").toInt(), 1);
    QCOMPARE(errors.value("http://0.0.0.0:" + QString::number(m_feeds->port()))
                 .value("robots.txt: refused address")
                 .toInt(),
             1);
    QVERIFY(errors.value("http://0.0.0.0:" + QString::number(m_site->port()))
                .value("robots.txt: refused address")
                .toInt()
            == 1);
    QVERIFY(errors.value(m_trap->urlText({})).value("page bound reached").toInt() >= 1);
    // The stalled and the trickling page end at the deadline.
    const auto timeouts = [this] {
        for (const auto host : crawlStatus().value("crawl").toObject().value("hosts").toArray()) {
            if (host.toObject().value("origin").toString() == m_slow->urlText({}))
                return host.toObject().value("errors").toObject().value("timeout").toInt();
        }
        return 0;
    };
    QTRY_COMPARE_WITH_TIMEOUT(timeouts(), 2, 10000);

    // The hidden file was never asked for; robots.txt came first everywhere.
    QCOMPARE(countRequests(*m_site, "HEAD", "/music/hidden/no.mp3")
                 + countRequests(*m_site, "GET", "/music/hidden/no.mp3"),
             0);
    QCOMPARE(countRequests(*m_site, "HEAD", "/music/hidden/moved.mp3")
                 + countRequests(*m_site, "GET", "/music/hidden/moved.mp3"),
             0);
    QCOMPARE(countRequests(*m_feeds, "HEAD", "/xxxx"), 0);
    for (const auto *server : {&m_site, &m_feeds, &m_slow, &m_trap, &m_polite}) {
        const auto requests = (*server)->requests();
        QVERIFY(!requests.isEmpty());
        QCOMPARE(requests.first().target, QByteArray("/robots.txt"));
        for (const auto &request : requests)
            QVERIFY(request.header("User-Agent").startsWith("larkspin-catalog/" LARKSPIN_VERSION));
    }
    const auto trapRequests = m_trap->requests();
    const auto busyAt = std::find_if(trapRequests.begin(), trapRequests.end(),
                                     [](const auto &request) { return request.target == "/busy"; });
    QVERIFY(busyAt != trapRequests.end());
    for (const auto &request : trapRequests) {
        const qint64 after = request.atMs - busyAt->atMs;
        QVERIFY2(after <= 200 || after >= 1900, qPrintable(QString::number(after)));
    }
    // The trap stopped at the bound of pages per host name, on both its ports.
    QVERIFY(countRequests(*m_trap, "GET", "/cal") + countRequests(*m_trapPort, "GET", "/cal")
            <= 12);
    // A listing's sorted views are the listing again: never asked for.
    for (const auto *server : {&m_site, &m_feeds, &m_slow, &m_trap, &m_polite}) {
        for (const auto &request : (*server)->requests())
            QVERIFY2(!request.target.contains("?C="), request.target.constData());
    }
    // Crawl-delay: 0.5 s between the starts of requests, never two at once. A request's time
    // is taken when this process's event loop, shared by every server of the test web, reads
    // it: on a loaded machine one can be read tens of milliseconds late (458 ms seen), so the
    // bound is 400, which a missing or halved delay still fails.
    const auto polite = m_polite->requests();
    QCOMPARE(polite.size(), 6); // robots.txt, the listing, 2 × (HEAD, GET)
    for (int i = 1; i < polite.size(); ++i) {
        QVERIFY2(polite[i].atMs - polite[i - 1].atMs >= 400,
                 qPrintable(QString::number(polite[i].atMs - polite[i - 1].atMs)));
        QCOMPARE(polite[i].openConnections, 1);
    }
    // The same name on another port waits its turn too, once its robots.txt has been read
    // (the two servers' clocks started together, within a few milliseconds).
    QList<qint64> times;
    for (const auto *server : {&m_polite, &m_politePort}) {
        for (const auto &request : (*server)->requests()) {
            if (request.target != "/robots.txt")
                times << request.atMs;
        }
    }
    std::sort(times.begin(), times.end());
    QCOMPARE(times.size(), 8);
    for (int i = 1; i < times.size(); ++i)
        QVERIFY2(times[i] - times[i - 1] >= 400,
                 qPrintable(QString::number(times[i] - times[i - 1])));
    // Ranges: the big file was read by its first 64 KiB and last 128 bytes.
    QStringList ranges;
    for (const auto &request : m_site->requests()) {
        if (request.target == "/music/big.mp3" && request.method == "GET")
            ranges << request.header("Range");
    }
    QCOMPARE(ranges, (QStringList{"bytes=0-65535", "bytes=-128"}));
    // Where ranges are ignored, one request reads what is needed.
    QCOMPARE(countRequests(*m_site, "GET", "/music/whole.mp3"), 1);
    QCOMPARE(countRequests(*m_site, "GET", "/music/streamed.mp3"), 1);

    QString laughsOutcome;
    for (const auto seed : crawlStatus().value("crawl").toObject().value("seeds").toArray()) {
        if (seed.toObject().value("url").toString().endsWith("/laughs.rss"))
            laughsOutcome = seed.toObject().value("outcome").toString();
    }
    QCOMPARE(laughsOutcome, QString("200, 0 pages, 0 tracks: entity limit"));
    const HttpReply page = get("/status");
    QCOMPARE(page.status, 200);
    QVERIFY(page.body.contains("/music/"));
    QVERIFY(page.body.contains("robots.txt: refused address"));
}

void TestCatalogService::crawlResumesAndRecrawls()
{
    QVERIFY(m_site);
    const QByteArray site = m_site->urlText({}).toUtf8();
    QList<QByteArray> names;
    for (int i = 0; i < 30; ++i) {
        names << "many" + QByteArray::number(i) + ".mp3";
        m_site->setReply("/many/" + names.last(),
                         mp3Reply(taggedMp3(QStringLiteral("Manyword %1").arg(i), "Many")));
    }
    m_site->setReply("/many/", htmlReply(listing(names)));
    const int tracksBefore = crawlStatus().value("tracks_indexed").toInt();

    // Killed halfway, the crawl goes on from where it was, without a seed on the command line.
    stopService();
    QVERIFY(startService({}, {"--crawl", QString::fromUtf8(site + "/many/"),
                              "--crawl-allow-private", "--crawl-delay", "0.05"}));
    QVERIFY(QTest::qWaitFor(
        [&] { return crawlStatus().value("tracks_indexed").toInt() >= tracksBefore + 10; }, 20000));
    m_service.kill();
    m_service.waitForFinished();
    const int readBeforeKill = countRequests(*m_site, "GET", "/many/many");
    QVERIFY(readBeforeKill < 30);
    QVERIFY(startService({}, {"--crawl-allow-private", "--crawl-delay", "0"}));
    QTRY_COMPARE_WITH_TIMEOUT(search("manyword").attributes["total"], 30, 20000);
    int listingReads = 0;
    for (const auto &request : m_site->requests())
        listingReads += request.target == "/many/";
    QCOMPARE(listingReads, 1); // not again after the restart: it is due in hours
    // Only what was under way at the kill is read twice.
    QVERIFY(countRequests(*m_site, "GET", "/many/many") <= 30 + 4);

    // A recrawl: the feed has not changed, a listing has gone. Its tracks go with it, except
    // those another page still links.
    m_feeds->clearRequests();
    m_feeds->setHandler([](const HttpTestServer::Request &request, HttpTestServer::Reply &reply) {
        if (request.target != "/feed.rss" || request.header("If-None-Match") != "\"v1\"")
            return false;
        reply = statusReply(304);
        return true;
    });
    m_site->setReply("/music/sub/", statusReply(404));
    stopService();
    QVERIFY(
        startService({}, {"--crawl-allow-private", "--crawl-delay", "0", "--recrawl", "0.0005"}));
    QTRY_VERIFY_WITH_TIMEOUT(search("deepword").tracks.isEmpty(), 20000);
    QCOMPARE(search("alphaword").tracks.size(), 1);
    QTRY_VERIFY(countRequests(*m_feeds, "HEAD", "/ep1.mp3") >= 1);
    QCOMPARE(countRequests(*m_feeds, "GET", "/ep1.mp3"), 0);
    QCOMPARE(search("episodeword").tracks.size(), 1);
    bool conditional = false;
    for (const auto &request : m_feeds->requests())
        conditional |= request.target == "/feed.rss" && request.header("If-None-Match") == "\"v1\"";
    QVERIFY(conditional);
    stopService();
    m_site.reset();
    m_feeds.reset();
    m_slow.reset();
    m_trap.reset();
    m_polite.reset();
    m_trapPort.reset();
    m_politePort.reset();
}

void TestCatalogService::writeAlbumMp3(const QString &path, const QString &title,
                                       const QString &creator, const QString &album,
                                       const QByteArray &picture)
{
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(m_audio);
    file.close();
    TagLib::MPEG::File mp3(QFile::encodeName(path).constData(), false);
    TagLib::ID3v2::Tag *tag = mp3.ID3v2Tag(true);
    tag->setTitle(TagLib::String(title.toStdString(), TagLib::String::UTF8));
    tag->setArtist(TagLib::String(creator.toStdString(), TagLib::String::UTF8));
    tag->setAlbum(TagLib::String(album.toStdString(), TagLib::String::UTF8));
    if (!picture.isEmpty()) {
        auto *frame = new TagLib::ID3v2::AttachedPictureFrame;
        frame->setMimeType("image/jpeg");
        frame->setType(TagLib::ID3v2::AttachedPictureFrame::FrontCover);
        frame->setPicture(TagLib::ByteVector(picture.constData(), uint(picture.size())));
        tag->addFrame(frame);
    }
    QVERIFY(mp3.save(TagLib::MPEG::File::ID3v2));
}

QJsonObject TestCatalogService::rest(const QByteArray &method, const QByteArray &query,
                                     HttpReply *reply, const QByteArray &login)
{
    const QByteArray target
        = "/rest/" + method + "?"
          + (login.isEmpty() ? QByteArray("u=tester&p=secret&v=1.16.1&c=test") : login) + "&f=json"
          + (query.isEmpty() ? QByteArray() : QByteArray("&" + query));
    const HttpReply answer = get(target);
    if (reply)
        *reply = answer;
    return QJsonDocument::fromJson(answer.body).object().value("subsonic-response").toObject();
}

HttpReply TestCatalogService::getServing(const QByteArray &target, const QByteArray &extraHeaders)
{
    auto reply = std::async(std::launch::async, [&] { return get(target, "GET", extraHeaders); });
    while (reply.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready)
        QTest::qWait(5);
    return reply.get();
}

// Restarts the service on the API's own index and folder, with the test's user.
bool TestCatalogService::startSubsonic(const QStringList &options)
{
    stopService();
    m_database = "subsonic.sqlite";
    m_albums = m_dir.filePath("albums");
    m_users = m_dir.filePath("users");
    if (!QFile::exists(m_users)) {
        QFile users(m_users);
        if (!users.open(QIODevice::WriteOnly))
            return false;
        users.write("# name:password\ntester:secret\nother:pass:word\n");
        users.close();
        QFile::setPermissions(m_users, QFile::ReadOwner | QFile::WriteOwner);
    }
    return startService({m_albums}, QStringList{"--subsonic-users", m_users} + options);
}

namespace {

const QByteArray coverPicture = QByteArray("\xFF\xD8\xFF\xE0", 4) + QByteArray(300, 'c');

QStringList names(const QJsonArray &items, const char *key = "name")
{
    QStringList found;
    for (const auto &item : items)
        found << item.toObject().value(key).toString();
    return found;
}

QJsonObject byName(const QJsonArray &items, const QString &name, const char *key = "name")
{
    for (const auto &item : items) {
        if (item.toObject().value(key).toString() == name)
            return item.toObject();
    }
    return {};
}

QJsonArray allArtists(const QJsonObject &answer)
{
    QJsonArray artists;
    for (const auto &index : answer.value("artists").toObject().value("index").toArray()) {
        for (const auto &artist : index.toObject().value("artist").toArray())
            artists.append(artist);
    }
    return artists;
}

QString md5Hex(const QByteArray &text)
{
    return QString::fromLatin1(QCryptographicHash::hash(text, QCryptographicHash::Md5).toHex());
}

} // namespace

namespace {

// A PostgreSQL 15 cluster of the test's own, in a folder of the test's temporary one, reached
// on a Unix socket there. PostgreSQL refuses to run as root: then the cluster belongs to
// postgres (or nobody), and the folders on the way let it through.
class PrivateCluster
{
public:
    static QString bin(const char *program)
    {
        return QStringLiteral("/usr/lib/postgresql/15/bin/") + program;
    }
    static bool installed() { return QFileInfo::exists(bin("pg_ctl")); }

    ~PrivateCluster() { stop(); }

    bool start(const QString &parent)
    {
        m_dir = parent + "/pg";
        if (!QDir().mkpath(m_dir))
            return false;
        if (::geteuid() == 0) {
            const passwd *user = ::getpwnam("postgres");
            if (!user)
                user = ::getpwnam("nobody");
            if (!user || ::chmod(QFile::encodeName(parent).constData(), 0711) != 0
                || ::chown(QFile::encodeName(m_dir).constData(), user->pw_uid, user->pw_gid) != 0)
                return false;
            m_as = {"runuser", "-u", QString::fromLocal8Bit(user->pw_name), "--"};
        }
        return run(bin("initdb"), {"-D", m_dir + "/data", "-U", "larkspin", "-A", "trust", "-E",
                                   "UTF8", "--locale=C.UTF-8"})
               && restart();
    }
    // Stops the server at once, as a crash or a lost network would.
    bool stop(bool immediate = false)
    {
        if (!m_started)
            return true;
        m_started = false;
        return run(bin("pg_ctl"),
                   {"-D", m_dir + "/data", "-m", immediate ? "immediate" : "fast", "-w", "stop"});
    }
    bool restart()
    {
        return (m_started
                = run(bin("pg_ctl"),
                      {"-D", m_dir + "/data", "-l", m_dir + "/server.log", "-w", "start", "-o",
                       "-c listen_addresses='' -c unix_socket_directories='" + m_dir
                           + "' -c fsync=off"}));
    }
    bool createDatabase(const QString &name)
    {
        return run(bin("createdb"), {"-h", m_dir, "-U", "larkspin", name});
    }
    QString uri(const QString &database) const
    {
        return "postgresql://larkspin@/" + database + "?host=" + m_dir;
    }

private:
    bool run(const QString &program, const QStringList &arguments)
    {
        QProcess process;
        process.setProcessChannelMode(QProcess::MergedChannels);
        if (m_as.isEmpty())
            process.start(program, arguments);
        else
            process.start(m_as.first(), m_as.mid(1) + QStringList{program} + arguments);
        const bool ok = process.waitForFinished(60000)
                        && process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0;
        if (!ok)
            qWarning("%s: %s", qPrintable(program), process.readAll().constData());
        return ok;
    }

    QString m_dir;
    QStringList m_as;
    bool m_started = false;
};

// The web tracks a node's index holds, as committed.
QStringList indexedWebTracks(const QString &database)
{
    QStringList paths;
    sqlite3 *db = nullptr;
    if (sqlite3_open_v2(QFile::encodeName(database).constData(), &db, SQLITE_OPEN_READONLY, nullptr)
        == SQLITE_OK) {
        sqlite3_busy_timeout(db, 2000);
        sqlite3_stmt *select = nullptr;
        if (sqlite3_prepare_v2(db, "SELECT path FROM tracks WHERE path LIKE 'http%'", -1, &select,
                               nullptr)
            == SQLITE_OK) {
            while (sqlite3_step(select) == SQLITE_ROW)
                paths << QString::fromUtf8(
                    reinterpret_cast<const char *>(sqlite3_column_text(select, 0)));
        }
        sqlite3_finalize(select);
    }
    sqlite3_close(db);
    return paths;
}

// The requests a server had, in arrival order, for a failure's message.
QString requestTimes(const HttpTestServer &server)
{
    QString text;
    for (const auto &request : server.requests())
        text += QStringLiteral("\n%1 ms %2")
                    .arg(request.atMs)
                    .arg(QString::fromUtf8(request.requestLine));
    return text;
}

// The shortest time between two requests' arrivals at one server, in ms.
qint64 shortestGap(const HttpTestServer &server)
{
    QList<qint64> times;
    for (const auto &request : server.requests())
        times << request.atMs;
    std::sort(times.begin(), times.end());
    qint64 gap = std::numeric_limits<qint64>::max();
    for (int i = 1; i < times.size(); ++i)
        gap = std::min(gap, times[i] - times[i - 1]);
    return gap;
}

} // namespace

bool TestCatalogService::startNode(CrawlNode &node, const QStringList &options)
{
    node.process = std::make_unique<QProcess>();
    const QString portFile = node.database + ".port";
    QFile::remove(portFile);
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert("XDG_DATA_HOME", m_dir.filePath("xdg"));
    node.process->setProcessEnvironment(environment);
    node.process->setStandardErrorFile(node.database + ".log", QIODevice::Append);
    node.process->start(LARKSPIN_CATALOG_BIN, QStringList{"--listen", "127.0.0.1:0", "--db",
                                                          node.database, "--port-file", portFile}
                                                  + options);
    if (!node.process->waitForStarted(5000))
        return false;
    return QTest::qWaitFor(
               [&] {
                   QFile file(portFile);
                   if (file.open(QIODevice::ReadOnly))
                       node.port = quint16(file.readAll().trimmed().toUInt());
                   return node.port != 0 || node.process->state() != QProcess::Running;
               },
               10000)
           && node.port != 0;
}

QJsonObject TestCatalogService::nodeStatus(const CrawlNode &node)
{
    const quint16 port = m_port;
    m_port = node.port;
    const HttpReply reply = getServing("/status.json");
    m_port = port;
    return reply.status == 200 ? QJsonDocument::fromJson(reply.body).object() : QJsonObject();
}

// The loopback web the nodes share: six hosts, each a listing of two directories of three
// MP3s and a link to a track on the next host, behind a crawl delay the test checks.
void TestCatalogService::sharedCrawlWeb(std::vector<std::unique_ptr<HttpTestServer>> &hosts,
                                        QStringList &seeds)
{
    for (int i = 0; i < 6; ++i) {
        hosts.push_back(std::make_unique<HttpTestServer>(
            nullptr, QHostAddress(QStringLiteral("127.0.0.%1").arg(31 + i))));
        QVERIFY(hosts.back()->port() != 0);
    }
    for (int i = 0; i < 6; ++i) {
        HttpTestServer &host = *hosts[size_t(i)];
        const QByteArray next = hosts[size_t((i + 1) % 6)]->urlText({}).toUtf8();
        host.setReply("/", htmlReply(listing({"a/", "b/", next + "/x/cross.mp3"})));
        for (const char *dir : {"a", "b"}) {
            QList<QByteArray> names;
            for (int j = 0; j < 3; ++j) {
                const QByteArray name = QByteArray(dir) + QByteArray::number(j) + ".mp3";
                names << name;
                host.setReply(
                    "/" + QByteArray(dir) + "/" + name,
                    mp3Reply(taggedMp3(QStringLiteral("Sharedword %1 %2%3").arg(i).arg(dir).arg(j),
                                       "Shared Artist")));
            }
            host.setReply("/" + QByteArray(dir) + "/", htmlReply(listing(names)));
        }
        host.setReply(
            "/x/cross.mp3",
            mp3Reply(taggedMp3(QStringLiteral("Sharedword cross %1").arg(i), "Shared Artist")));
        seeds << host.urlText("/");
    }
}

void TestCatalogService::crawlSharedStartErrors()
{
    // An address that cannot be reached, or read, stops a node at once, named without its
    // password.
    for (const QString &uri : {QStringLiteral("postgresql://crawler:s3cret@127.0.0.1:1/crawl"),
                               QStringLiteral("postgresql://crawler:s3cret@[::1")}) {
        QProcess node;
        node.start(LARKSPIN_CATALOG_BIN,
                   {"--listen", "127.0.0.1:0", "--db", m_dir.filePath("shared-error.sqlite"),
                    "--crawl-state", uri, "--crawl", "http://127.0.0.31/"});
        QVERIFY(node.waitForFinished(15000));
        const QByteArray log = node.readAllStandardError();
        QVERIFY2(node.exitCode() != 0, log.constData());
        QVERIFY2(log.contains("cannot reach the shared crawl state postgresql://crawler@"),
                 log.constData());
        QVERIFY2(!log.contains("s3cret"), log.constData());
        QVERIFY2(!log.contains("listening on"), log.constData());
    }
}

void TestCatalogService::crawlSharedNodes()
{
    if (!PrivateCluster::installed())
        QSKIP("PostgreSQL 15 is not installed (/usr/lib/postgresql/15/bin): the shared crawl "
              "is not tested");
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    PrivateCluster cluster;
    QVERIFY(cluster.start(dir.path()));
    QVERIFY(cluster.createDatabase("together"));
    QVERIFY(cluster.createDatabase("killed"));

    std::vector<std::unique_ptr<HttpTestServer>> hosts;
    QStringList seeds;
    sharedCrawlWeb(hosts, seeds);
    const double delay = 0.25;
    QStringList crawl = {"--crawl-allow-private", "--crawl-delay", QString::number(delay)};
    for (const QString &seed : seeds)
        crawl << "--crawl" << seed;
    // Every node idle and the tracks in: the indexes are read only then, since the servers
    // time the requests only while this thread is free.
    const auto quiet = [&](std::vector<CrawlNode> &nodes, int expected) {
        for (CrawlNode &node : nodes) {
            if (node.process->state() == QProcess::Running
                && nodeStatus(node).value("crawl").toObject().value("queued").toInt() != 0)
                return false;
        }
        QStringList all;
        for (const CrawlNode &node : nodes)
            all += indexedWebTracks(node.database);
        return QSet<QString>(all.begin(), all.end()).size() >= expected;
    };
    const auto stopAll = [](std::vector<CrawlNode> &nodes) {
        for (CrawlNode &node : nodes) {
            if (node.process->state() == QProcess::Running) {
                ::kill(pid_t(node.process->processId()), SIGTERM);
                node.process->waitForFinished(5000);
            }
        }
    };

    // One node alone, the tracks to expect.
    std::vector<CrawlNode> single(1);
    single[0].database = dir.filePath("single.sqlite");
    QVERIFY(startNode(single[0], crawl));
    QVERIFY(QTest::qWaitFor([&] { return quiet(single, 42); }, 30000));
    stopAll(single);
    QStringList expected = indexedWebTracks(single[0].database);
    expected.sort();
    QCOMPARE(expected.size(), 42);

    // Three nodes, one shared state: each host is asked by one node at a time, at the delay,
    // and every track ends in one node's index.
    for (auto &host : hosts)
        host->clearRequests();
    std::vector<CrawlNode> nodes(3);
    for (size_t i = 0; i < nodes.size(); ++i) {
        nodes[i].database = dir.filePath(QStringLiteral("together%1.sqlite").arg(i));
        QVERIFY(startNode(
            nodes[i],
            crawl + QStringList{"--crawl-state", cluster.uri("together"), "--crawl-lease", "8"}));
    }
    const auto sharedOf = [&](CrawlNode &node) {
        return nodeStatus(node).value("crawl").toObject().value("shared").toObject();
    };
    const auto indexedBy = [&](std::vector<CrawlNode> &nodes) {
        int n = 0;
        for (CrawlNode &node : nodes)
            n += nodeStatus(node).value("crawl").toObject().value("tracks").toInt();
        return n;
    };
    // The shared state lost mid-crawl: every node pauses, and says so, while its searches go
    // on; once the state is back they go on crawling. The leases outlast the outage, so each
    // node takes its own hosts back and writes what it read meanwhile before anyone reads
    // their frontier.
    QVERIFY(QTest::qWaitFor([&] { return indexedBy(nodes) >= 10; }, 20000));
    QVERIFY(cluster.stop(true));
    QVERIFY(QTest::qWaitFor(
        [&] {
            for (CrawlNode &node : nodes)
                if (!sharedOf(node).value("paused").toBool())
                    return false;
            return true;
        },
        5000));
    QList<int> counts;
    for (const auto &host : hosts)
        counts << host->requests().size();
    QTest::qWait(1000);
    for (size_t i = 0; i < hosts.size(); ++i)
        QCOMPARE(hosts[i]->requests().size(), counts[int(i)]);
    {
        const quint16 port = m_port;
        m_port = nodes[0].port;
        const HttpReply reply = getServing("/api/v0.2/" + m_id + "/music/search/sharedword/0/50");
        m_port = port;
        QCOMPARE(reply.status, 200);
    }
    QVERIFY(cluster.restart());
    bool spread = false;
    QVERIFY(QTest::qWaitFor(
        [&] {
            int holding = 0;
            for (CrawlNode &node : nodes)
                holding += nodeStatus(node)
                               .value("crawl")
                               .toObject()
                               .value("shared")
                               .toObject()
                               .value("lease_count")
                               .toInt()
                           > 0;
            spread = spread || holding >= 2;
            return quiet(nodes, 42);
        },
        40000));
    stopAll(nodes);
    QVERIFY2(spread, "the hosts were never shared among the nodes");
    QStringList together;
    for (const CrawlNode &node : nodes)
        together += indexedWebTracks(node.database);
    together.sort();
    QCOMPARE(together, expected); // each once
    for (const auto &host : hosts)
        QVERIFY2(shortestGap(*host) >= qint64(delay * 1000 * 0.8),
                 qPrintable(QStringLiteral("%1: requests %2 ms apart%3")
                                .arg(host->urlText({}))
                                .arg(shortestGap(*host))
                                .arg(requestTimes(*host))));

    // A node killed mid-crawl: its hosts wait out its leases, then the others finish them.
    for (auto &host : hosts)
        host->clearRequests();
    std::vector<CrawlNode> killed(3);
    for (size_t i = 0; i < killed.size(); ++i) {
        killed[i].database = dir.filePath(QStringLiteral("killed%1.sqlite").arg(i));
        QVERIFY(startNode(
            killed[i],
            crawl + QStringList{"--crawl-state", cluster.uri("killed"), "--crawl-lease", "2"}));
    }
    QStringList victimHosts;
    size_t victim = 0;
    QVERIFY(QTest::qWaitFor(
        [&] {
            for (size_t i = 0; i < killed.size(); ++i) {
                const QJsonObject shared
                    = nodeStatus(killed[i]).value("crawl").toObject().value("shared").toObject();
                if (shared.value("lease_count").toInt() >= 2
                    && nodeStatus(killed[i]).value("crawl").toObject().value("tracks").toInt()
                           >= 4) {
                    victim = i;
                    for (const auto &name : shared.value("leases").toArray())
                        victimHosts << name.toString();
                    return true;
                }
            }
            return false;
        },
        20000));
    ::kill(pid_t(killed[victim].process->processId()), SIGKILL);
    QElapsedTimer sinceKill;
    sinceKill.start();
    QVERIFY(killed[victim].process->waitForFinished(5000));
    // When each of its hosts was next asked, by the test's clock.
    QMap<QString, int> countAtKill;
    QMap<QString, qint64> nextAsked;
    for (const auto &host : hosts)
        countAtKill[QUrl(host->urlText({})).host()] = host->requests().size();
    const auto watch = [&] {
        for (const auto &host : hosts) {
            const QString name = QUrl(host->urlText({})).host();
            if (victimHosts.contains(name) && !nextAsked.contains(name)
                && host->requests().size() > countAtKill[name])
                nextAsked[name] = sinceKill.elapsed();
        }
    };
    QVERIFY(QTest::qWaitFor(
        [&] {
            watch();
            return quiet(killed, 42);
        },
        40000));
    stopAll(killed);
    QStringList afterKill;
    for (const CrawlNode &node : killed)
        afterKill += indexedWebTracks(node.database);
    const QSet<QString> distinct(afterKill.begin(), afterKill.end());
    QCOMPARE(distinct, QSet<QString>(expected.begin(), expected.end()));
    // Only what the dead node had under way may be read twice.
    QVERIFY2(afterKill.size() - distinct.size() <= 4, qPrintable(afterKill.join('\n')));
    for (const auto &host : hosts)
        QVERIFY2(shortestGap(*host) >= qint64(delay * 1000 * 0.8),
                 qPrintable(QStringLiteral("%1: requests %2 ms apart after a node died%3")
                                .arg(host->urlText({}))
                                .arg(shortestGap(*host))
                                .arg(requestTimes(*host))));
    // Renewed every quarter second, a lease of 2 s outlives its node by 1.75 s at least.
    QVERIFY2(!nextAsked.isEmpty(), "the dead node left no host with work");
    for (auto it = nextAsked.cbegin(); it != nextAsked.cend(); ++it)
        QVERIFY2(it.value() >= 1200,
                 qPrintable(QStringLiteral("%1 asked again %2 ms after its node died")
                                .arg(it.key())
                                .arg(it.value())));

    // A node that stops gives its hosts up at once, with their clocks: the next holder waits
    // out the delay robots.txt asks for from the last request.
    QVERIFY(cluster.createDatabase("handover"));
    HttpTestServer polite(nullptr, QHostAddress("127.0.0.37"));
    QVERIFY(polite.port() != 0);
    polite.setReply("/robots.txt", textReply("User-agent: *\nCrawl-delay: 1.5\n", "text/plain"));
    polite.setReply("/", htmlReply(listing({"slow.mp3"})));
    polite.setReply("/slow.mp3", mp3Reply(taggedMp3("Sharedword slow", "Shared Artist")));
    const QStringList politeCrawl = {"--crawl-allow-private",
                                     "--crawl",
                                     polite.urlText("/"),
                                     "--crawl-state",
                                     cluster.uri("handover"),
                                     "--crawl-lease",
                                     "3"};
    std::vector<CrawlNode> handover(2);
    for (size_t i = 0; i < handover.size(); ++i)
        handover[i].database = dir.filePath(QStringLiteral("handover%1.sqlite").arg(i));
    QVERIFY(startNode(handover[0], politeCrawl));
    QVERIFY(polite.waitForRequests(1, 10000)); // robots.txt, by the first node
    QVERIFY(startNode(handover[1], politeCrawl));
    QVERIFY(polite.waitForRequests(2, 10000)); // its page
    ::kill(pid_t(handover[0].process->processId()), SIGTERM);
    QVERIFY(handover[0].process->waitForFinished(5000));
    QVERIFY(
        QTest::qWaitFor([&] { return indexedWebTracks(handover[1].database).size() == 1; }, 20000));
    stopAll(handover);
    QVERIFY2(
        shortestGap(polite) >= 1200,
        qPrintable(
            QStringLiteral("requests %1 ms apart across the handover").arg(shortestGap(polite))));
    QVERIFY(indexedWebTracks(handover[0].database).isEmpty());

    // A node's own database is not a crawl of its own: without --crawl-state it serves and
    // does not crawl.
    const int requestsBefore = polite.requests().size();
    std::vector<CrawlNode> alone(1);
    alone[0].database = handover[1].database;
    QVERIFY(startNode(alone[0], {"--crawl-allow-private"}));
    QTest::qWait(300);
    const QJsonObject aloneStatus = nodeStatus(alone[0]);
    stopAll(alone);
    QCOMPARE(aloneStatus.value("tracks_indexed").toInt(), 1);
    QVERIFY(!aloneStatus.value("crawl").toObject().value("running").toBool());
    QCOMPARE(polite.requests().size(), requestsBefore);
}

void TestCatalogService::subsonicNeedsPrivateUsers()
{
    QVERIFY(QDir().mkpath(m_dir.filePath("albums")));
    writeAlbumMp3(m_dir.filePath("albums/a1.mp3"), "Firstword Song", "Artist A", "Album One",
                  coverPicture);
    writeAlbumMp3(m_dir.filePath("albums/a2.mp3"), "Secondword Song", "artist a ", " album   ONE");
    writeAlbumMp3(m_dir.filePath("albums/m1.mp3"), "Mixword One", "Artist A", "Mixed Hits");
    writeAlbumMp3(m_dir.filePath("albums/m2.mp3"), "Mixword Two", "Artist B", "Mixed Hits");
    writeAlbumMp3(m_dir.filePath("albums/loose.mp3"), "Looseword", "Artist C", {});

    // Without users the API is not there.
    stopService();
    m_database = "subsonic.sqlite";
    QVERIFY(startService({m_dir.filePath("albums")}));
    QCOMPARE(get("/rest/ping?u=tester&p=secret&v=1.16.1&c=test").status, 404);
    QCOMPARE(get("/rest/ping.view").status, 404);

    // A users file others can read stops the start, saying why.
    stopService();
    const QString users = m_dir.filePath("users");
    QFile file(users);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write("tester:secret\n");
    file.close();
    QVERIFY(QFile::setPermissions(users, QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup));
    QVERIFY(!startService({m_dir.filePath("albums")}, {"--subsonic-users", users}));
    if (m_service.state() != QProcess::NotRunning)
        QVERIFY(m_service.waitForFinished(5000));
    QCOMPARE(m_service.exitCode(), 1);
    QVERIFY(countLogLines("must be readable by its owner only") >= 1);
    QFile::remove(users);

    QVERIFY(startSubsonic());
    const QJsonObject ping = rest("ping");
    QCOMPARE(ping.value("status").toString(), "ok");
    QCOMPARE(ping.value("version").toString(), "1.16.1");
    QVERIFY(ping.value("openSubsonic").toBool());
    // A password with a colon in it: everything after the first colon.
    QCOMPARE(rest("ping", {}, nullptr, "u=other&p=pass:word&v=1.16.1&c=test").value("status"),
             "ok");
}

void TestCatalogService::subsonicErrors_data()
{
    QTest::addColumn<QByteArray>("method");
    QTest::addColumn<QByteArray>("query");
    QTest::addColumn<QByteArray>("login");
    QTest::addColumn<int>("code"); // -1: answered ok

    const QByteArray token = md5Hex("secretsalt1").toLatin1();
    QTest::newRow("password") << QByteArray("ping") << QByteArray() << QByteArray() << -1;
    QTest::newRow("hex password") << QByteArray("ping") << QByteArray()
                                  << QByteArray("u=tester&p=enc:736563726574&v=1.16.1&c=t") << -1;
    QTest::newRow("token") << QByteArray("ping") << QByteArray()
                           << "u=tester&t=" + token + "&s=salt1&v=1.16.1&c=t" << -1;
    QTest::newRow("token in capitals")
        << QByteArray("ping") << QByteArray()
        << "u=tester&t=" + token.toUpper() + "&s=salt1&v=1.16.1&c=t" << -1;
    QTest::newRow("form spaces") << QByteArray("ping") << QByteArray()
                                 << QByteArray("u=tester&p=secret&v=1.16.1&c=a+client") << -1;
    QTest::newRow("no user") << QByteArray("ping") << QByteArray()
                             << QByteArray("p=secret&v=1.16.1&c=t") << 10;
    QTest::newRow("no password") << QByteArray("ping") << QByteArray()
                                 << QByteArray("u=tester&v=1.16.1&c=t") << 10;
    QTest::newRow("token without salt")
        << QByteArray("ping") << QByteArray() << "u=tester&t=" + token + "&v=1.16.1&c=t" << 10;
    QTest::newRow("no version") << QByteArray("ping") << QByteArray()
                                << QByteArray("u=tester&p=secret&c=t") << 10;
    QTest::newRow("no client") << QByteArray("ping") << QByteArray()
                               << QByteArray("u=tester&p=secret&v=1.16.1") << 10;
    QTest::newRow("wrong password")
        << QByteArray("ping") << QByteArray() << QByteArray("u=tester&p=secreT&v=1.16.1&c=t") << 40;
    QTest::newRow("wrong hex") << QByteArray("ping") << QByteArray()
                               << QByteArray("u=tester&p=enc:7365637265&v=1.16.1&c=t") << 40;
    QTest::newRow("broken hex") << QByteArray("ping") << QByteArray()
                                << QByteArray("u=tester&p=enc:7g&v=1.16.1&c=t") << 40;
    QTest::newRow("unknown user") << QByteArray("ping") << QByteArray()
                                  << QByteArray("u=nobody&p=secret&v=1.16.1&c=t") << 40;
    QTest::newRow("wrong token") << QByteArray("ping") << QByteArray()
                                 << "u=tester&t=" + md5Hex("secretsalt2").toLatin1()
                                        + "&s=salt1&v=1.16.1&c=t"
                                 << 40;
    QTest::newRow("api key") << QByteArray("ping") << QByteArray()
                             << QByteArray("apiKey=abc&v=1.16.1&c=t") << 42;
    QTest::newRow("password and token")
        << QByteArray("ping") << QByteArray()
        << "u=tester&p=secret&t=" + token + "&s=salt1&v=1.16.1&c=t" << 43;
    QTest::newRow("api key and user") << QByteArray("ping") << QByteArray()
                                      << QByteArray("u=tester&apiKey=abc&v=1.16.1&c=t") << 43;
    QTest::newRow("album without id")
        << QByteArray("getAlbum") << QByteArray() << QByteArray() << 10;
    QTest::newRow("unknown album")
        << QByteArray("getAlbum") << QByteArray("id=al-7a7a") << QByteArray() << 70;
    QTest::newRow("not an album id")
        << QByteArray("getAlbum") << QByteArray("id=12") << QByteArray() << 70;
    QTest::newRow("unknown artist")
        << QByteArray("getArtist") << QByteArray("id=ar-00") << QByteArray() << 70;
    QTest::newRow("unknown song") << QByteArray("getSong") << QByteArray("id=tr-0000000000000000")
                                  << QByteArray() << 70;
    QTest::newRow("stream without id")
        << QByteArray("stream") << QByteArray() << QByteArray() << 10;
    QTest::newRow("stream unknown")
        << QByteArray("stream") << QByteArray("id=tr-12") << QByteArray() << 70;
    QTest::newRow("cover unknown")
        << QByteArray("getCoverArt") << QByteArray("id=xyz") << QByteArray() << 70;
    QTest::newRow("list without type")
        << QByteArray("getAlbumList2") << QByteArray() << QByteArray() << 10;
    QTest::newRow("list of no type")
        << QByteArray("getAlbumList2") << QByteArray("type=best") << QByteArray() << 0;
    QTest::newRow("genre list without genre")
        << QByteArray("getAlbumList2") << QByteArray("type=byGenre") << QByteArray() << 10;
    QTest::newRow("size not a number")
        << QByteArray("getAlbumList2") << QByteArray("type=newest&size=ten") << QByteArray() << 0;
    QTest::newRow("search without query")
        << QByteArray("search3") << QByteArray() << QByteArray() << 10;
    QTest::newRow("scrobble without id")
        << QByteArray("scrobble") << QByteArray() << QByteArray() << 10;
    QTest::newRow("scrobble unknown")
        << QByteArray("scrobble") << QByteArray("id=tr-1") << QByteArray() << 70;
    QTest::newRow("playlist") << QByteArray("getPlaylist") << QByteArray("id=1") << QByteArray()
                              << 70;
    QTest::newRow("another user") << QByteArray("getUser") << QByteArray("username=other")
                                  << QByteArray() << 50;
    QTest::newRow("unknown method")
        << QByteArray("getNothing") << QByteArray() << QByteArray() << 0;
    QTest::newRow("broken escape")
        << QByteArray("ping") << QByteArray("x=%zz") << QByteArray() << 0;
    QTest::newRow("not UTF-8") << QByteArray("search3") << QByteArray("query=%C3%28")
                               << QByteArray() << 0;
}

void TestCatalogService::subsonicErrors()
{
    QFETCH(QByteArray, method);
    QFETCH(QByteArray, query);
    QFETCH(QByteArray, login);
    QFETCH(int, code);
    if (m_database != "subsonic.sqlite" || m_service.state() != QProcess::Running)
        QVERIFY(startSubsonic());
    const QByteArray target
        = "/rest/" + method + "?"
          + (login.isEmpty() ? QByteArray("u=tester&p=secret&v=1.16.1&c=t") : login)
          + (query.isEmpty() ? QByteArray() : QByteArray("&" + query));

    // JSON: the code, in an answer that parses.
    const HttpReply json = get(target + "&f=json");
    QJsonParseError parseError;
    const QJsonObject answer = QJsonDocument::fromJson(json.body, &parseError)
                                   .object()
                                   .value("subsonic-response")
                                   .toObject();
    QCOMPARE(parseError.error, QJsonParseError::NoError);
    QVERIFY(json.headers.value("content-type").startsWith("application/json"));
    QCOMPARE(answer.value("status").toString(), code < 0 ? "ok" : "failed");
    if (code >= 0) {
        QCOMPARE(answer.value("error").toObject().value("code").toInt(-1), code);
        QVERIFY(!answer.value("error").toObject().value("message").toString().isEmpty());
    }

    // XML: the same, well-formed.
    const HttpReply xml = get(target);
    QVERIFY(xml.headers.value("content-type").startsWith("application/xml"));
    QXmlStreamReader reader(xml.body);
    QString status;
    int xmlCode = -1;
    while (!reader.atEnd()) {
        reader.readNext();
        if (reader.isStartElement() && reader.name() == QLatin1String("subsonic-response"))
            status = reader.attributes().value("status").toString();
        if (reader.isStartElement() && reader.name() == QLatin1String("error"))
            xmlCode = reader.attributes().value("code").toInt();
    }
    QVERIFY2(!reader.hasError(), qPrintable(reader.errorString()));
    QCOMPARE(status, code < 0 ? "ok" : "failed");
    QCOMPARE(xmlCode, code);

    // The same as a form POST.
    const int bodyStart = target.indexOf('?') + 1;
    const QByteArray body = target.mid(bodyStart) + "&f=json";
    const HttpReply posted = raw("POST " + target.left(bodyStart - 1)
                                 + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
                                   "Content-Type: application/x-www-form-urlencoded\r\n"
                                   "Content-Length: "
                                 + QByteArray::number(body.size()) + "\r\n\r\n" + body);
    const QJsonObject postAnswer
        = QJsonDocument::fromJson(posted.body).object().value("subsonic-response").toObject();
    QCOMPARE(postAnswer.value("status").toString(), code < 0 ? "ok" : "failed");
    if (code >= 0)
        QCOMPARE(postAnswer.value("error").toObject().value("code").toInt(-1), code);
}

void TestCatalogService::subsonicFailedLoginsLimited()
{
    if (m_database != "subsonic.sqlite" || m_service.state() != QProcess::Running)
        QVERIFY(startSubsonic());
    const auto ask = [this](const QByteArray &password) {
        const QByteArray data = exchange(
            "GET /rest/ping?u=tester&p=" + password
                + "&v=1.16.1&c=t&f=json HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
            QHostAddress("127.0.0.9"));
        const QByteArray body = data.mid(data.indexOf("\r\n\r\n") + 4);
        const QJsonObject answer
            = QJsonDocument::fromJson(body).object().value("subsonic-response").toObject();
        return answer.value("status").toString() == "ok"
                   ? 0
                   : answer.value("error").toObject().value("code").toInt(-1);
    };
    QCOMPARE(ask("secret"), 0);
    for (int i = 0; i < 20; ++i)
        QCOMPARE(ask("guess" + QByteArray::number(i)), 40);
    // From that address even the right password fails now; other addresses are not held up.
    QCOMPARE(ask("secret"), 40);
    QCOMPARE(rest("ping").value("status").toString(), "ok");
}

void TestCatalogService::subsonicGroupingAndIds()
{
    if (m_database != "subsonic.sqlite" || m_service.state() != QProcess::Running)
        QVERIFY(startSubsonic());
    const QJsonArray artists = allArtists(rest("getArtists"));
    QCOMPARE(names(artists), (QStringList{"Artist A", "Artist C", "Various Artists"}));
    const QJsonObject indexes{{"artists", rest("getIndexes").value("indexes")}};
    QCOMPARE(names(allArtists(indexes)), names(artists));

    // Letter case and blanks do not part an album; several artists make a compilation.
    const QJsonObject artistA
        = rest("getArtist", "id=" + byName(artists, "Artist A").value("id").toString().toUtf8())
              .value("artist")
              .toObject();
    QCOMPARE(names(artistA.value("album").toArray()), QStringList{"Album One"});
    const QString albumOneId
        = artistA.value("album").toArray().at(0).toObject().value("id").toString();
    QJsonObject albumOne = rest("getAlbum", "id=" + albumOneId.toUtf8()).value("album").toObject();
    QCOMPARE(albumOne.value("artist").toString(), "Artist A");
    QStringList titles = names(albumOne.value("song").toArray(), "title");
    titles.sort();
    QCOMPARE(titles, (QStringList{"Firstword Song", "Secondword Song"}));
    QCOMPARE(albumOne.value("songCount").toInt(), 2);

    const QJsonObject various
        = rest("getArtist",
               "id=" + byName(artists, "Various Artists").value("id").toString().toUtf8())
              .value("artist")
              .toObject();
    QCOMPARE(names(various.value("album").toArray()), QStringList{"Mixed Hits"});
    // A compilation's song leads to its own artist where that artist has albums of their own.
    const QJsonArray mixedSongs = rest("getAlbum", "id="
                                                       + various.value("album")
                                                             .toArray()
                                                             .at(0)
                                                             .toObject()
                                                             .value("id")
                                                             .toString()
                                                             .toUtf8())
                                      .value("album")
                                      .toObject()
                                      .value("song")
                                      .toArray();
    QCOMPARE(mixedSongs.size(), 2);
    QCOMPARE(byName(mixedSongs, "Artist A", "artist").value("artistId"),
             byName(artists, "Artist A").value("id"));
    QCOMPARE(byName(mixedSongs, "Artist B", "artist").value("artistId"),
             byName(artists, "Various Artists").value("id"));
    const QJsonObject loose
        = rest("getArtist", "id=" + byName(artists, "Artist C").value("id").toString().toUtf8())
              .value("artist")
              .toObject();
    QCOMPARE(names(loose.value("album").toArray()), QStringList{"Unknown Album"});

    // The folders: the one given, then the web's.
    QCOMPARE(names(rest("getMusicFolders")
                       .value("musicFolders")
                       .toObject()
                       .value("musicFolder")
                       .toArray()),
             (QStringList{"albums", "Web"}));

    // A song's file, whole, in part, and for download; its picture, and its album's.
    const QJsonObject first = byName(albumOne.value("song").toArray(), "Firstword Song", "title");
    const QByteArray firstId = first.value("id").toString().toUtf8();
    QFile a1(m_albums + "/a1.mp3");
    QVERIFY(a1.open(QIODevice::ReadOnly));
    const QByteArray a1Bytes = a1.readAll();
    const QByteArray login = "?u=tester&p=secret&v=1.16.1&c=t&id=" + firstId;
    HttpReply streamed = get("/rest/stream" + login);
    QCOMPARE(streamed.status, 200);
    QCOMPARE(streamed.headers.value("content-type"), "audio/mpeg");
    QVERIFY(streamed.body == a1Bytes);
    streamed = get("/rest/stream.view" + login, "GET", "Range: bytes=5-9\r\n");
    QCOMPARE(streamed.status, 206);
    QCOMPARE(streamed.body, a1Bytes.mid(5, 5));
    QCOMPARE(streamed.headers.value("content-range"),
             "bytes 5-9/" + QByteArray::number(a1Bytes.size()));
    streamed = get("/rest/download" + login);
    QVERIFY(streamed.body == a1Bytes);
    QVERIFY(streamed.headers.value("content-disposition").startsWith("attachment"));
    HttpReply picture = get("/rest/getCoverArt" + login + "&size=64");
    QCOMPARE(picture.status, 200);
    QCOMPARE(picture.headers.value("content-type"), "image/jpeg");
    QCOMPARE(picture.body, coverPicture);
    picture = get("/rest/getCoverArt?u=tester&p=secret&v=1.16.1&c=t&id=" + albumOneId.toUtf8());
    QCOMPARE(picture.body, coverPicture);
    const QByteArray mixedId
        = byName(various.value("album").toArray(), "Mixed Hits").value("id").toString().toUtf8();
    QCOMPARE(rest("getCoverArt", "id=" + mixedId).value("error").toObject().value("code").toInt(),
             70);

    // Ids hold across a rescan that changes a file's tags and adds a file, and a restart.
    QMap<QString, QString> idsByFile;
    for (const auto &song : albumOne.value("song").toArray())
        idsByFile[song.toObject().value("path").toString().section('/', -1)]
            = song.toObject().value("id").toString();
    QCOMPARE(idsByFile.size(), 2);
    QTest::qWait(1100); // a modification time the scan sees as changed
    writeAlbumMp3(m_albums + "/a2.mp3", "Secondword Changed", "Artist A", "Album One");
    writeAlbumMp3(m_albums + "/a3.mp3", "Thirdword Song", "Artist A", "Album One");
    ::kill(pid_t(m_service.processId()), SIGHUP);
    QTRY_COMPARE_WITH_TIMEOUT(rest("getAlbum", "id=" + albumOneId.toUtf8())
                                  .value("album")
                                  .toObject()
                                  .value("songCount")
                                  .toInt(),
                              3, 10000);
    QCOMPARE(rest("getSong", "id=" + idsByFile["a2.mp3"].toUtf8())
                 .value("song")
                 .toObject()
                 .value("title")
                 .toString(),
             "Secondword Changed");
    stopService();
    QVERIFY(startSubsonic());
    albumOne = rest("getAlbum", "id=" + albumOneId.toUtf8()).value("album").toObject();
    QCOMPARE(albumOne.value("songCount").toInt(), 3);
    for (const auto &song : albumOne.value("song").toArray()) {
        const QString file = song.toObject().value("path").toString().section('/', -1);
        if (file != "a3.mp3")
            QCOMPARE(song.toObject().value("id").toString(), idsByFile.value(file));
    }
    QCOMPARE(rest("getSong", "id=" + firstId).value("song").toObject().value("title").toString(),
             "Firstword Song");
}

void TestCatalogService::subsonicLists()
{
    if (m_database != "subsonic.sqlite" || m_service.state() != QProcess::Running)
        QVERIFY(startSubsonic());
    const auto albums = [this](const QByteArray &query) {
        return names(
            rest("getAlbumList2", query).value("albumList2").toObject().value("album").toArray());
    };
    QCOMPARE(albums("type=alphabeticalByName"),
             (QStringList{"Album One", "Mixed Hits", "Unknown Album"}));
    QCOMPARE(albums("type=alphabeticalByArtist"),
             (QStringList{"Album One", "Unknown Album", "Mixed Hits"}));
    QCOMPARE(albums("type=alphabeticalByName&size=1&offset=1"), QStringList{"Mixed Hits"});
    QCOMPARE(albums("type=alphabeticalByName&musicFolderId=2"), QStringList());
    QCOMPARE(albums("type=newest&size=1"), QStringList{"Album One"}); // a3.mp3 came last
    QStringList random = albums("type=random&size=2");
    QCOMPARE(random.size(), 2);
    QVERIFY(random[0] != random[1]);
    QCOMPARE(albums("type=byGenre&genre=Rock"), QStringList());
    QCOMPARE(albums("type=starred"), QStringList());
    QCOMPARE(albums("type=frequent"), QStringList());
    // The old list names its albums as titles.
    QCOMPARE(names(rest("getAlbumList", "type=alphabeticalByName&size=1")
                       .value("albumList")
                       .toObject()
                       .value("album")
                       .toArray(),
                   "title"),
             QStringList{"Album One"});

    // Plays: finished ones count, "now playing" notices do not.
    const QJsonObject found = rest("search3", "query=mixword").value("searchResult3").toObject();
    const QJsonArray mixed = found.value("song").toArray();
    QCOMPARE(mixed.size(), 2);
    QCOMPARE(names(found.value("album").toArray()), QStringList()); // not the album's name
    QCOMPARE(names(rest("search3", "query=mixed")
                       .value("searchResult3")
                       .toObject()
                       .value("album")
                       .toArray()),
             QStringList{"Mixed Hits"});
    const QByteArray mixedSong = mixed.at(0).toObject().value("id").toString().toUtf8();
    const QByteArray looseSong = rest("search3", "query=looseword")
                                     .value("searchResult3")
                                     .toObject()
                                     .value("song")
                                     .toArray()
                                     .at(0)
                                     .toObject()
                                     .value("id")
                                     .toString()
                                     .toUtf8();
    const QByteArray firstSong = rest("search3", "query=firstword")
                                     .value("searchResult3")
                                     .toObject()
                                     .value("song")
                                     .toArray()
                                     .at(0)
                                     .toObject()
                                     .value("id")
                                     .toString()
                                     .toUtf8();
    QCOMPARE(rest("scrobble", "id=" + mixedSong).value("status").toString(), "ok");
    QCOMPARE(rest("scrobble", "id=" + mixedSong + "&submission=true").value("status").toString(),
             "ok");
    QCOMPARE(rest("scrobble", "id=" + firstSong + "&submission=false").value("status").toString(),
             "ok");
    QTest::qWait(5); // a later time
    QCOMPARE(rest("scrobble", "id=" + looseSong).value("status").toString(), "ok");
    QCOMPARE(albums("type=frequent"), (QStringList{"Mixed Hits", "Unknown Album"}));
    QCOMPARE(albums("type=recent"), (QStringList{"Unknown Album", "Mixed Hits"}));

    // Searches: songs with their total and pages, albums and artists by their names.
    QJsonObject result
        = rest("search3", "query=song&songCount=1&songOffset=1").value("searchResult3").toObject();
    QCOMPARE(result.value("song").toArray().size(), 1);
    QCOMPARE(result.value("songTotal").toInt(), 2); // Firstword Song, Thirdword Song
    result = rest("search3", "query=artist&artistCount=5").value("searchResult3").toObject();
    QVERIFY(names(result.value("artist").toArray()).contains("Artist A"));
    result = rest("search3", "query=alb&albumCount=5").value("searchResult3").toObject();
    QCOMPARE(names(result.value("album").toArray()), QStringList{"Album One"});
    result = rest("search3", "query=%22%22&songCount=100&albumCount=100&artistCount=100")
                 .value("searchResult3")
                 .toObject();
    QCOMPARE(result.value("song").toArray().size(), 6);
    QCOMPARE(result.value("album").toArray().size(), 3);
    QCOMPARE(result.value("artist").toArray().size(), 3);
    result = rest("search3", "query=&songCount=2&songOffset=5").value("searchResult3").toObject();
    QCOMPARE(result.value("song").toArray().size(), 1);

    const QJsonArray randomSongs
        = rest("getRandomSongs", "size=4").value("randomSongs").toObject().value("song").toArray();
    QCOMPARE(randomSongs.size(), 4);
    QStringList ids = names(randomSongs, "id");
    ids.removeDuplicates();
    QCOMPARE(ids.size(), 4);
    QCOMPARE(rest("getGenres").value("genres").toObject().value("genre").toArray().size(), 0);
    QVERIFY(rest("getGenres").value("genres").toObject().value("genre").isArray());
    QVERIFY(rest("getPlaylists").value("playlists").toObject().value("playlist").isArray());
    const QJsonObject user = rest("getUser", "username=tester").value("user").toObject();
    QCOMPARE(user.value("username").toString(), "tester");
    QVERIFY(user.value("streamRole").toBool());
    QCOMPARE(user.value("folder").toArray(), (QJsonArray{1, 2}));
    QVERIFY(rest("getLicense").value("license").toObject().value("valid").toBool());
    const QJsonArray extensions
        = rest("getOpenSubsonicExtensions").value("openSubsonicExtensions").toArray();
    QCOMPARE(byName(extensions, "formPost").value("versions").toArray(), QJsonArray{1});
}

void TestCatalogService::subsonicWebTracksRelayed()
{
    HttpTestServer web(nullptr, QHostAddress("127.0.0.7"));
    QVERIFY(web.port() != 0);
    const QByteArray relayed = taggedMp3("Relayword Tune", "Web Artist", 2);
    QVERIFY(relayed.size() > 1000);
    web.setReply("/tunes/", htmlReply(listing({"relayed.mp3", "failing.mp3"})));
    web.setReply("/tunes/relayed.mp3", mp3Reply(relayed));
    web.setReply("/tunes/failing.mp3", mp3Reply(taggedMp3("Failword Tune", "Web Artist")));
    QVERIFY(startSubsonic(
        {"--crawl", web.urlText("/tunes/"), "--crawl-allow-private", "--crawl-delay", "0"}));
    const auto songOf = [this](const QByteArray &word) {
        return rest("search3", "query=" + word)
            .value("searchResult3")
            .toObject()
            .value("song")
            .toArray()
            .at(0)
            .toObject();
    };
    QTRY_VERIFY_WITH_TIMEOUT(!songOf("relayword").isEmpty() && !songOf("failword").isEmpty(),
                             20000);
    const QJsonObject song = songOf("relayword");
    QCOMPARE(song.value("musicFolderId").toInt(), 2);
    QCOMPARE(song.value("album").toString(), "Unknown Album");
    QCOMPARE(song.value("artist").toString(), "Web Artist");

    // The client asks the catalogue only; the catalogue fetches from the host.
    const QByteArray login
        = "?u=tester&p=secret&v=1.16.1&c=t&id=" + song.value("id").toString().toUtf8();
    const int before = countRequests(web, "GET", "/tunes/relayed.mp3");
    HttpReply streamed = getServing("/rest/stream" + login);
    QCOMPARE(streamed.status, 200);
    QCOMPARE(streamed.headers.value("content-type"), "audio/mpeg");
    QVERIFY(streamed.body == relayed);
    QCOMPARE(countRequests(web, "GET", "/tunes/relayed.mp3"), before + 1);
    streamed = getServing("/rest/stream" + login, "Range: bytes=100-199\r\n");
    QCOMPARE(streamed.status, 206);
    QCOMPARE(streamed.body, relayed.mid(100, 100));
    // The web folder lists its albums.
    QCOMPARE(names(rest("getAlbumList2", "type=alphabeticalByName&musicFolderId=2")
                       .value("albumList2")
                       .toObject()
                       .value("album")
                       .toArray()),
             QStringList{"Unknown Album"});

    // A host that fails gives an error the client can show, at once.
    web.setReply("/tunes/failing.mp3", statusReply(500));
    QElapsedTimer timer;
    timer.start();
    const HttpReply failed = getServing("/rest/stream?u=tester&p=secret&v=1.16.1&c=t&f=json&id="
                                        + songOf("failword").value("id").toString().toUtf8());
    QVERIFY(timer.elapsed() < 5000);
    QCOMPARE(failed.status, 502);
    const QJsonObject error
        = QJsonDocument::fromJson(failed.body).object().value("subsonic-response").toObject();
    QCOMPARE(error.value("status").toString(), "failed");
    QVERIFY(error.value("error").toObject().value("message").toString().contains("500"));
    stopService();

    // Without leave to reach private addresses the relay refuses the host as the crawler would.
    QVERIFY(startSubsonic());
    const HttpReply refused = getServing("/rest/stream?u=tester&p=secret&v=1.16.1&c=t&f=json&id="
                                         + song.value("id").toString().toUtf8());
    QCOMPARE(refused.status, 502);
    QCOMPARE(countRequests(web, "GET", "/tunes/relayed.mp3"), before + 2);
}

void TestCatalogService::subsonicClientLibrary()
{
    const QString node = QStandardPaths::findExecutable("node");
    const QString npm = QStandardPaths::findExecutable("npm");
    if (node.isEmpty() || npm.isEmpty())
        QSKIP("node and npm are not installed (the Debian packages nodejs and npm)");
    // The client library is installed into the test's own folder in the build tree, once.
    const QString work = LARKSPIN_SUBSONIC_CLIENT_WORK;
    QVERIFY(QDir().mkpath(work));
    for (const char *name : {"package.json", "client.mjs"}) {
        QFile::remove(work + "/" + name);
        QVERIFY(QFile::copy(QString(LARKSPIN_SUBSONIC_CLIENT_DIR) + "/" + name, work + "/" + name));
    }
    if (!QFile::exists(work + "/node_modules/subsonic-api/package.json")) {
        QProcess install;
        install.setWorkingDirectory(work);
        install.setProcessChannelMode(QProcess::MergedChannels);
        install.start(npm, {"install", "--no-audit", "--no-fund", "--loglevel=error"});
        QVERIFY(install.waitForFinished(120000));
        QVERIFY2(install.exitCode() == 0, install.readAll().constData());
    }

    if (m_database != "subsonic.sqlite" || m_service.state() != QProcess::Running)
        QVERIFY(startSubsonic());
    QProcess client;
    client.setWorkingDirectory(work);
    client.start(node, {"client.mjs", QStringLiteral("http://127.0.0.1:%1").arg(m_port), "tester",
                        "secret", "firstword"});
    QVERIFY(client.waitForFinished(60000));
    const QByteArray errors = client.readAllStandardError();
    QVERIFY2(client.exitCode() == 0, errors.constData());
    const QJsonObject seen = QJsonDocument::fromJson(client.readAllStandardOutput()).object();
    QCOMPARE(seen.value("ping").toString(), "ok");
    QCOMPARE(seen.value("postPing").toString(), "ok");
    QCOMPARE(seen.value("wrongPassword").toInt(), 40);
    QVERIFY(seen.value("xmlPing").toBool());
    QVERIFY(seen.value("extensions").toArray().contains("formPost"));
    QCOMPARE(seen.value("searchTitles").toArray(), QJsonArray{"Firstword Song"});
    QCOMPARE(seen.value("artistName").toString(), "Artist A");
    QCOMPARE(seen.value("artistAlbums").toArray(), QJsonArray{"Album One"});
    QCOMPARE(seen.value("albumName").toString(), "Album One");
    QVERIFY(seen.value("albumSongs").toArray().contains("Firstword Song"));
    QFile a1(m_albums + "/a1.mp3");
    QVERIFY(a1.open(QIODevice::ReadOnly));
    const QByteArray bytes = a1.readAll();
    QCOMPARE(seen.value("streamBytes").toInt(), bytes.size());
    QCOMPARE(
        seen.value("streamSha256").toString(),
        QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex()));
    QCOMPARE(seen.value("rangeStatus").toInt(), 206);
    QCOMPARE(seen.value("rangeHex").toString(), QString::fromLatin1(bytes.mid(10, 10).toHex()));
    stopService();
}

QTEST_GUILESS_MAIN(TestCatalogService)
#include "tst_catalogservice.moc"
