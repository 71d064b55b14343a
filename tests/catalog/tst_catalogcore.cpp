#include "addresspolicy.h"
#include "catalogoptions.h"
#include "catalogsearch.h"
#include "catalogwriter.h"
#include "crawlstore.h"
#include "demolibrary.h"
#include "feedlinks.h"
#include "fulltextreader.h"
#include "fulltextwriter.h"
#include "hostschedule.h"
#include "htmllinks.h"
#include "mediatypes.h"
#include "playlistlinks.h"
#include "remotetrack.h"
#include "robotsrules.h"
#include "searchquery.h"
#include "searchrequest.h"
#include "sharedcounts.h"
#include "sqliteconnection.h"
#include "statuspage.h"
#include "subsonicids.h"
#include "subsonicnode.h"
#include "subsonicparams.h"
#include "texthelpers.h"
#include "workqueue.h"
#include "xspfpage.h"
#include "xspfwriter.h"

#include <taglib/attachedpictureframe.h>
#include <taglib/id3v1tag.h>
#include <taglib/id3v2tag.h>
#include <taglib/mpegfile.h>
#include <taglib/tbytevectorstream.h>

#include <lame/lame.h>

#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QUrl>
#include <QXmlStreamReader>
#include <QtTest>

#include <arpa/inet.h>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>
#include <utility>

using namespace catalog;

namespace {

// A new, empty catalogue in a temporary folder, with its writer and its reader.
struct TestCatalog
{
    QTemporaryDir dir;
    std::string path = dir.filePath("index.sqlite").toStdString();
    CatalogWriter writer;
    CatalogSearch index{path};

    bool open(std::string *error)
    {
        return dir.isValid() && writer.open(path, error) && index.open(error);
    }
};

} // namespace

class TestCatalogCore : public QObject
{
    Q_OBJECT

private slots:
    void valueEscaping_data();
    void valueEscaping();
    void searchRequest_data();
    void searchRequest();
    void queryWordsAreNeverSyntax_data();
    void queryWordsAreNeverSyntax();
    void pageAttributes_data();
    void pageAttributes();
    void slugIsUrlSafe_data();
    void slugIsUrlSafe();
    void demoWordsAndMatching();
    void rankingAndPaging();
    void totalsWhereMatchesCluster();
    void workQueueRefusesWhenFull();
    void sharedCountsKeepTheMostAsked();
    void robotsRules_data();
    void robotsRules();
    void crawlLinks();
    void crawlTracks();
    void statusPageHidesSecrets();
    void subsonicAnswersWellFormed();
    void subsonicParameters_data();
    void subsonicParameters();
    void subsonicIds();

private:
    static QString clientDecode(const std::string &xmlText);
};

// What the client does with a value: "\x" becomes "%", then percent-decoding as UTF-8.
QString TestCatalogCore::clientDecode(const std::string &value)
{
    QByteArray bytes = QByteArray::fromStdString(value);
    bytes.replace("\\x", "%");
    return QUrl::fromPercentEncoding(bytes);
}

void TestCatalogCore::valueEscaping_data()
{
    QTest::addColumn<QByteArray>("original");
    QTest::addColumn<QString>("expected");
    const auto same = [](const char *name, const QByteArray &text) {
        QTest::newRow(name) << text << QString::fromUtf8(text);
    };
    same("percent", "100% Pure");
    same("percent escape lookalike", "a%41b%zz%");
    same("backslash x", "Back\\x41slash");
    same("trailing backslash", "ends in \\");
    same("slash and colon", "AC/DC: Live");
    same("quotes", "\"Quoted\" 'single'");
    same("xml specials", "<a> & </b>");
    same("non-ascii", "Zoë Ørsted – Москва 東京 🎵");
    same("control characters", "tab\there\nline");
    same("plain", "Some Artist - Hello World (1999) [Live]!");
    same("blank", "   ");
    same("unicode spaces", "\xc2\xa0\xe3\x80\x80");
    QTest::newRow("invalid utf-8")
        << QByteArray("bad \xff\xfe end") << QString::fromUtf8("bad \xef\xbf\xbd\xef\xbf\xbd end");
}

void TestCatalogCore::valueEscaping()
{
    QFETCH(QByteArray, original);
    QFETCH(QString, expected);
    const std::string escaped = TextHelpers::escapeValue(original.toStdString());
    QVERIFY(TextHelpers::isValidUtf8(escaped));
    for (const char c : escaped)
        QVERIFY2(static_cast<unsigned char>(c) >= 0x20 && c != '\\', escaped.c_str());
    QCOMPARE(clientDecode(escaped), expected);
    if (TextHelpers::escapesNothing(original.toStdString()))
        QCOMPARE(QByteArray::fromStdString(TextHelpers::escapeXml(escaped)), original);

    // The same value on a page, read back as the client reads pages.
    SearchPage page;
    page.total = 1;
    TrackRecord track;
    track.id = 1;
    track.title = track.creator = original.toStdString();
    page.tracks.push_back(track);
    const XspfPage read = XspfPage::parse(
        QByteArray::fromStdString(XspfWriter::write(page, 0, 50, "http://h:1")), 50);
    QCOMPARE(read.count(), 1);
    QCOMPARE(read.tracks().first().title, expected);
    QCOMPARE(read.tracks().first().creator, expected);
}

void TestCatalogCore::searchRequest_data()
{
    QTest::addColumn<QByteArray>("path");
    QTest::addColumn<int>("outcome");
    QTest::addColumn<QByteArray>("query");
    QTest::addColumn<qint64>("start");
    QTest::addColumn<int>("count");

    const QByteArray id = "0123456789abcdefghijklmnopqrstuvwxyz0123";
    const QByteArray base = "/api/v0.2/" + id + "/music/search/";
    const int valid = int(SearchRequest::Outcome::Valid);
    const int invalid = int(SearchRequest::Outcome::Invalid);
    const int other = int(SearchRequest::Outcome::NotSearch);
    QTest::newRow("plain") << base + "love/0/50" << valid << QByteArray("love") << qint64(0) << 50;
    QTest::newRow("encoded utf-8 and slash") << base + "Z%C3%BCrich%2FAC%20DC/100/20" << valid
                                             << QByteArray("Zürich/AC DC") << qint64(100) << 20;
    QTest::newRow("plus stays plus")
        << base + "a+b/0/1" << valid << QByteArray("a+b") << qint64(0) << 1;
    QTest::newRow("count over 50")
        << base + "x/0/51" << valid << QByteArray("x") << qint64(0) << 50;
    QTest::newRow("huge count") << base + "x/0/000999999999999999999" << valid << QByteArray("x")
                                << qint64(0) << 50;
    QTest::newRow("empty query") << base + "/0/50" << valid << QByteArray() << qint64(0) << 50;
    QTest::newRow("1000 bytes") << base + QByteArray(1000, 'a') + "/0/50" << valid
                                << QByteArray(1000, 'a') << qint64(0) << 50;
    QTest::newRow("1001 bytes") << base + QByteArray(1001, 'a') + "/0/50" << invalid << QByteArray()
                                << qint64(0) << 0;
    QTest::newRow("1001 bytes encoded")
        << base + QByteArray(1001, 'a').toPercentEncoding("", "a") + "/0/50" << invalid
        << QByteArray() << qint64(0) << 0;
    QTest::newRow("short id") << "/api/v0.2/" + id.left(39) + "/music/search/x/0/50" << invalid
                              << QByteArray() << qint64(0) << 0;
    QTest::newRow("upper-case id") << "/api/v0.2/" + id.toUpper() + "/music/search/x/0/50"
                                   << invalid << QByteArray() << qint64(0) << 0;
    QTest::newRow("broken escape")
        << base + "a%4/0/50" << invalid << QByteArray() << qint64(0) << 0;
    QTest::newRow("escape at end") << base + "a%/0/50" << invalid << QByteArray() << qint64(0) << 0;
    QTest::newRow("non-hex escape")
        << base + "%zz/0/50" << invalid << QByteArray() << qint64(0) << 0;
    QTest::newRow("invalid utf-8")
        << base + "%FF/0/50" << invalid << QByteArray() << qint64(0) << 0;
    QTest::newRow("overlong utf-8")
        << base + "%C0%AF/0/50" << invalid << QByteArray() << qint64(0) << 0;
    QTest::newRow("surrogate") << base + "%ED%A0%80/0/50" << invalid << QByteArray() << qint64(0)
                               << 0;
    QTest::newRow("truncated utf-8")
        << base + "%C3/0/50" << invalid << QByteArray() << qint64(0) << 0;
    QTest::newRow("start not a number")
        << base + "x/abc/50" << invalid << QByteArray() << qint64(0) << 0;
    QTest::newRow("negative start")
        << base + "x/-1/50" << invalid << QByteArray() << qint64(0) << 0;
    QTest::newRow("start too large")
        << base + "x/10000000000/50" << invalid << QByteArray() << qint64(0) << 0;
    QTest::newRow("count zero") << base + "x/0/0" << invalid << QByteArray() << qint64(0) << 0;
    QTest::newRow("count not a number")
        << base + "x/0/5x" << invalid << QByteArray() << qint64(0) << 0;
    QTest::newRow("missing count") << base + "x/0" << other << QByteArray() << qint64(0) << 0;
    QTest::newRow("extra segment")
        << base + "x/0/50/more" << other << QByteArray() << qint64(0) << 0;
    QTest::newRow("other api") << "/api/v0.2/" + id + "/video/search/x/0/50" << other
                               << QByteArray() << qint64(0) << 0;
}

void TestCatalogCore::searchRequest()
{
    QFETCH(QByteArray, path);
    QFETCH(int, outcome);
    const SearchRequest request = SearchRequest::parse(path.toStdString());
    QCOMPARE(int(request.outcome()), outcome);
    if (outcome == int(SearchRequest::Outcome::Invalid))
        QVERIFY(!request.error().empty());
    if (outcome != int(SearchRequest::Outcome::Valid))
        return;
    QFETCH(QByteArray, query);
    QFETCH(qint64, start);
    QFETCH(int, count);
    QCOMPARE(QByteArray::fromStdString(request.query()), query);
    QCOMPARE(request.start(), start);
    QCOMPARE(request.count(), count);
}

void TestCatalogCore::queryWordsAreNeverSyntax_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QStringList>("words");
    QTest::newRow("blanks") << "  love   night " << QStringList{"love", "night"};
    QTest::newRow("operators") << "love AND night OR NOT x NEAR(a b)"
                               << QStringList{"love", "and",  "night", "or", "not",
                                              "x",    "near", "a",     "b"};
    QTest::newRow("quotes and stars")
        << "\"love* -night\" ^col:x +y" << QStringList{"love", "night", "col", "x", "y"};
    QTest::newRow("apostrophe") << "Who's there" << QStringList{"who", "s", "there"};
    QTest::newRow("case and accents") << "Zürich «São» PAULO Ørsted Łódź"
                                      << QStringList{"zurich", "sao", "paulo", "ørsted", "łodz"};
    QTest::newRow("underscore and dots") << "my_song.v2" << QStringList{"my", "song", "v2"};
    QTest::newRow("only punctuation") << "*-()\"" << QStringList{};
}

void TestCatalogCore::queryWordsAreNeverSyntax()
{
    QFETCH(QString, text);
    QFETCH(QStringList, words);
    const SearchQuery query(text.toStdString());
    QStringList got;
    for (const auto &word : query.words())
        got << QString::fromStdString(word);
    QCOMPARE(got, words);
    for (const auto &word : query.words())
        QVERIFY(word.find('"') == std::string::npos);
}

void TestCatalogCore::pageAttributes_data()
{
    QTest::addColumn<int>("total");
    QTest::addColumn<int>("start");
    QTest::addColumn<int>("onPage");
    QTest::addColumn<QString>("attributes");
    QTest::newRow("first of three")
        << 120 << 0 << 50 << "total=\"120\" start=\"0\" end=\"49\" next=\"50\" prev=\"0\"";
    QTest::newRow("middle") << 120 << 50 << 50
                            << "total=\"120\" start=\"50\" end=\"99\" next=\"100\" prev=\"0\"";
    QTest::newRow("last") << 120 << 100 << 20
                          << "total=\"120\" start=\"100\" end=\"119\" next=\"0\" prev=\"50\"";
    QTest::newRow("exact end") << 100 << 50 << 50
                               << "total=\"100\" start=\"50\" end=\"99\" next=\"0\" prev=\"0\"";
    QTest::newRow("past the end") << 10 << 50 << 0
                                  << "total=\"10\" start=\"50\" end=\"49\" next=\"0\" prev=\"0\"";
    QTest::newRow("no match") << 0 << 0 << 0
                              << "total=\"0\" start=\"0\" end=\"-1\" next=\"0\" prev=\"0\"";
}

void TestCatalogCore::pageAttributes()
{
    QFETCH(int, total);
    QFETCH(int, start);
    QFETCH(int, onPage);
    QFETCH(QString, attributes);
    SearchPage page;
    page.total = total;
    for (int i = 0; i < onPage; ++i) {
        TrackRecord track;
        track.id = i + 1;
        track.title = "t";
        page.tracks.push_back(track);
    }
    const QString xml = QString::fromStdString(XspfWriter::write(page, start, 50, "http://h:1"));
    QVERIFY2(xml.contains(attributes), qPrintable(xml));
    QCOMPARE(xml.count(QStringLiteral("<track>")), onPage);
}

void TestCatalogCore::slugIsUrlSafe_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("slug");
    QTest::newRow("plain") << "Some Artist - Hello World"
                           << "some-artist-hello-world";
    QTest::newRow("latin letters") << "Zoë Ørsted Łódź"
                                   << "zoe-orsted-lodz";
    QTest::newRow("other scripts") << "Москва"
                                   << "track";
    QTest::newRow("specials") << "../../etc/passwd?%00"
                              << "etc-passwd-00";
}

void TestCatalogCore::slugIsUrlSafe()
{
    QFETCH(QString, text);
    QFETCH(QString, slug);
    QCOMPARE(QString::fromStdString(TextHelpers::slug(text.toStdString())), slug);
}

void TestCatalogCore::demoWordsAndMatching()
{
    TestCatalog catalog;
    std::string error;
    QVERIFY2(catalog.open(&error), error.c_str());
    CatalogWriter &writer = catalog.writer;
    CatalogSearch &index = catalog.index;

    // The demo library's tags, indexed without making its audio.
    const auto demo = DemoLibrary::tracks();
    QVERIFY(demo.size() >= 300);
    // No two tracks share creator and title: their downloads would clash.
    std::set<std::pair<std::string, std::string>> names;
    for (const auto &entry : demo)
        names.emplace(entry.creator, entry.title);
    QCOMPARE(names.size(), demo.size());
    QVERIFY(writer.begin());
    int64_t n = 0;
    for (const auto &entry : demo) {
        TrackRecord track;
        track.path = "/demo/" + entry.fileName;
        track.fileName = entry.fileName.substr(0, entry.fileName.size() - 4);
        track.title = entry.title;
        track.creator = entry.creator;
        track.album = entry.album;
        track.durationMs = entry.seconds * 1000;
        QVERIFY(writer.put(track) > 0);
        ++n;
    }
    QVERIFY(writer.commit());
    index.changed();

    const auto total = [&index](const char *text) {
        return index.search(SearchQuery(text), 0, 50).total;
    };
    QVERIFY(total("love") > 250);
    QVERIFY(total("night") > 50 && total("night") <= 100);
    QCOMPARE(total("quetzal"), int64_t(1));
    // Letter case and diacritics are ignored; words match at their start only.
    QCOMPARE(total("ZURICH"), total("zürich"));
    QVERIFY(total("zur") > 0);
    QCOMPARE(total("urich"), int64_t(0));
    QVERIFY(total("elodie") > 0);
    // Every word must match; operators typed by the user are plain words.
    QVERIFY(total("love night") < total("night"));
    QCOMPARE(total("love -night"), total("love night"));
    QCOMPARE(total("love AND"), int64_t(0));
    QCOMPARE(total("NEAR(love night)"), int64_t(0));
    QCOMPARE(total("\"love"), total("love"));
    QCOMPARE(total("*"), int64_t(0));

    // Pages of a ranking join up without gaps or repeats, the same on every call.
    std::vector<int64_t> ids;
    for (int start = 0; start < total("love"); start += 50) {
        const auto page = index.search(SearchQuery("love"), start, 50);
        for (const auto &track : page.tracks)
            ids.push_back(track.id);
    }
    QCOMPARE(int64_t(ids.size()), total("love"));
    std::vector<int64_t> sorted = ids;
    std::sort(sorted.begin(), sorted.end());
    QVERIFY(std::adjacent_find(sorted.begin(), sorted.end()) == sorted.end());
    index.changed();
    const auto again = index.search(SearchQuery("love"), 100, 50);
    for (size_t i = 0; i < again.tracks.size(); ++i)
        QCOMPARE(again.tracks[i].id, ids[100 + i]);

    // A removed track leaves the results at once.
    const auto quetzal = index.search(SearchQuery("quetzal"), 0, 1);
    QVERIFY(writer.begin());
    QVERIFY(writer.remove(quetzal.tracks.at(0).id));
    QVERIFY(writer.commit());
    index.changed();
    QCOMPARE(total("quetzal"), int64_t(0));

    // A rescan commits before the cached rankings are dropped: a page read in between still
    // holds as many tracks as its total promises.
    const auto before = index.search(SearchQuery("love"), 0, 50);
    QCOMPARE(before.tracks.size(), size_t(50));
    QVERIFY(writer.begin());
    for (size_t i = 0; i < 50; i += 2)
        QVERIFY(writer.remove(before.tracks[i].id));
    QVERIFY(writer.commit());
    for (const int64_t start : {int64_t(0), before.total - 30}) {
        const auto page = index.search(SearchQuery("love"), start, 50);
        QCOMPARE(int64_t(page.tracks.size()), std::min<int64_t>(50, page.total - start));
        QCOMPARE(page.total, before.total - 25);
    }
}

void TestCatalogCore::rankingAndPaging()
{
    TestCatalog catalog;
    std::string error;
    QVERIFY2(catalog.open(&error), error.c_str());
    CatalogWriter &writer = catalog.writer;
    CatalogSearch &index = catalog.index;
    int64_t serial = 0;
    const auto put = [&](const std::string &title, const std::string &creator,
                         const std::string &album, std::string file = {}) {
        TrackRecord track;
        track.path = "/music/" + std::to_string(++serial) + ".mp3";
        track.fileName = file.empty() ? "f" + std::to_string(serial) : file;
        track.title = title;
        track.creator = creator;
        track.album = album;
        return writer.put(track);
    };
    const auto ids = [&index](const char *text, int64_t start = 0, int count = 50) {
        std::vector<int64_t> found;
        for (const auto &track : index.search(SearchQuery(text), start, count).tracks)
            found.push_back(track.id);
        return found;
    };
    const auto total = [&index](const char *text) {
        return index.search(SearchQuery(text), 0, 50).total;
    };
    // count tracks titled "<title> <n>", committed together.
    const auto commitTracks = [&](int count, const std::string &title, const std::string &creator) {
        QVERIFY(writer.begin());
        for (int i = 0; i < count; ++i)
            put(title + " " + std::to_string(i), creator, "");
        QVERIFY(writer.commit());
        index.changed();
    };

    QVERIFY(writer.begin());
    // The same word in title, creator, album and file name, in otherwise alike tracks.
    const int64_t inAlbum = put("Lights Zed", "Yak", "Harbor Set");
    const int64_t inTitle = put("Harbor Lights", "Zed Yak", "");
    const int64_t inCreator = put("Lights Zed", "Harbor Yak", "");
    const int64_t inFile = put("Lights Zed", "Yak", "", "harbor");
    const int64_t longer = put("Riverside Walk", "Q", "");
    const int64_t exact = put("River Walk", "Q", "");
    const int64_t accents = put("Zoë ÅNGSTRÖM", "Łódź Ørsted", "");
    // A common word beside a rarer one, in each field, in the reverse of the order they rank.
    const int64_t fileBand = put("Kestrel", "X", "", "band");
    const int64_t albumBand = put("Kestrel", "X", "Band");
    const int64_t titleBand = put("Kestrel Band", "X", "");
    const int64_t creatorBand = put("Kestrel", "Band", "");
    for (int i = 0; i < 40; ++i)
        put("Kestrel " + std::to_string(i), "X", "");
    // The same word in tracks of three lengths, longest first: one too long for the lengths
    // kept in memory, one longer than the average.
    std::string words;
    for (int i = 0; i < 16400; ++i)
        words += " w" + std::to_string(i);
    const int64_t hugePlover = put("Plover" + words, "Band", "");
    words.resize(words.find(" w40 "));
    const int64_t longPlover = put("Plover" + words, "Band", "");
    const int64_t shortPlover = put("Plover", "Band", "");
    // A last word's completions less common together, kept as one list: a track with two of
    // them weighs as the best, here the rarer one, in its title.
    const int64_t ganderAlbumFile = put("Zed", "Wader", "Gander", "gander");
    for (int i = 0; i < 20; ++i)
        put("Filler " + std::to_string(i), "Wader", "", "gander");
    const int64_t ganetTitle = put("Ganet", "Wader", "Gander");
    for (int i = 0; i < 9000; ++i)
        put("Massword " + std::to_string(i), "Common Band", "");
    for (int i = 0; i < 3000; ++i)
        put("Massword Other " + std::to_string(i), "Band", "");
    QVERIFY(writer.commit());
    index.changed();

    // Title and creator weigh alike and ties go by id; then album, then file name.
    QCOMPARE(ids("harbor"), std::vector<int64_t>({inTitle, inCreator, inAlbum, inFile}));
    // The same where the common word is read from its counts in memory.
    QCOMPARE(ids("kestrel band"),
             std::vector<int64_t>({titleBand, creatorBand, albumBand, fileBand}));
    // Longer tracks rank lower, the common word in them too.
    QCOMPARE(ids("plover"), std::vector<int64_t>({shortPlover, longPlover, hugePlover}));
    QCOMPARE(ids("plover band"), std::vector<int64_t>({shortPlover, longPlover, hugePlover}));
    // The last word may be the start of a word, and the whole word ranks first; other
    // words must be whole.
    QCOMPARE(ids("riv"), std::vector<int64_t>({longer, exact}));
    QCOMPARE(ids("river"), std::vector<int64_t>({exact, longer}));
    QCOMPARE(ids("walk riv"), std::vector<int64_t>({longer, exact}));
    QCOMPARE(total("riv walk"), int64_t(0));
    QCOMPARE(ids("wader gan", 0, 2), std::vector<int64_t>({ganetTitle, ganderAlbumFile}));
    QCOMPARE(total("lights harb"), int64_t(4));
    // Letter case and accents are ignored; letters with no accent-free form stay.
    for (const char *text : {"zoe angstrom", "ZOË Ångström", "ZOE angstr", "łodz ØRSTED"})
        QCOMPARE(ids(text), std::vector<int64_t>({accents}));
    QCOMPARE(total("lodz orsted"), int64_t(0));

    // Totals are exact up to 10,000 matches; beyond, an estimate that the pages agree with.
    QCOMPARE(total("massword common"), int64_t(9000));
    QCOMPARE(total("massword comm"), int64_t(9000));
    const int64_t many = total("massword");
    QVERIFY2(many >= 11400 && many <= 12600, std::to_string(many).c_str());
    for (const int64_t start : {int64_t(0), many - 30, many - 1, many}) {
        const auto page = index.search(SearchQuery("massword"), start, 50);
        QCOMPARE(int64_t(page.tracks.size()),
                 std::max<int64_t>(0, std::min<int64_t>(50, page.total - start)));
    }

    // Pages read while other tracks are written join up without repeats or gaps.
    std::vector<int64_t> paged, unrelated;
    for (int64_t start = 0; start < 9000; start += 50) {
        const auto page = ids("massword common", start);
        paged.insert(paged.end(), page.begin(), page.end());
        QVERIFY(writer.begin());
        for (int i = 0; i < 3; ++i)
            unrelated.push_back(put("Unrelated " + std::to_string(start), "Someone", ""));
        QVERIFY(writer.remove(unrelated[size_t(start / 50)]));
        QVERIFY(writer.commit());
    }
    QCOMPARE(paged.size(), size_t(9000));
    std::sort(paged.begin(), paged.end());
    QVERIFY(std::adjacent_find(paged.begin(), paged.end()) == paged.end());

    // A total counted once serves the later pages, and never outlives a commit.
    QCOMPARE(index.search(SearchQuery("massword common"), 100, 50).total, int64_t(9000));
    commitTracks(5, "Massword late", "Common Band");
    for (const int64_t start : {int64_t(0), int64_t(100), int64_t(8990)})
        QCOMPARE(index.search(SearchQuery("massword common"), start, 50).total, int64_t(9005));

    // Counted along the rarer whole word, the last word's expansions asked in turn.
    commitTracks(300, "Solo", "Common Band");
    QCOMPARE(total("common massw"), int64_t(9005));
    QCOMPARE(total("common massword"), int64_t(9005));
    // A word most tracks have is counted from its counts in memory, read again at every
    // revision.
    commitTracks(10, "Massword fresh", "Common Band");
    QCOMPARE(total("common massw"), int64_t(9015));

    // A commit that doubles the index has a compacted copy take its place while readers
    // hold it open: they find the new tracks and keep the old.
    commitTracks(13000, "Compactword", "Band");
    QCOMPARE(total("compactword"), int64_t(13000));
    QCOMPARE(ids("harbor"), std::vector<int64_t>({inTitle, inCreator, inAlbum, inFile}));
}

void TestCatalogCore::totalsWhereMatchesCluster()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const auto put = [](FullTextWriter &writer, int64_t id, const std::string &title) {
        TrackRecord track;
        track.id = id;
        track.title = title;
        writer.put(track);
    };
    // The total of a search beyond the exact bound, the page at its end, and that it is
    // never more than can exist and within 5 % of the true count.
    const auto checkTotal = [](const std::string &path, const char *text, int64_t exact) {
        FullTextReader reader(path);
        const int64_t total = reader.search(SearchQuery(text), 0, 50).total;
        const std::string message = std::string(text) + ": " + std::to_string(total);
        QVERIFY2(total <= exact && total >= exact * 95 / 100, message.c_str());
        QCOMPARE(reader.search(SearchQuery(text), total - 1, 1).ids.size(), size_t(1));
    };
    bool fresh = false;
    std::string error;

    // An album's or an artist's tracks are indexed together: the matches all lie at the
    // start of the ids, and no more tracks match than have the rarer word.
    const std::string clustered = dir.filePath("clustered").toStdString();
    {
        FullTextWriter writer;
        QVERIFY2(writer.open(clustered, &fresh, &error), error.c_str());
        QVERIFY(writer.begin());
        for (int64_t id = 1; id <= 12000; ++id)
            put(writer, id, "Clusterword Commonword");
        // Not every track has the common word, or the matcher's bounds alone would tell; the
        // others are longer, so that the ranking stops at its page rather than count.
        for (int64_t id = 12001; id <= 50000; ++id)
            put(writer, id, id % 2 ? "Filler Padding Extra" : "Commonword Filler Padding");
        QVERIFY(writer.finish());
    }
    checkTotal(clustered, "clusterword commonword", 12000);
    checkTotal(clustered, "commonword clusterword", 12000);
    checkTotal(clustered, "clusterword comm", 12000);
    checkTotal(clustered, "commonword clust", 12000);

    // Removed tracks leave the highest id where it was.
    const std::string removed = dir.filePath("removed").toStdString();
    {
        FullTextWriter writer;
        QVERIFY2(writer.open(removed, &fresh, &error), error.c_str());
        QVERIFY(writer.begin());
        for (int64_t id = 1; id <= 90000; ++id)
            put(writer, id,
                id % 3 == 0   ? "Halfword Commonword"
                : id % 3 == 1 ? "Filler Padding Extra"
                              : "Commonword Filler Padding");
        QVERIFY(writer.finish());
        QVERIFY(writer.begin());
        for (int64_t id = 45001; id <= 90000; ++id)
            writer.remove(id);
        QVERIFY(writer.finish());
    }
    checkTotal(removed, "halfword commonword", 15000);
    checkTotal(removed, "commonword half", 15000);

    // Past the first matches the share that match changes: the first 20,000 tracks with the
    // rarer word all have the other, the later ones a block of 100 in two.
    const std::string sampled = dir.filePath("sampled").toStdString();
    {
        FullTextWriter writer;
        QVERIFY2(writer.open(sampled, &fresh, &error), error.c_str());
        QVERIFY(writer.begin());
        for (int64_t id = 1; id <= 50000; ++id) {
            const bool other = id <= 20000 || id > 36000 || id / 100 % 2 == 0;
            put(writer, id,
                id > 36000 ? "Otherword Filler Padding"
                : other    ? "Sampleword Otherword"
                           : "Sampleword Filler Padding");
        }
        QVERIFY(writer.finish());
    }
    FullTextReader reader(sampled);
    const int64_t total = reader.search(SearchQuery("sampleword otherword"), 0, 50).total;
    QVERIFY2(total >= 28000 * 95 / 100 && total <= 28000 * 105 / 100,
             std::to_string(total).c_str());
}

void TestCatalogCore::workQueueRefusesWhenFull()
{
    std::mutex mutex;
    std::condition_variable wake;
    bool release = false;
    std::vector<std::string> events;
    const auto record = [&](const std::string &event) {
        std::lock_guard<std::mutex> lock(mutex);
        events.push_back(event);
        wake.notify_all();
    };
    const auto eventCount = [&] {
        std::lock_guard<std::mutex> lock(mutex);
        return events.size();
    };
    {
        // One job runs and one waits: a third finds the queue full.
        WorkQueue queue(1, 1);
        QVERIFY(queue.submit([&](bool run) {
            record(run ? "first ran" : "first dropped");
            std::unique_lock<std::mutex> lock(mutex);
            wake.wait(lock, [&] { return release; });
        }));
        QTRY_COMPARE(eventCount(), size_t(1));
        QVERIFY(queue.submit([&](bool run) { record(run ? "second ran" : "second dropped"); }));
        QVERIFY(!queue.submit([&](bool) { record("third called"); }));
        {
            std::lock_guard<std::mutex> lock(mutex);
            release = true;
            wake.notify_all();
        }
        QTRY_COMPARE(eventCount(), size_t(2));
    }
    QCOMPARE(events, std::vector<std::string>({"first ran", "second ran"}));

    // Jobs still waiting at stop() are called to answer; nothing is taken after it.
    events.clear();
    WorkQueue idle(0, 2);
    QVERIFY(idle.submit([&](bool run) { record(run ? "a ran" : "a dropped"); }));
    QVERIFY(idle.submit([&](bool run) { record(run ? "b ran" : "b dropped"); }));
    QVERIFY(!idle.submit([&](bool) { record("c called"); }));
    idle.stop();
    QVERIFY(!idle.submit([&](bool) { record("after stop"); }));
    QCOMPARE(events, std::vector<std::string>({"a dropped", "b dropped"}));
}

void TestCatalogCore::sharedCountsKeepTheMostAsked()
{
    const auto entry = [](size_t bytes) {
        SharedCounts::Entry made;
        made.counts.resize(bytes);
        return made;
    };
    const auto kept = [](SharedCounts &counts, const char *key) {
        return counts.find(key, "index", 2) != nullptr;
    };
    // Room for three: past it, the least recently asked for goes, not the first kept.
    SharedCounts counts(300);
    for (const char *key : {"a", "b", "c"})
        QVERIFY(counts.keep(key, "index", 2, entry(100)));
    QVERIFY(kept(counts, "a"));
    counts.keep("d", "index", 2, entry(100));
    QVERIFY(kept(counts, "a") && !kept(counts, "b") && kept(counts, "c") && kept(counts, "d"));
    // What is asked for again comes back as kept, even when read again meanwhile.
    const SharedCounts::Kept first = counts.find("a", "index", 2);
    QCOMPARE(counts.keep("a", "index", 2, entry(100)), first);
    // One entry over the bound alone is kept all the same, the rest dropped for it.
    counts.keep("big", "index", 2, entry(1000));
    QVERIFY(kept(counts, "big") && !kept(counts, "a") && !kept(counts, "c"));
    // An older revision is not kept; a newer one drops the older's.
    QVERIFY(counts.keep("old", "index", 1, entry(10)));
    QVERIFY(!counts.find("old", "index", 1));
    counts.keep("new", "index", 3, entry(10));
    QVERIFY(counts.find("new", "index", 3) && !kept(counts, "big"));
}

void TestCatalogCore::robotsRules_data()
{
    QTest::addColumn<QByteArray>("robots");
    QTest::addColumn<QByteArray>("path");
    QTest::addColumn<bool>("allowed");
    const QByteArray groups = "# our group and the others\n"
                              "User-agent: other-bot\n"
                              "Disallow: /\n"
                              "\n"
                              "user-agent: LARKSPIN-catalog\n"
                              "user-agent: second-bot\n"
                              "Disallow: /private/\n"
                              "Allow: /private/open/\n"
                              "Disallow: /*.mp3$\n"
                              "Allow: /music/*.mp3$\n"
                              "Disallow: /search?q=\n"
                              "Disallow: /%c3%a9t%C3%A9\n"
                              "Crawl-delay: 2.5\n"
                              "Sitemap: https://example.org/sitemap.xml\n"
                              "Disallow: /later/\n"
                              "User-agent: *\n"
                              "Disallow: /everyone-but-us/\n";
    const auto row = [&](const char *name, const char *path, bool allowed) {
        QTest::newRow(name) << groups << QByteArray(path) << allowed;
    };
    row("no rule", "/index.html", true);
    row("disallowed folder", "/private/file.mp3", false);
    row("longer allow wins", "/private/open/file.html", true);
    row("end anchor", "/a/b/track.mp3", false);
    row("anchor needs the end", "/a/b/track.mp3.html", true);
    row("longer allow with a star", "/music/x/track.mp3", true);
    row("query string", "/search?q=love", false);
    row("other query", "/search?page=2", true);
    row("percent escapes compared in upper case", "/%C3%A9t%c3%a9/x", false);
    row("raw bytes compared percent-encoded", "/\xc3\xa9t\xc3\xa9/x", false);
    row("a sitemap line does not end the group", "/later/x", false);
    row("the star group is not ours", "/everyone-but-us/x", true);
    row("robots.txt itself", "/robots.txt", true);
    QTest::newRow("star group when none is ours")
        << QByteArray("User-agent: *\nDisallow: /a\nUser-agent: other\nDisallow: /b\n")
        << QByteArray("/abc") << false;
    QTest::newRow("other groups do not apply")
        << QByteArray("User-agent: *\nDisallow: /a\nUser-agent: other\nDisallow: /b\n")
        << QByteArray("/b") << true;
    QTest::newRow("equal length: allow wins")
        << QByteArray("User-agent: *\nDisallow: /page\nAllow: /page\n") << QByteArray("/page")
        << true;
    QTest::newRow("empty disallow allows all")
        << QByteArray("User-agent: *\nDisallow:\n") << QByteArray("/x") << true;
    QTest::newRow("rules before any group are ignored")
        << QByteArray("Disallow: /\nUser-agent: *\nAllow: /x\n") << QByteArray("/y") << true;
    QTest::newRow("groups for us are merged")
        << QByteArray("User-agent: larkspin-catalog\nDisallow: /a\n\nUser-agent: "
                      "larkspin-catalog\nDisallow: /b\n")
        << QByteArray("/b/c") << false;
    QTest::newRow("many stars stay fast")
        << QByteArray("User-agent: *\nDisallow: /" + QByteArray(2000, '*') + "x$\n")
        << QByteArray("/" + QByteArray(5000, 'a')) << true;
    // Hostile files: 500 KB of 1 KB wildcard rules, each kept to 512 bytes (cut short, a
    // disallow forbids more); past the thousandth rule, none is kept; a long allow is dropped.
    QByteArray hostile = "User-agent: *\n";
    while (hostile.size() < 500 * 1024)
        hostile += "Disallow: /*" + QByteArray(1000, 'a') + "b\n";
    QTest::newRow("hostile wildcards")
        << hostile << QByteArray("/" + QByteArray(2000, 'a')) << false;
    QTest::newRow("hostile wildcards, near misses")
        << hostile << QByteArray("/" + QByteArray(QByteArray(500, 'a') + "c").repeated(4)) << true;
    QTest::newRow("hostile wildcards, other path")
        << hostile << QByteArray("/" + QByteArray(2000, 'b')) << true;
    QByteArray many = "User-agent: *\n";
    for (int i = 0; i < 1000; ++i)
        many += "Disallow: /d" + QByteArray::number(i) + "\n";
    QTest::newRow("a thousand rules kept") << many + "Disallow: /last\n"
                                           << QByteArray("/last") << true;
    QTest::newRow("the thousandth kept") << many << QByteArray("/d999") << false;
    QTest::newRow("long allow dropped")
        << QByteArray("User-agent: *\nDisallow: /x\nAllow: /x" + QByteArray(600, 'y') + "\n")
        << QByteArray("/x" + QByteArray(600, 'y')) << false;
    QTest::newRow("carriage returns")
        << QByteArray("User-agent: *\r\nDisallow: /cr\r\n") << QByteArray("/cr/x") << false;
}

void TestCatalogCore::robotsRules()
{
    QFETCH(QByteArray, robots);
    QFETCH(QByteArray, path);
    const auto rules = RobotsRules::parse(robots.toStdString(), "larkspin-catalog");
    size_t steps = 0;
    QTEST(rules.allowed(path.toStdString(), &steps), "allowed");
    // Bounded, and each rule matched in steps linear in its length and the path's.
    QVERIFY(rules.rules().size() <= RobotsRules::maxRules);
    size_t bound = 0;
    const size_t pathBytes = RobotsRules::normalise(path.toStdString()).size();
    for (const auto &rule : rules.rules()) {
        QVERIFY(rule.pattern.size() <= RobotsRules::maxRuleBytes);
        bound += 4 * (rule.pattern.size() + pathBytes);
    }
    QVERIFY2(steps <= bound, qPrintable(QStringLiteral("%1 > %2").arg(steps).arg(bound)));
    if (robots.contains("Crawl-delay"))
        QCOMPARE(rules.crawlDelay().value_or(-1), 2.5);
    if (robots.contains("Sitemap"))
        QCOMPARE(rules.sitemaps(), std::vector<std::string>{"https://example.org/sitemap.xml"});
}

void TestCatalogCore::crawlLinks()
{
    // Every text a page gives is kept to a bound, cut between characters, also where one
    // item's long title would be copied into each of its enclosures; and an item gives no
    // more than a few tracks, each of which stores its title again.
    const auto bounded = [](const std::string &text) {
        return text.size() <= TextHelpers::storedTextBytes && TextHelpers::isValidUtf8(text);
    };
    std::string longTitle;
    while (longTitle.size() < 20000)
        longTitle += "\u00e9t\u00e9 ";
    std::string feed
        = "<rss><channel><item><title>" + longTitle + "</title><author>" + longTitle + "</author>";
    for (int i = 0; i < 300; ++i)
        feed += "<enclosure url=\"e" + std::to_string(i) + ".mp3\" type=\"audio/mpeg\"/>";
    feed += "</item></channel></rss>";
    const PageLinks fed = FeedLinks::read(feed, "http://host.example/feed");
    QCOMPARE(fed.tracks.size(), PageLinks::maxItemTracks);
    for (const auto &track : fed.tracks)
        QVERIFY(bounded(track.title) && bounded(track.creator) && track.title.size() > 400);
    const PageLinks linked
        = HtmlLinks::read("<a href=\"x.mp3\">" + longTitle + "</a>", "http://host.example/", {});
    QVERIFY(bounded(linked.tracks.at(0).text));
    const PageLinks listed
        = PlaylistLinks::read("#EXTM3U\n#EXTINF:1," + longTitle + " - " + longTitle + "\nx.mp3\n",
                              "http://host.example/list.m3u");
    QVERIFY(bounded(listed.tracks.at(0).title) && bounded(listed.tracks.at(0).creator));

    // An item that names nobody is the channel's: its author, else its managing editor.
    const PageLinks channel = FeedLinks::read(
        "<rss xmlns:itunes=\"http://www.itunes.com/dtds/podcast-1.0.dtd\"><channel>"
        "<managingEditor>ed@cast.example (Ed)</managingEditor><itunes:author>Cast Host"
        "</itunes:author><item><enclosure url=\"a.mp3\" type=\"audio/mpeg\"/></item>"
        "<item><author>Guest</author><enclosure url=\"b.mp3\" type=\"audio/mpeg\"/></item>"
        "</channel></rss>",
        "http://cast.example/feed");
    QCOMPARE(channel.tracks.at(0).creator, std::string("Cast Host"));
    QCOMPARE(channel.tracks.at(1).creator, std::string("Guest"));
    const PageLinks edited = FeedLinks::read(
        "<rss><channel><managingEditor>Ed</managingEditor><item><enclosure url=\"a.mp3\" "
        "type=\"audio/mpeg\"/></item></channel></rss>",
        "http://cast.example/feed");
    QCOMPARE(edited.tracks.at(0).creator, std::string("Ed"));
    const PageLinks atomFeed = FeedLinks::read(
        "<feed xmlns=\"http://www.w3.org/2005/Atom\"><author><name>Feed Author</name></author>"
        "<entry><link rel=\"enclosure\" type=\"audio/mpeg\" href=\"c.mp3\"/></entry></feed>",
        "http://cast.example/atom");
    QCOMPARE(atomFeed.tracks.at(0).creator, std::string("Feed Author"));

    const auto urls = [](const std::vector<FoundTrack> &tracks) {
        QStringList list;
        for (const auto &track : tracks)
            list << QString::fromStdString(track.url);
        return list;
    };
    const auto pages = [](const PageLinks &links) {
        QStringList list;
        for (const auto &page : links.pages)
            list << QString::fromStdString(page);
        return list;
    };

    // A directory listing: relative links, any letter case, escapes kept, parents and sort
    // links on the same host, links elsewhere only for their tracks.
    const std::string listing
        = "<html><body><h1>Index of /music/</h1><pre>"
          "<a href=\"?C=N;O=D\">Name</a> <a href=\"../\">Parent</a>\n"
          "<a href=\"Track%201.MP3\">Track 1.MP3</a>\n<a href=\"sub/\">sub/</a>\n"
          "<a href=\"https://other.example/x.mp3#t=3\">elsewhere</a>"
          "<a href=\"https://other.example/page.html\">page</a>"
          "<a href=\"javascript:play()\">js</a><a href=\"mailto:a@b\">mail</a>"
          "<a href=\"ftp://h/y.mp3\">ftp</a></pre></body></html>";
    PageLinks links = HtmlLinks::read(listing, "http://host.example/music/", {});
    QCOMPARE(urls(links.tracks), QStringList({"http://host.example/music/Track%201.MP3",
                                              "https://other.example/x.mp3"}));
    QCOMPARE(links.tracks[0].text, std::string("Track 1.MP3"));
    QCOMPARE(pages(links), QStringList({"http://host.example/music/?C=N;O=D",
                                        "http://host.example/", "http://host.example/music/sub/"}));

    // <base href> moves relative links; a Latin-1 page declares itself in a meta element or
    // in the HTTP header.
    const std::string latin1 = "<html><head><meta charset=\"iso-8859-1\">"
                               "<base href=\"/files/\"></head><body>"
                               "<a href=\"caf\xe9.mp3\">Caf\xe9 del Mar</a></body></html>";
    links = HtmlLinks::read(latin1, "http://host.example/blog/post.html", {});
    QCOMPARE(urls(links.tracks), QStringList({"http://host.example/files/caf%c3%a9.mp3"}));
    QCOMPARE(links.tracks[0].text, std::string("Caf\xc3\xa9 del Mar"));
    const std::string undeclared = "<a href=x.mp3>\xc9t\xe9</a>";
    links = HtmlLinks::read(undeclared, "http://host.example/", "ISO-8859-1");
    QCOMPARE(links.tracks.at(0).text, std::string("\xc3\x89t\xc3\xa9"));

    // Feeds: audio enclosures and links to MP3 files, with the item's title and author.
    const std::string rss
        = "<?xml version=\"1.0\"?><rss version=\"2.0\" "
          "xmlns:dc=\"http://purl.org/dc/elements/1.1/\"><channel><title>Show</title>"
          "<item><title> Episode 1 </title><dc:creator>Host Name</dc:creator>"
          "<enclosure url=\"/media/ep1.mp3\" type=\"audio/mpeg\" length=\"1\"/></item>"
          "<item><title>Episode 2</title><author>host@example.org (Host)</author>"
          "<link>https://cdn.example/ep2.MP3?x=1</link></item>"
          "<item><title>Video</title><enclosure url=\"/v.mp4\" type=\"video/mp4\"/></item>"
          "</channel></rss>";
    links = FeedLinks::read(rss, "http://host.example/feed.xml");
    QCOMPARE(urls(links.tracks),
             QStringList({"http://host.example/media/ep1.mp3", "https://cdn.example/ep2.MP3?x=1"}));
    QCOMPARE(links.tracks[0].title, std::string("Episode 1"));
    QCOMPARE(links.tracks[0].creator, std::string("Host Name"));
    QCOMPARE(links.tracks[1].creator, std::string("host@example.org (Host)"));
    const std::string atom
        = "<feed xmlns=\"http://www.w3.org/2005/Atom\"><entry><title>Live set</title>"
          "<author><name>DJ Someone</name></author>"
          "<link rel=\"alternate\" href=\"/post/1\"/>"
          "<link rel=\"enclosure\" type=\"audio/mpeg\" href=\"sets/live.php?id=1\"/>"
          "</entry></feed>";
    links = FeedLinks::read(atom, "https://host.example/atom");
    QCOMPARE(urls(links.tracks), QStringList({"https://host.example/sets/live.php?id=1"}));
    QCOMPARE(links.tracks[0].creator, std::string("DJ Someone"));
    // The host a podcast names (podcast:person, "host" by default) speaks for its items when
    // nothing better names an author: after the item's author, before the managing editor.
    links
        = FeedLinks::read("<rss xmlns:podcast=\"https://podcastindex.org/namespace/1.0\"><channel>"
                          "<managingEditor>ed@cast.example</managingEditor>"
                          "<podcast:person role=\"guest\">Visitor</podcast:person>"
                          "<podcast:person>Show Host</podcast:person>"
                          "<item><enclosure url=\"/1.mp3\" type=\"audio/mpeg\"/></item>"
                          "<item><podcast:person role=\"Host\">Item Host</podcast:person>"
                          "<enclosure url=\"/2.mp3\" type=\"audio/mpeg\"/></item>"
                          "<item><author>Writer</author><podcast:person>Item Host</podcast:person>"
                          "<enclosure url=\"/3.mp3\" type=\"audio/mpeg\"/></item></channel></rss>",
                          "http://host.example/");
    QCOMPARE(links.tracks.size(), size_t(3));
    QCOMPARE(links.tracks[0].creator, std::string("Show Host"));
    QCOMPARE(links.tracks[1].creator, std::string("Item Host"));
    QCOMPARE(links.tracks[2].creator, std::string("Writer"));

    // A crawl list may be an OPML subscription list: every outline's feed, nested ones too.
    {
        QTemporaryDir dir;
        QFile opml(dir.filePath("feeds.opml"));
        QVERIFY(opml.open(QIODevice::WriteOnly));
        opml.write(
            "\xEF\xBB\xBF<?xml version=\"1.0\"?>\n<opml version=\"2.0\"><head/><body>"
            "<outline text=\"Music\"><outline type=\"rss\" xmlUrl=\"https://a.example/feed\"/>"
            "<outline xmlUrl=\"ftp://b.example/feed\"/></outline>"
            "<outline type=\"rss\" xmlUrl=\" http://c.example/rss \"/></body></opml>");
        opml.close();
        const std::string path = opml.fileName().toStdString();
        const char *argv[] = {"larkspin-catalog", "--crawl-list", path.c_str()};
        CatalogOptions options;
        std::string error;
        QVERIFY2(CatalogOptions::parse(3, argv, options, &error), error.c_str());
        QCOMPARE(options.crawlSeeds,
                 (std::vector<std::string>{"https://a.example/feed", "http://c.example/rss"}));
    }

    // Sitemaps: MP3s as tracks, other addresses on the sitemap's host as pages.
    links = FeedLinks::read(
        "<?xml version=\"1.0\"?><urlset xmlns=\"http://www.sitemaps.org/schemas/sitemap/0.9\">"
        "<url><loc>http://host.example/music/a.mp3</loc></url>"
        "<url><loc> http://host.example/albums/ </loc><lastmod>2026-01-01</lastmod></url>"
        "<url><loc>http://elsewhere.example/page</loc></url></urlset>",
        "http://host.example/sitemap.xml");
    QCOMPARE(urls(links.tracks), QStringList({"http://host.example/music/a.mp3"}));
    QCOMPARE(pages(links), QStringList({"http://host.example/albums/"}));
    links = FeedLinks::read("<sitemapindex xmlns=\"http://www.sitemaps.org/schemas/sitemap/0.9\">"
                            "<sitemap><loc>/sitemap-2.xml</loc></sitemap></sitemapindex>",
                            "http://host.example/sitemap.xml");
    QCOMPARE(pages(links), QStringList({"http://host.example/sitemap-2.xml"}));
    QCOMPARE(MediaTypes::pageKind("application/xml", "http://host.example/sitemap.xml",
                                  "<?xml version=\"1.0\"?><urlset>"),
             MediaTypes::PageKind::Feed);

    // Media RSS: an MP3 given as media content, alone or in a group, with the item's title.
    links = FeedLinks::read(
        "<rss xmlns:media=\"http://search.yahoo.com/mrss/\"><channel>"
        "<item><title>Grouped</title><media:group><media:content url=\"/v.mp4\" "
        "type=\"video/mp4\"/><media:content url=\"/g.mp3\" type=\"audio/mpeg\"/></media:group>"
        "</item><item><title>Medium</title><media:content url=\"/play?id=2\" medium=\"audio\"/>"
        "</item><item><title>Ogg</title><media:content url=\"/o.ogg\" type=\"audio/ogg\" "
        "medium=\"audio\"/><content url=\"/plain.mp3\"/></item></channel></rss>",
        "http://host.example/");
    QCOMPARE(urls(links.tracks),
             QStringList({"http://host.example/g.mp3", "http://host.example/play?id=2"}));
    QCOMPARE(links.tracks[0].title, std::string("Grouped"));
    QCOMPARE(links.tracks[1].title, std::string("Medium"));
    // A feed's own entities are expanded; entities that multiply past libxml2's bounds give
    // nothing, and say so.
    links = FeedLinks::read("<?xml version=\"1.0\"?><!DOCTYPE rss [<!ENTITY nbsp \"&#160;\">]>"
                            "<rss><channel><item><title>One&nbsp;Two</title><enclosure "
                            "url=\"/n.mp3\" type=\"audio/mpeg\"/></item></channel></rss>",
                            "http://host.example/");
    QCOMPARE(urls(links.tracks), QStringList({"http://host.example/n.mp3"}));
    QCOMPARE(links.tracks[0].title, std::string("One\u00a0Two"));
    QCOMPARE(links.why, std::string());
    std::string laughs = "<?xml version=\"1.0\"?><!DOCTYPE rss [<!ENTITY a \"aaaaaaaaaa\">";
    for (char c = 'b'; c <= 'j'; ++c)
        laughs += std::string("<!ENTITY ") + c + " \"&" + char(c - 1) + ";&" + char(c - 1) + ";&"
                  + char(c - 1) + ";&" + char(c - 1) + ";&" + char(c - 1) + ";&" + char(c - 1)
                  + ";&" + char(c - 1) + ";&" + char(c - 1) + ";&" + char(c - 1) + ";&"
                  + char(c - 1) + ";\">";
    laughs += "]><rss><channel><item><title>&j;</title><enclosure url=\"/a.mp3\" "
              "type=\"audio/mpeg\"/></item></channel></rss>";
    QElapsedTimer clock;
    clock.start();
    links = FeedLinks::read(laughs, "http://host.example/");
    QVERIFY(links.tracks.empty());
    QCOMPARE(links.why, std::string("entity limit"));
    QVERIFY(clock.elapsed() < 1000);
    // An external entity or DTD is never read: not a file, not an address.
    for (const char *doctype : {"<!DOCTYPE rss [<!ENTITY x SYSTEM \"file:///etc/passwd\">]>",
                                "<!DOCTYPE rss [<!ENTITY % x SYSTEM \"file:///etc/passwd\"> %x;]>",
                                "<!DOCTYPE rss SYSTEM \"file:///etc/passwd\">"}) {
        links = FeedLinks::read(std::string("<?xml version=\"1.0\"?>") + doctype
                                    + "<rss><channel><item><title>T&x;</title><enclosure "
                                      "url=\"/x.mp3\" type=\"audio/mpeg\"/></item></channel></rss>",
                                "http://host.example/");
        QVERIFY2(links.tracks.size() <= 1, doctype);
        for (const auto &track : links.tracks)
            QVERIFY2(track.title.find("root") == std::string::npos, doctype);
    }
    QCOMPARE(FeedLinks::read("<html><body>hi</body></html>", "http://host.example/").why,
             std::string("not a feed"));
    QCOMPARE(FeedLinks::read("<?xml version=\"1.0\"?>\n<rss>\n<channel>\n<item></ti tle>",
                             "http://host.example/")
                 .why,
             std::string("parse error at line 4"));
    // A feed of endless items: the first ones are kept, and reading them stays linear.
    std::string endless = "<rss><channel>";
    for (int i = 0; i < 30000; ++i)
        endless += "<item><enclosure url=\"/e" + std::to_string(i % 25000)
                   + ".mp3\" type=\"audio/mpeg\"/></item>";
    endless += "</channel></rss>";
    clock.restart();
    links = FeedLinks::read(endless, "http://host.example/");
    QCOMPARE(links.tracks.size(), PageLinks::maxTracks);
    QCOMPARE(links.tracks.back().url, std::string("http://host.example/e19999.mp3"));
    QVERIFY(clock.elapsed() < 2000); // 0.1 s; 5 s when each item was compared with all before
    std::string anchors;
    for (int i = 0; i < 25000; ++i)
        anchors += "<a href=\"t" + std::to_string(i) + ".mp3\">x</a><a href=\"p" + std::to_string(i)
                   + "\">y</a>";
    links = HtmlLinks::read(anchors, "http://host.example/", {});
    QCOMPARE(links.tracks.size(), PageLinks::maxTracks);
    QCOMPARE(links.pages.size(), PageLinks::maxPages);

    // Playlists, told apart by their content.
    links = PlaylistLinks::read("#EXTM3U\n#EXTINF:215,Some Artist - Some Title\r\nsong one.mp3\n"
                                "#EXTINF:-1,Radio\nhttp://stream.example/live\n/abs/two.mp3\n",
                                "http://host.example/lists/a.m3u");
    QCOMPARE(urls(links.tracks), QStringList({"http://host.example/lists/song%20one.mp3",
                                              "http://host.example/abs/two.mp3"}));
    QCOMPARE(links.tracks[0].creator, std::string("Some Artist"));
    QCOMPARE(links.tracks[0].title, std::string("Some Title"));
    QCOMPARE(links.tracks[1].title, std::string());
    QVERIFY(PlaylistLinks::read("#EXTM3U\n#EXT-X-TARGETDURATION:10\n#EXTINF:10,\nseg1.mp3\n",
                                "http://host.example/live.m3u8")
                .tracks.empty());
    links = PlaylistLinks::read("[playlist]\nFile2=b.mp3\nTitle1=First\nFile1=a.mp3\n"
                                "NumberOfEntries=2\n",
                                "http://host.example/x.pls");
    QCOMPARE(urls(links.tracks),
             QStringList({"http://host.example/a.mp3", "http://host.example/b.mp3"}));
    QCOMPARE(links.tracks[0].title, std::string("First"));
    links = PlaylistLinks::read("<?xml version=\"1.0\"?><playlist version=\"1\" "
                                "xmlns=\"http://xspf.org/ns/0/\"><trackList><track>"
                                "<location>c.mp3</location><title>Three</title>"
                                "<creator>Band</creator></track></trackList></playlist>",
                                "http://host.example/p.xspf");
    QCOMPARE(urls(links.tracks), QStringList({"http://host.example/c.mp3"}));
    QCOMPARE(links.tracks[0].creator, std::string("Band"));
}

namespace {

// An MP3 of the given length (32 kbit/s, no Xing header) with tags written by TagLib.
std::string taggedMp3(int seconds, const char *v2Title, const char *v1Title,
                      unsigned pictureBytes = 0)
{
    const std::string audio = DemoLibrary::encodeMusic(seconds, 9);
    TagLib::ByteVector bytes(audio.data(), unsigned(audio.size()));
    TagLib::ByteVectorStream stream(bytes);
    {
        TagLib::MPEG::File file(&stream, TagLib::ID3v2::FrameFactory::instance(), false);
        if (v2Title) {
            file.ID3v2Tag(true)->setTitle(v2Title);
            file.ID3v2Tag(true)->setArtist("Tag Artist");
            if (pictureBytes) {
                auto *picture = new TagLib::ID3v2::AttachedPictureFrame;
                picture->setMimeType("image/jpeg");
                picture->setPicture(TagLib::ByteVector(pictureBytes, 'p'));
                file.ID3v2Tag()->addFrame(picture);
            }
        }
        if (v1Title) {
            file.ID3v1Tag(true)->setTitle(v1Title);
            file.ID3v1Tag(true)->setArtist("Old Artist");
        }
        file.save((v2Title ? TagLib::MPEG::File::ID3v2 : 0)
                      | (v1Title ? TagLib::MPEG::File::ID3v1 : 0),
                  TagLib::File::StripNone);
    }
    const TagLib::ByteVector &saved = *stream.data();
    return std::string(saved.data(), saved.size());
}

// An MP3 of a variable bit rate with no Xing header (as "lame -V2 -t" makes): a tenth of a
// second of silence, then a chord with noise whose loudness swells and fades.
std::string vbrMp3WithoutXing(int seconds)
{
    const int rate = 44100;
    std::vector<short> pcm(size_t(seconds) * rate);
    uint32_t noise = 1;
    for (size_t i = rate / 10; i < pcm.size(); ++i) {
        const double t = double(i) / rate;
        noise = noise * 1664525u + 1013904223u;
        const double swell = 0.5 + 0.5 * std::sin(2 * M_PI * 0.5 * t);
        const double value = 0.3 * std::sin(2 * M_PI * 440 * t) + 0.2 * std::sin(2 * M_PI * 660 * t)
                             + swell * 0.3 * (double(noise >> 16) / 32768.0 - 1.0);
        pcm[i] = short(value * 32767 * 0.8);
    }
    lame_global_flags *lame = lame_init();
    lame_set_in_samplerate(lame, rate);
    lame_set_num_channels(lame, 1);
    lame_set_mode(lame, MONO);
    lame_set_VBR(lame, vbr_mtrh);
    lame_set_VBR_quality(lame, 2);
    lame_set_bWriteVbrTag(lame, 0);
    std::string out;
    if (lame_init_params(lame) == 0) {
        std::vector<unsigned char> buffer(pcm.size() * 5 / 4 + 7200);
        int n = lame_encode_buffer(lame, pcm.data(), nullptr, int(pcm.size()), buffer.data(),
                                   int(buffer.size()));
        if (n >= 0)
            out.assign(reinterpret_cast<char *>(buffer.data()), size_t(n));
        n = lame_encode_flush(lame, buffer.data(), int(buffer.size()));
        if (n >= 0)
            out.append(reinterpret_cast<char *>(buffer.data()), size_t(n));
    }
    lame_close(lame);
    return out;
}

// An ID3v2 tag of the given version whose first frame is empty (size 0), then a title and
// an artist, in front of audio.
std::string tagWithEmptyFirstFrame(int version, const std::string &audio)
{
    const auto size = [version](size_t n) {
        std::string bytes(4, '\0');
        for (int i = 3; i >= 0; --i, n >>= version == 4 ? 7 : 8)
            bytes[size_t(i)] = char(n & (version == 4 ? 0x7F : 0xFF));
        return bytes;
    };
    const auto frame = [&size](const char *id, const std::string &text) {
        const std::string body = text.empty() ? std::string() : '\0' + text;
        return std::string(id) + size(body.size()) + std::string(2, '\0') + body;
    };
    const std::string frames = frame("TXXX", {}) + frame("TIT2", "Empty Frame Title")
                               + frame("TPE1", "Empty Frame Artist") + std::string(64, '\0');
    std::string tagSize(4, '\0');
    for (int i = 3, n = int(frames.size()); i >= 0; --i, n >>= 7)
        tagSize[size_t(i)] = char(n & 0x7F);
    return "ID3" + std::string(1, char(version)) + std::string(2, '\0') + tagSize + frames + audio;
}

bool allowedAddress(const char *text, bool allowPrivate)
{
    sockaddr_in6 v6{};
    sockaddr_in v4{};
    if (inet_pton(AF_INET, text, &v4.sin_addr) == 1) {
        v4.sin_family = AF_INET;
        return AddressPolicy::allowed(reinterpret_cast<sockaddr *>(&v4), allowPrivate);
    }
    if (inet_pton(AF_INET6, text, &v6.sin6_addr) != 1)
        return false;
    v6.sin6_family = AF_INET6;
    return AddressPolicy::allowed(reinterpret_cast<sockaddr *>(&v6), allowPrivate);
}

} // namespace

void TestCatalogCore::crawlTracks()
{
    // A long track read by its first 64 KiB and last 128 bytes: tags from both ends, and the
    // duration from the bit rate and the whole length, not from the bytes read.
    const std::string whole = taggedMp3(20, nullptr, "Tail Title");
    QVERIFY(int64_t(whole.size()) > RemoteTrack::headBytes + RemoteTrack::tailBytes);
    const std::string_view all(whole);
    const FoundTrack found{"http://h.example/dir/Link%20Artist%20-%20Link%20Title.mp3",
                           "Feed Title", "Feed Author", "Link text"};
    auto track = RemoteTrack::read(found, all.substr(0, RemoteTrack::headBytes),
                                   all.substr(all.size() - 128), int64_t(whole.size()));
    QVERIFY(track);
    QCOMPARE(track->title, std::string("Tail Title"));
    QCOMPARE(track->creator, std::string("Old Artist"));
    QVERIFY2(std::abs(track->durationMs - 20000) < 200, std::to_string(track->durationMs).c_str());
    QCOMPARE(track->path, found.url);
    QCOMPARE(track->size, int64_t(whole.size()));

    // Without tags: the feed's words, then the link's text, then the file's name.
    const std::string bare = taggedMp3(1, nullptr, nullptr);
    track = RemoteTrack::read(found, bare, {}, int64_t(bare.size()));
    QVERIFY(track);
    QCOMPARE(track->title, std::string("Feed Title"));
    QCOMPARE(track->creator, std::string("Feed Author"));
    track = RemoteTrack::read({found.url, {}, {}, "Text Artist - Text Title.mp3"}, bare, {},
                              int64_t(bare.size()));
    QCOMPARE(track->title, std::string("Text Title"));
    QCOMPARE(track->creator, std::string("Text Artist"));
    track = RemoteTrack::read({"http://h.example/Caf%E9%20-%20Ol%E9.MP3?x=1", {}, {}, {}}, bare, {},
                              int64_t(bare.size()));
    QCOMPARE(track->creator, std::string("Caf\xc3\xa9"));
    QCOMPARE(track->title, std::string("Ol\xc3\xa9"));
    // Link text that says nothing gives way to the file's name; title and creator come from
    // one name, the one that gives both.
    for (const char *text : {"ok", "Download", "03", "amber wolf - open gate.MP3", "Gate Song"}) {
        track = RemoteTrack::read(
            {"http://h.example/Amber%20Wolf%20-%20Open%20Gate.mp3", {}, {}, text}, bare, {},
            int64_t(bare.size()));
        QVERIFY2(track->title == "Open Gate" && track->creator == "Amber Wolf", text);
    }
    const std::string tagged = taggedMp3(1, "Front Title", nullptr);
    track = RemoteTrack::read(found, tagged, {}, int64_t(tagged.size()));
    QCOMPARE(track->title, std::string("Front Title"));
    QCOMPARE(track->creator, std::string("Tag Artist"));

    // Cover art larger than the first bytes read: the audio is read where the tag ends.
    const std::string covered = taggedMp3(20, "Covered Title", nullptr, 100000);
    const std::string_view coveredView(covered);
    const int64_t audioAt = RemoteTrack::audioStart(coveredView.substr(0, RemoteTrack::headBytes));
    QVERIFY(audioAt > RemoteTrack::headBytes);
    track = RemoteTrack::read(found, coveredView.substr(0, RemoteTrack::headBytes),
                              coveredView.substr(covered.size() - 128), int64_t(covered.size()),
                              nullptr, coveredView.substr(size_t(audioAt), RemoteTrack::audioBytes),
                              audioAt);
    QVERIFY(track);
    QCOMPARE(track->title, std::string("Covered Title"));
    QVERIFY2(std::abs(track->durationMs - 20000) < 200, std::to_string(track->durationMs).c_str());
    QCOMPARE(RemoteTrack::audioStart(tagged), int64_t(0));

    // A variable bit rate and no Xing header: the length from the frames read, not from the
    // first one, which is silence.
    const std::string vbr = vbrMp3WithoutXing(20);
    QVERIFY(int64_t(vbr.size()) > RemoteTrack::headBytes * 2);
    QVERIFY(vbr.find("Xing") == std::string::npos && vbr.find("Info") == std::string::npos);
    track = RemoteTrack::read(found, std::string_view(vbr).substr(0, RemoteTrack::headBytes), {},
                              int64_t(vbr.size()));
    QVERIFY(track);
    QVERIFY2(std::abs(track->durationMs - 20000) < 1000, std::to_string(track->durationMs).c_str());

    // An empty frame first in a tag hides none of the frames after it.
    for (const int version : {3, 4}) {
        const std::string emptyFirst = tagWithEmptyFirstFrame(version, bare);
        track = RemoteTrack::read({"http://h.example/x.mp3", {}, {}, {}}, emptyFirst, {},
                                  int64_t(emptyFirst.size()));
        QVERIFY(track);
        QCOMPARE(track->title, std::string("Empty Frame Title"));
        QCOMPARE(track->creator, std::string("Empty Frame Artist"));
    }

    // Bytes that are no MPEG audio are no track.
    std::string why;
    const std::string page(70000, 'x');
    QVERIFY(!RemoteTrack::read(found, "<html><body>not found</body></html>", {}, 35, &why));
    QVERIFY(!RemoteTrack::read(found, page.substr(0, 65536), page.substr(0, 128), 70000));
    QCOMPARE(why, std::string("no MPEG audio"));

    // A failing host backs off: from its first server error (doubling, capped) and its third
    // missing page in a row, or as long as Retry-After asks (capped); a good answer ends it.
    {
        CrawlSettings settings;
        settings.backoffSeconds = 1;
        settings.backoffCapSeconds = 8;
        settings.retryAfterCapSeconds = 60;
        HostSchedule schedule(settings);
        CrawlHost &host = schedule.host("http://h.example");
        const auto now = CrawlClock::now();
        const auto waitAfter = [&](long status, const char *failure, int64_t retryAfter = 0) {
            host.site->nextStart = {};
            schedule.answered(host, status, failure, retryAfter, now);
            return host.site->nextStart == CrawlClock::time_point{}
                       ? 0.0
                       : std::chrono::duration<double>(host.site->nextStart - now).count();
        };
        QCOMPARE(waitAfter(500, ""), 1.0);
        QCOMPARE(waitAfter(0, "timeout"), 2.0);
        QCOMPARE(waitAfter(503, ""), 4.0);
        QCOMPARE(waitAfter(502, ""), 8.0);
        QCOMPARE(waitAfter(500, ""), 8.0);
        QCOMPARE(waitAfter(200, ""), 0.0);
        QCOMPARE(waitAfter(503, "", 30), 30.0);
        QCOMPARE(waitAfter(429, "", 86400), 60.0);
        QCOMPARE(waitAfter(200, ""), 0.0);
        QCOMPARE(waitAfter(404, ""), 0.0);
        QCOMPARE(waitAfter(404, ""), 0.0);
        QCOMPARE(waitAfter(410, ""), 1.0);
        QCOMPARE(waitAfter(404, ""), 2.0);
        QCOMPARE(waitAfter(0, "refused address"), 0.0);
        QCOMPARE(waitAfter(304, ""), 0.0);
        QCOMPARE(waitAfter(404, ""), 0.0);
    }

    // Addresses a link may lead the crawler to.
    const struct
    {
        const char *address;
        bool allowed;
        bool allowedWithPrivate;
    } addresses[] = {
        {"93.184.216.34", true, true},
        {"2606:2800:220:1::1", true, true},
        {"127.0.0.1", false, true},
        {"127.9.9.9", false, true},
        {"10.1.2.3", false, true},
        {"172.16.0.1", false, true},
        {"172.32.0.1", true, true},
        {"192.168.1.1", false, true},
        {"169.254.169.254", false, true},
        {"100.64.0.1", false, true},
        {"::1", false, true},
        {"fe80::1", false, true},
        {"fd00::1", false, true},
        {"::ffff:127.0.0.1", false, true},
        {"::ffff:8.8.8.8", true, true},
        {"0.0.0.0", false, false},
        {"::", false, false},
        {"224.0.0.1", false, false},
        {"255.255.255.255", false, false},
        {"ff02::1", false, false},
        {"2002:7f00:1::1", false, false},
    };
    for (const auto &expected : addresses) {
        QVERIFY2(allowedAddress(expected.address, false) == expected.allowed, expected.address);
        QVERIFY2(allowedAddress(expected.address, true) == expected.allowedWithPrivate,
                 expected.address);
    }

    // A track leaves after three failed checks in a row, spread over a day at least; a
    // check that succeeds starts the count again.
    TestCatalog catalog;
    std::string error;
    QVERIFY2(catalog.open(&error), error.c_str());
    const auto opened = catalog.writer.openTables<CrawlStore>(&error);
    QVERIFY2(opened, error.c_str());
    CrawlStore &store = *opened;
    QVERIFY(catalog.writer.begin());
    const std::vector<FoundTrack> links = {{"http://h.example/a.mp3", {}, {}, {}}};
    store.addSeed("http://h.example/", "http://h.example");
    store.addPage("http://h.example/other", "http://h.example", 1);
    store.setLinks("http://h.example/", links, {"http://h.example"}, nullptr);
    const int64_t day = 24 * 3600, t = 1000000;
    QVERIFY(!store.trackCheckFailed(links[0].url, t));
    QVERIFY(!store.trackCheckFailed(links[0].url, t + 3600));
    store.trackIndexed(links[0].url);
    QVERIFY(!store.trackCheckFailed(links[0].url, t + 2 * 3600));
    QVERIFY(!store.trackCheckFailed(links[0].url, t + 3 * 3600));
    QVERIFY(!store.trackCheckFailed(links[0].url, t + 4 * 3600));
    QVERIFY(store.trackCheckFailed(links[0].url, t + 2 * 3600 + day));
    // A page that goes takes only the tracks no other page links.
    store.setLinks("http://h.example/other", links, {"http://h.example"}, nullptr);
    QVERIFY(store.pageGone("http://h.example/").empty());
    QCOMPARE(store.pageGone("http://h.example/other"), std::vector<std::string>{links[0].url});
    // A track that left the index after failing checks is read again when a page that
    // still links it is read in full.
    store.addPage("http://h.example/other", "http://h.example", 1);
    store.setLinks("http://h.example/other", links, {"http://h.example"}, nullptr);
    store.trackRemoved(links[0].url);
    QCOMPARE(store.linkedTracks("http://h.example/other").at(0).state,
             CrawlStore::TrackState::Removed);
    QCOMPARE(*store.setLinks("http://h.example/other", links, {"http://h.example"}, nullptr).at(0),
             CrawlStore::TrackState::ToRead);
    QVERIFY(catalog.writer.commit());

    // The first crawler's tables keep their links and counts.
    QTemporaryDir dir;
    SqliteConnection old;
    QVERIFY2(old.open(dir.filePath("old.sqlite").toStdString(), &error), error.c_str());
    QVERIFY(old.exec(R"SQL(
CREATE TABLE crawl_pages(url TEXT PRIMARY KEY, origin TEXT NOT NULL, depth INTEGER NOT NULL,
    seed INTEGER NOT NULL DEFAULT 0, due INTEGER NOT NULL DEFAULT 0,
    fetched INTEGER NOT NULL DEFAULT 0, etag TEXT NOT NULL DEFAULT '',
    modified TEXT NOT NULL DEFAULT '', outcome TEXT NOT NULL DEFAULT '');
CREATE TABLE crawl_links(page TEXT NOT NULL, track TEXT NOT NULL, PRIMARY KEY(page, track))
    WITHOUT ROWID;
CREATE TABLE crawl_tracks(url TEXT PRIMARY KEY, origin TEXT NOT NULL, title TEXT NOT NULL,
    creator TEXT NOT NULL, link_text TEXT NOT NULL, state INTEGER NOT NULL DEFAULT 0,
    failures INTEGER NOT NULL DEFAULT 0, first_failure INTEGER NOT NULL DEFAULT 0);
INSERT INTO crawl_pages(url, origin, depth) VALUES ('http://o.example/p', 'http://o.example', 0),
    ('http://o.example/q', 'http://o.example', 1);
INSERT INTO crawl_tracks(url, origin, title, creator, link_text, state) VALUES
    ('http://o.example/1.mp3', 'http://o.example', 'One', '', '', 1),
    ('http://o.example/2.mp3', 'http://o.example', 'Two', '', '', 0);
INSERT INTO crawl_links VALUES ('http://o.example/p', 'http://o.example/1.mp3'),
    ('http://o.example/p', 'http://o.example/2.mp3'), ('http://o.example/q', 'http://o.example/1.mp3');
)SQL"));
    CrawlStore migrated(old);
    QVERIFY2(migrated.open(&error), error.c_str());
    QCOMPARE(migrated.linkedTracks("http://o.example/p").size(), size_t(2));
    QCOMPARE(migrated.linkedTracks("http://o.example/p").at(0).state,
             CrawlStore::TrackState::Indexed);
    QVERIFY(migrated.pageGone("http://o.example/q").empty());
    QCOMPARE(migrated.pageGone("http://o.example/p").size(), size_t(2));
}

void TestCatalogCore::statusPageHidesSecrets()
{
    CrawlStatus status;
    status.crawling = true;
    status.seeds = {{"http://admin:s3cr3t@feeds.example:8080/feed.xml?token=t0k3n#top", 0, ""},
                    {"https://user@h.example?key=k3y", 0, ""},
                    {"http://h.example/a@b/list.m3u", 0, ""}};
    CrawlStatus::Host host;
    host.origin = "http://10.0.0.7:5432";
    host.errors["connect"] = 1;
    status.hosts = {host};
    for (const bool hosts : {false, true}) {
        for (const std::string &page :
             {StatusPage::json(status, 1, hosts), StatusPage::html(status, 1, hosts)}) {
            for (const char *secret : {"admin", "s3cr3t", "t0k3n", "top", "user", "k3y"})
                QVERIFY2(page.find(secret) == std::string::npos, secret);
            QVERIFY(page.find("http://feeds.example:8080/feed.xml") != std::string::npos);
            QVERIFY(page.find("http://h.example/a@b/list.m3u") != std::string::npos);
            // Which addresses answer, and how, only for this machine.
            QCOMPARE(page.find("10.0.0.7") != std::string::npos, hosts);
            QCOMPARE(page.find("connect") != std::string::npos, hosts);
        }
    }
}

void TestCatalogCore::subsonicAnswersWellFormed()
{
    // Names from tags may hold anything: controls, bytes that are not UTF-8, quotes, U+FFFF.
    const std::string nasty = std::string("a\x01"
                                          "b\"<&>'\t\n\\",
                                          11)
                              + "\xC3\x28" + "\xEF\xBF\xBF" + std::string(1, '\0') + "\xE2\x80\xA8"
                              + "Zoë";
    catalog::SubsonicNode root("subsonic-response");
    root.set("status", "ok").set("status", "failed").setFlag("openSubsonic", true);
    auto &album = root.child("album");
    album.set("name", nasty).set("songCount", int64_t(2));
    album.list("song");
    album.item("song").set("title", nasty).setText(nasty);
    root.child("versions").list("version");
    root.item("value").setNumberText(7);

    const QByteArray xml = QByteArray::fromStdString(root.xml());
    QXmlStreamReader reader(xml);
    QString title;
    int statuses = 0;
    while (!reader.atEnd()) {
        reader.readNext();
        if (reader.isStartElement() && reader.name() == QLatin1String("song"))
            title = reader.attributes().value("title").toString();
        if (reader.isStartElement() && reader.name() == QLatin1String("subsonic-response"))
            statuses = reader.attributes().count();
    }
    QVERIFY2(!reader.hasError(), qPrintable(reader.errorString() + ": " + xml));
    QCOMPARE(statuses, 2); // a second value replaced the first
    QCOMPARE(title, QString::fromUtf8("a\uFFFDb\"<&>'\t\n\\\uFFFD(\uFFFD\uFFFD\u2028Zoë"));

    QJsonParseError error;
    const QJsonObject json = QJsonDocument::fromJson(QByteArray::fromStdString(root.json()), &error)
                                 .object()
                                 .value("subsonic-response")
                                 .toObject();
    QCOMPARE(error.error, QJsonParseError::NoError);
    QCOMPARE(json.value("status").toString(), "failed");
    QCOMPARE(json.value("openSubsonic").toBool(), true);
    const QJsonObject jsonAlbum = json.value("album").toObject();
    QCOMPARE(jsonAlbum.value("songCount").toInt(), 2);
    QCOMPARE(jsonAlbum.value("song").toArray().size(), 1);
    QCOMPARE(jsonAlbum.value("song").toArray().at(0).toObject().value("title").toString(), title);
    QCOMPARE(jsonAlbum.value("song").toArray().at(0).toObject().value("value").toString(), title);
    QCOMPARE(json.value("versions").toObject().value("version").toArray(), QJsonArray());
    QCOMPARE(json.value("value").toArray(), QJsonArray{7});
}

void TestCatalogCore::subsonicParameters_data()
{
    QTest::addColumn<QByteArray>("encoded");
    QTest::addColumn<bool>("readable");
    QTest::addColumn<QString>("query"); // the value of "query", or "-" when absent

    QTest::newRow("plain") << QByteArray("a=1&query=love") << true << "love";
    QTest::newRow("plus is a blank") << QByteArray("query=night+owl") << true << "night owl";
    QTest::newRow("escaped plus") << QByteArray("query=a%2Bb") << true << "a+b";
    QTest::newRow("first wins") << QByteArray("query=x&query=y") << true << "x";
    QTest::newRow("empty value") << QByteArray("query=") << true << "";
    QTest::newRow("no equals") << QByteArray("query") << true << "";
    QTest::newRow("empty pairs") << QByteArray("&&query=z&") << true << "z";
    QTest::newRow("absent") << QByteArray("u=me") << true << "-";
    QTest::newRow("UTF-8") << QByteArray("query=Z%C3%BCrich") << true
                           << QString::fromUtf8("Zürich");
    QTest::newRow("broken escape") << QByteArray("query=%G1") << false << "-";
    QTest::newRow("cut escape") << QByteArray("query=%4") << false << "-";
    QTest::newRow("not UTF-8") << QByteArray("query=%FF") << false << "-";
    QTest::newRow("name not UTF-8") << QByteArray("%C3=1&query=q") << false << "-";
    QByteArray many;
    for (int i = 0; i < 300; ++i)
        many += "a=" + QByteArray::number(i) + "&";
    QTest::newRow("too many") << many + "query=q" << false << "-";
}

void TestCatalogCore::subsonicParameters()
{
    QFETCH(QByteArray, encoded);
    QFETCH(bool, readable);
    QFETCH(QString, query);
    catalog::SubsonicParams params;
    QCOMPARE(params.add(encoded.toStdString()), readable);
    if (!readable)
        return;
    const auto value = params.value("query");
    QCOMPARE(value ? QString::fromStdString(*value) : QString("-"), query);

    catalog::SubsonicParams numbers;
    QVERIFY(numbers.add("size=600&offset=-3&count=12&bad=1x&long=99999999999999999999"));
    QCOMPARE(numbers.number("size", 10, 0, 500), std::optional<int64_t>(500));
    QCOMPARE(numbers.number("offset", 0, 0, 100), std::optional<int64_t>(0));
    QCOMPARE(numbers.number("count", 0, 0, 100), std::optional<int64_t>(12));
    QCOMPARE(numbers.number("absent", 7, 0, 100), std::optional<int64_t>(7));
    QCOMPARE(numbers.number("bad", 0, 0, 100), std::nullopt);
    QCOMPARE(numbers.number("long", 0, 0, 100), std::nullopt);
}

void TestCatalogCore::subsonicIds()
{
    using catalog::SubsonicIds;
    QCOMPARE(SubsonicIds::normalised("  The   Band\t"), "the band");
    QCOMPARE(SubsonicIds::normalised("THE BAND"), SubsonicIds::normalised("the band"));
    const uint64_t key = SubsonicIds::songKey("/music/a.mp3");
    QCOMPARE(key, SubsonicIds::songKey("/music/a.mp3"));
    QVERIFY(key != SubsonicIds::songKey("/music/b.mp3"));
    QCOMPARE(SubsonicIds::parseSong(SubsonicIds::song(key)), std::optional<uint64_t>(key));
    QCOMPARE(SubsonicIds::song(key).size(), size_t(19));
    for (const char *bad : {"", "tr-", "tr-123", "tr-0123456789abcdeg", "al-00", "0123456789abcdef",
                            "tr-0123456789ABCDEF"})
        QCOMPARE(SubsonicIds::parseSong(bad), std::nullopt);
    const std::string album = "\nartist c";
    QCOMPARE(SubsonicIds::parseAlbum(SubsonicIds::album(album)), std::optional<std::string>(album));
    QCOMPARE(SubsonicIds::parseArtist(SubsonicIds::album(album)), std::nullopt);
    QCOMPARE(SubsonicIds::parseAlbum("al-6"), std::nullopt);
    QCOMPARE(SubsonicIds::parseArtist(SubsonicIds::artist("zoë")),
             std::optional<std::string>("zoë"));
}

QTEST_GUILESS_MAIN(TestCatalogCore)
#include "tst_catalogcore.moc"
