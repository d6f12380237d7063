/*
 * Checks how media is found and listed: which file names count as Takeout archives, which archive
 * entries and loose files become items, and how an archive's signature lets a later run skip it.
 * The tests build real folders and archives in a temporary folder, where makeZip runs the host's
 * zip and zipnote, then compare the returned items, paths and progress reports with fixed values.
 * Entry times are read in the process's local zone, so the expected times hold while that zone is
 * UTC; LocalZone changes it for one scope and sets it to UTC again.
 */
#include <gtest/gtest.h>

#include <QCryptographicHash>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTimeZone>

#ifndef Q_OS_WIN
#include <unistd.h>
#endif
#include <algorithm>
#include <ctime>
#include <stdexcept>
#include <vector>

#include "backup_index.h"
#include "backup_io_content.h"
#include "backup_scan.h"
#include "source_tree.h"
#include "sqlite_db.h"
#include "test_support.h"

using backup_io::MediaItem;
using source_tree::setMtime;
using test_support::hostJoin;
using test_support::TempDir;

// Readable failure messages.
void PrintTo(const QString &q, std::ostream *os) {
    *os << '"' << q.toStdString() << '"';
}
namespace backup_io {
// Has to stand in the namespace of MediaItem, because googletest finds PrintTo through the
// namespace of its argument. The entry index is not printed, nor is the sixth value that one test
// gives, so two items that differ just there look alike in a message.
void PrintTo(const MediaItem &m, std::ostream *os) {
    *os << "{" << m.source_type.toStdString() << ", " << m.origin.toStdString() << ", "
        << m.member.toStdString() << ", " << m.size << ", " << m.mtime_epoch << "}";
}
}  // namespace backup_io

namespace {

std::string s(const QString &q) {
    return q.toStdString();
}

// The time fields of a ZIP entry count in steps of two seconds. An even second such as 12:00:00 is
// stored without loss and can be compared exactly.
const QDateTime kStamp(QDate(2021, 7, 1), QTime(12, 0, 0), QTimeZone::utc());

// Runs a host program to its end and fails the test unless it exits with 0. A fatal assertion in a
// helper leaves just the helper: the calling test is marked as failed but goes on with its next
// line.
void run(const QString &program, const QStringList &args, const QString &workdir,
         const QByteArray &input = {}) {
    // Entry stamps are the UTC wall clock.
    test_support::HostProcess p(program, args, {workdir, input, {QStringLiteral("TZ=UTC")}});
    ASSERT_TRUE(p.started()) << s(program);
    ASSERT_TRUE(p.waitForFinished(60000)) << s(program);
    ASSERT_EQ(p.exitCode(), 0) << s(program) << ": " << p.output().toStdString();
}

struct Entry {
    QString name;  // as stored; a name ending in "/" is a folder entry
    // The default serves the many entries whose name is the point of the test and whose content
    // does not matter.
    QByteArray content = "data";
};

// An archive made by Info-ZIP's zip with the entries in this order, stamped `when`;
// names that no file system path gives (leading "/", "\", "..") are set by zipnote.
void makeZip(const QString &zipPath, const std::vector<Entry> &entries, const QDateTime &when = kStamp) {
    TempDir stage;
    QStringList staged;
    QByteArray renames;
    for (size_t i = 0; i < entries.size(); ++i) {
        const bool folder = entries[i].name.endsWith(u'/');
        const QString plain = QStringLiteral("e%1").arg(i);
        if (folder) {
            ASSERT_TRUE(QDir().mkpath(stage.file(plain)));
        } else {
            test_support::writeFile(stage.file(plain), entries[i].content);
            // Must follow the write, which sets the file's time anew. Folder entries get no fixed
            // time, so their stamp is the moment of the run and no test compares it.
            setMtime(stage.file(plain), when);
        }
        staged << plain;
        // zip lists a folder with a slash at the end of its name, so the old name in the script
        // needs that slash as well to match the entry.
        renames += "@ " + plain.toUtf8() + (folder ? "/" : "") + "\n@=" + entries[i].name.toUtf8() +
                   "\n@ (comment above this line)\n";
    }
    renames += "@ (zip file comment below this line)\n";
    // The archive's folder may not exist yet, as with "src/plain.zip", and zip does not create it.
    QDir().mkpath(QFileInfo(zipPath).absolutePath());
    // -X leaves out the extra fields, among them the UTC times that zip would add, so an entry
    // carries just its plain date and time fields. The archive path is absolute because zip runs
    // inside the staging folder. zip adds to an archive that already exists, so each call needs a
    // new path.
    run(QStringLiteral("zip"),
        QStringList{u"-q"_qs, u"-X"_qs, QFileInfo(zipPath).absoluteFilePath()} + staged, stage.path());
    // -w makes zipnote apply the names it reads from standard input, which is why the script goes
    // in as the process's input.
    run(QStringLiteral("zipnote"), {u"-w"_qs, QFileInfo(zipPath).absoluteFilePath()}, stage.path(), renames);
}

QStringList members(const std::vector<MediaItem> &items) {
    QStringList names;
    for (const MediaItem &item : items) {
        names << item.memberName();
    }
    return names;
}

struct Report {
    int pct;
    QString text;
    // Lets whole vectors of reports be compared, so that the number of reports, their order and
    // their texts are checked in one expectation.
    bool operator==(const Report &) const = default;
};
void PrintTo(const Report &r, std::ostream *os) {
    *os << r.pct << " " << s(r.text);
}

// Sets TZ for one test and the C library's idea of it; UTC again afterwards.
class LocalZone {
public:
    // Changing the variable is not enough: tzset makes the C library read it again, so that later
    // conversions through mktime use the new zone.
    explicit LocalZone(const char *tz) {
        qputenv("TZ", tz);
        tzset();
    }
    // Sets UTC instead of the zone found before, which suits tests that expect UTC elsewhere. It
    // also runs when a fatal assertion leaves the scope early.
    ~LocalZone() {
        qputenv("TZ", "UTC");
        tzset();
    }
};

// Builds the expected value independently: SHA-1 over "size|mtime|", followed by the raw 20-byte
// digests of the first chunk and, if given, of the last one. Size 10 and time 1700000000 start it
// with "10|1700000000|". Null for `last` stands for a file that fits in one chunk.
QString expectedSignature(qint64 size, qint64 mtime, const QByteArray &first, const QByteArray *last) {
    QCryptographicHash h(QCryptographicHash::Sha1);
    h.addData(QByteArray::number(size) + '|' + QByteArray::number(mtime) + '|');
    h.addData(QCryptographicHash::hash(first, QCryptographicHash::Sha1));
    if (last != nullptr) {
        h.addData(QCryptographicHash::hash(*last, QCryptographicHash::Sha1));
    }
    return QString::fromLatin1(h.result().toHex());
}

}  // namespace

// ---- Takeout archives by name -----------------------------------------------------------

TEST(TakeoutName, MatchesTheWholeLastComponent) {
    // Both separators and a bare drive prefix end the folder part. The rejected names each break
    // one rule: a number between the time and the last three digits, two digits instead of three,
    // no time after the date, or something before or after the name. A line break at the end
    // counts as such an addition, and a slash at the end leaves an empty last component.
    const std::vector<std::pair<QString, bool>> cases = {
        {u"takeout-20240131T101010Z-001.zip"_qs, true},
        {u"TAKEOUT-20240131T101010Z-002.ZIP"_qs, true},
        {u"D:\\B\\sub\\takeout-20240131T101010Z-002.zip"_qs, true},
        {u"/b/takeout-20240131t101010z-002.Zip"_qs, true},
        {u"C:takeout-20240131T101010Z-001.zip"_qs, true},
        {u"takeout-٢٠٢٤٠١٣١T101010Z-001.zip"_qs, true},  // Arabic-Indic digits are digits
        {u"takeout-20240131T101010Z-3-001.zip"_qs, false},
        {u"takeout-20240131T101010Z-01.zip"_qs, false},
        {u"takeout-20240131Z-001.zip"_qs, false},
        {u"takeout-20240131T101010Z-001.zip.bak"_qs, false},
        {u"takeout-20240131T101010Z-001.zip\n"_qs, false},
        {u"my-takeout-20240131T101010Z-001.zip"_qs, false},
        {u"takeout-20240131T101010Z-001.zip/"_qs, false},
        {u"photos.zip"_qs, false},
        {u""_qs, false},
        {QString(), false},
    };
    for (const auto &[name, expected] : cases) {
        EXPECT_EQ(backup_scan::_looks_like_takeout_name(name), expected) << s(name);
    }
}

TEST(ListTakeoutZips, NoFolderGivesNothing) {
    // Covers a null path, a missing folder and a path to a file. That file has a valid Takeout
    // name, but the argument is a folder to search and the file itself is not returned.
    TempDir tmp;
    test_support::writeFile(tmp.file(u"takeout-20240131T101010Z-001.zip"_qs), "x");
    EXPECT_TRUE(backup_scan::listar_takeout_zips(QString()).isEmpty());
    EXPECT_TRUE(backup_scan::listar_takeout_zips(tmp.file(u"missing"_qs)).isEmpty());
    EXPECT_TRUE(backup_scan::listar_takeout_zips(tmp.file(u"takeout-20240131T101010Z-001.zip"_qs)).isEmpty());
}

TEST(ListTakeoutZips, TakesOnlyTakeoutNamesAtAnyDepthSortedByLowerCasedPath) {
    TempDir tmp;
    const QString root = tmp.path();
    for (const QString &name :
         {u"takeout-20240131T101010Z-001.zip"_qs, u"TAKEOUT-20240131T101010Z-002.ZIP"_qs,
          u"takeout-20240131T101010Z-3-001.zip"_qs, u"takeout-20240131T101010Z-01.zip"_qs,
          u"takeout-20240131Z-001.zip"_qs, u"takeout-20240131T101010Z-001.zip.bak"_qs, u"photos.zip"_qs,
          u"sub/takeout-20240131T101010Z-002.zip"_qs, u".hidden/deep/er/takeout-20240131T101010Z-007.zip"_qs,
          // A folder with a Takeout name is walked, never taken.
          u"takeout-20240131T101010Z-009.zip/takeout-20240131T101010Z-005.zip"_qs}) {
        // The content is plain text on purpose: files are chosen by name alone here, and whether
        // one is a readable archive plays no part.
        test_support::writeFile(root + u'/' + name, "not even a zip");
    }
    // A link to a folder is not entered.
    ASSERT_TRUE(QFile::link(root + u"/sub"_qs, root + u"/zz-link"_qs));

    // Compared without lower-casing, "TAKEOUT" would come before "sub", as capital letters have
    // lower codes. The archive in "sub" appears once, so the link "zz-link" has not been followed.
    // The returned paths keep the case they have on disk.
    EXPECT_EQ(backup_scan::listar_takeout_zips(root),
              (QStringList{hostJoin(root, u".hidden/deep/er/takeout-20240131T101010Z-007.zip"_qs),
                           hostJoin(root, u"sub/takeout-20240131T101010Z-002.zip"_qs),
                           hostJoin(root, u"takeout-20240131T101010Z-001.zip"_qs),
                           hostJoin(root, u"TAKEOUT-20240131T101010Z-002.ZIP"_qs),
                           hostJoin(root, u"takeout-20240131T101010Z-009.zip/takeout-20240131T101010Z-005.zip"_qs)}));
    // A trailing separator is not doubled.
    EXPECT_EQ(backup_scan::listar_takeout_zips(root + u'/').value(2),
              root + u"/takeout-20240131T101010Z-001.zip"_qs);
}

// UTF-16 puts U+1F600 (a surrogate pair, D83D DE00) before U+FF41; code points do not.
TEST(ListTakeoutZips, SortsByCodePointAboveTheBasicPlane) {
    TempDir tmp;
    const QString zipName = u"/takeout-20240131T101010Z-001.zip"_qs;
    const QString emoji = hostJoin(tmp.path(), u"\U0001F600"_qs + zipName);
    // U+FF21 and its lower-case form both lie above the surrogate D83D and below U+1F600. The
    // result therefore depends on how characters are compared and not on the lower-casing.
    const QString fullwidth = hostJoin(tmp.path(), u"\uFF21"_qs + zipName);  // lower-cases to U+FF41
    test_support::writeFile(emoji, "x");
    test_support::writeFile(fullwidth, "x");
    EXPECT_EQ(backup_scan::listar_takeout_zips(tmp.path()), (QStringList{fullwidth, emoji}));
}

// ---- Archives by content ----------------------------------------------------------------

TEST(TakeoutTest, FirstTwoComponentsDecideInAnyCaseAndSeparator) {
    // A leading slash is passed over, and the match may come from any entry, as in the third case,
    // where the second one decides. The folder entry ending in a slash counts, but the same text
    // without it does not, as it is a file with nothing below the second component.
    TempDir tmp;
    const std::vector<std::pair<std::vector<Entry>, bool>> cases = {
        {{{u"/TAKEOUT/GOOGLE FOTOS/a.jpg"_qs}}, true},
        {{{u"Takeout\\Google Fotos\\a.jpg"_qs}}, true},
        {{{u"other/b.jpg"_qs}, {u"takeout/google fotos/x/y.png"_qs}}, true},
        {{{u"Takeout/Google Fotos/"_qs}}, true},
        {{{u"Takeout/Google Photos/a.jpg"_qs}}, false},
        {{{u"Backup/Takeout/Google Fotos/a.jpg"_qs}}, false},
        {{{u"Takeout/Google Fotos"_qs}}, false},
    };
    int n = 0;
    for (const auto &[entries, expected] : cases) {
        // Each case gets its own file name, a1.zip, a2.zip and so on, because zip would add the
        // new entries to an archive left by the case before.
        const QString zip = tmp.file(QStringLiteral("a%1.zip").arg(++n));
        makeZip(zip, entries);
        EXPECT_EQ(backup_scan::_zip_has_takeout_google_fotos(zip), expected) << s(entries.front().name);
    }
    // The wanted path stands in the bytes of this file, so a plain text search would accept it. It
    // has to be refused because it is not an archive.
    test_support::writeFile(tmp.file(u"text.zip"_qs), "Takeout/Google Fotos/ is only text here");
    EXPECT_FALSE(backup_scan::_zip_has_takeout_google_fotos(tmp.file(u"text.zip"_qs)));
    EXPECT_FALSE(backup_scan::_zip_has_takeout_google_fotos(tmp.file(u"missing.zip"_qs)));
}

TEST(ArchiveListing, KeepsMediaEntriesInOrderWithNamesAsListed) {
    TempDir tmp;
    const QString zip = tmp.file(u"plain.zip"_qs);
    // Three of the twelve entries may remain. The folder, the JSON file, Thumbs.db and desktop.ini
    // are dropped as not being media, and the names that are absolute or contain ".." are dropped
    // for their path, even with a .jpg ending.
    makeZip(zip, {{u"fotos/"_qs},
                  {u"fotos/IMG_1.JPG"_qs, "12345"},
                  {u"fotos/IMG_1.JPG.json"_qs},
                  {u"fotos/Thumbs.db"_qs},
                  {u"desktop.ini"_qs},
                  {u"../evil.jpg"_qs},
                  {u"/abs.jpg"_qs},
                  {u"\\abs2.jpg"_qs},
                  {u"a/../../up.jpg"_qs},
                  {u"a/.."_qs},
                  {u"notes.txt"_qs, "entries need no media extension"},
                  {u"win\\style\\b.png"_qs, "1234567"}});
    const std::vector<MediaItem> items = backup_scan::_indexar_zip_generico_items(zip);
    // Order and spelling are those of the archive: the backslashes are not turned into slashes,
    // since the stored name is what a lookup has to match.
    EXPECT_EQ(members(items), (QStringList{u"fotos/IMG_1.JPG"_qs, u"notes.txt"_qs, u"win\\style\\b.png"_qs}));
    ASSERT_EQ(items.size(), 3u);
    // The size is the length of the content, 5 for "12345", not the space it takes up in the
    // archive. The time equals kStamp because the process runs in UTC.
    EXPECT_EQ(items[0], (MediaItem{u"ZIP_GENERIC"_qs, zip, "fotos/IMG_1.JPG", 5, kStamp.toSecsSinceEpoch(),
                                   0xCBF53A1Cu}));
    EXPECT_EQ(items[2].size, 7);

    test_support::writeFile(tmp.file(u"text.zip"_qs), "not a zip");
    EXPECT_TRUE(backup_scan::_indexar_zip_generico_items(tmp.file(u"text.zip"_qs)).empty());
    EXPECT_TRUE(backup_scan::_indexar_zip_generico_items(tmp.file(u"missing.zip"_qs)).empty());
}

// Each item knows where its entry sits, so that reading it needs no lookup by name; a
// repeated name points at its first entry, which is what a lookup by name would open.
TEST(ArchiveListing, ItemsPointAtTheFirstEntryOfTheirName) {
    TempDir tmp;
    const QString zip = tmp.file(u"dup.zip"_qs);
    makeZip(zip,
            {{u"a/x.jpg"_qs, "first"}, {u"b.json"_qs}, {u"b.jpg"_qs, "other"}, {u"a/x.jpg"_qs, "second"}});
    const std::vector<MediaItem> items = backup_scan::_indexar_zip_generico_items(zip);
    ASSERT_EQ(members(items), (QStringList{u"a/x.jpg"_qs, u"b.jpg"_qs, u"a/x.jpg"_qs}));
    // The index counts the entries of the archive and not the items kept. b.json sits at 1 and is
    // dropped, so b.jpg is 2. The last item comes from entry 3 but shares its name with entry 0,
    // so it gets 0 and reads "first".
    EXPECT_EQ(items[0].entry_index, 0u);
    EXPECT_EQ(items[1].entry_index, 2u);
    EXPECT_EQ(items[2].entry_index, 0u);
    EXPECT_EQ(backup_io::_read_head_bytes_for_item(items[2]), QByteArray("first"));
    EXPECT_EQ(backup_io::_read_head_bytes_for_item(items[1]), QByteArray("other"));
}

TEST(ArchiveListing, EntryTimeIsTheStoredFieldsInLocalTime) {
    TempDir tmp;
    const QString zip = tmp.file(u"t.zip"_qs);
    makeZip(zip, {{u"a.jpg"_qs}, {u"b.jpg"_qs}});
    // Give b.jpg the fields month 0, day 0 (central and local header alike): mktime
    // carries them over to the last day of the month before December.
    QByteArray bytes = test_support::readFile(zip);
    // Overwrites the date in the header found at the given occurrence, counted from 0. Each search
    // starts one byte after the last hit, so occurrence 1 skips the header of a.jpg and stops at
    // that of b.jpg.
    const auto patchDate = [&](const char *signature, int dateOffset, int occurrence) {
        qsizetype at = -1;
        for (int k = 0; k <= occurrence; ++k) {
            at = bytes.indexOf(signature, at + 1);
        }
        ASSERT_GE(at, 0);
        // The year from 1980 fills the top seven bits, above month and day. 41 shifted by 9 is
        // 0x5200, stored low byte first as 00 52, which leaves month and day at zero.
        const int date = (2021 - 1980) << 9;
        bytes[at + dateOffset] = char(date & 0xFF);
        bytes[at + dateOffset + 1] = char(date >> 8);
    };
    // A ZIP keeps the date twice, at byte 14 of the central header and byte 12 of the local one.
    // Both are changed, so the result does not depend on which copy is read.
    patchDate("PK\x01\x02", 14, 1);
    patchDate("PK\x03\x04", 12, 1);
    test_support::writeFile(zip, bytes);

    // Month 0 is one before January, so it becomes December 2020. Day 0 is one before the first of
    // that month, which gives 30 November 2020, still at 12:00.
    const qint64 dayZero =
        QDateTime(QDate(2020, 11, 30), QTime(12, 0, 0), QTimeZone::utc()).toSecsSinceEpoch();
    {
        // No zone is set in this block, so it needs the process to be running in UTC already.
        const auto items = backup_scan::_indexar_zip_generico_items(zip);
        ASSERT_EQ(items.size(), 2u);
        EXPECT_EQ(items[0].mtime_epoch, kStamp.toSecsSinceEpoch());
        EXPECT_EQ(items[1].mtime_epoch, dayZero);
    }
    {
        // Three hours behind UTC, no summer time, in a form the C runtimes of Linux and
        // Windows both read.
        LocalZone zone("BRT3");
        const auto items = backup_scan::_indexar_zip_generico_items(zip);
        ASSERT_EQ(items.size(), 2u);
        // The stored 12:00 now means noon in a zone three hours behind UTC, which is 15:00 UTC, so
        // the epoch value grows by 10800 seconds. The file is unchanged and just the reading of it
        // differs.
        EXPECT_EQ(items[0].mtime_epoch, kStamp.toSecsSinceEpoch() + 3 * 3600);
        EXPECT_EQ(items[1].mtime_epoch, dayZero + 3 * 3600);
    }
}

// ---- Signature --------------------------------------------------------------------------

TEST(Signature, FeedsSizeWholeSecondsAndOneOrTwoChunkDigests) {
    TempDir tmp;
    // The 900 milliseconds tell cutting from rounding: the signature must use 1700000000, while
    // rounding would give 1700000001.
    const QDateTime when = QDateTime::fromMSecsSinceEpoch(1'700'000'000'900, QTimeZone::utc());
    // One byte more than the default chunk of 1048576, the smallest size that needs a second
    // digest. The pattern starts 0, 7, 14, so the last chunk, which begins one byte later, differs
    // from the first.
    QByteArray data(1048577, Qt::Uninitialized);
    for (qsizetype i = 0; i < data.size(); ++i) {
        data[i] = char((i * 7 + i / 251) & 0xFF);
    }
    const QByteArray oneChunk = data.left(1048576);
    test_support::writeFile(tmp.file(u"one"_qs), oneChunk);
    test_support::writeFile(tmp.file(u"two"_qs), data);
    test_support::writeFile(tmp.file(u"empty"_qs), QByteArray());
    // The times are set after the files are written, as writing would replace them. The signature
    // contains the time, so the expected values depend on it.
    for (const char *name : {"one", "two", "empty"}) {
        setMtime(tmp.file(QLatin1String(name)), when);
    }

    EXPECT_EQ(backup_scan::_zip_signature_fast(tmp.file(u"one"_qs)),
              expectedSignature(1048576, 1700000000, oneChunk, nullptr));
    // The last chunk is counted back from the end of the file and may overlap the first. Here it
    // covers bytes 1 to 1048576 and shares all but one byte with the first chunk.
    const QByteArray tail = data.mid(1);
    EXPECT_EQ(backup_scan::_zip_signature_fast(tmp.file(u"two"_qs)),
              expectedSignature(1048577, 1700000000, oneChunk, &tail));
    // An empty file still adds one digest, that of zero bytes. A missing file adds none, so the
    // two have different signatures even if the empty one had time 0.
    EXPECT_EQ(backup_scan::_zip_signature_fast(tmp.file(u"empty"_qs)),
              expectedSignature(0, 1700000000, QByteArray(), nullptr));
    // With a chunk size of 4 and ten bytes, the first chunk is bytes 0 to 3 and the last is bytes
    // 6 to 9. Bytes 4 and 5 do not enter the signature except through the size.
    const QByteArray last4 = data.mid(6, 4);
    test_support::writeFile(tmp.file(u"ten"_qs), data.left(10));
    setMtime(tmp.file(u"ten"_qs), when);
    EXPECT_EQ(backup_scan::_zip_signature_fast(tmp.file(u"ten"_qs), 4),
              expectedSignature(10, 1700000000, data.left(4), &last4));

    // Missing: the status part alone, over zeros.
    EXPECT_EQ(backup_scan::_zip_signature_fast(tmp.file(u"missing"_qs)),
              QString::fromLatin1(QCryptographicHash::hash("0|0|", QCryptographicHash::Sha1).toHex()));
}

TEST(Signature, BeforeNineteenSeventyCountsWholeSecondsTowardZero) {
    TempDir tmp;
    test_support::writeFile(tmp.file(u"old"_qs), "x");
    run(QStringLiteral("touch"), {u"-d"_qs, u"@-1.5"_qs, tmp.file(u"old"_qs)}, tmp.path());
    // Makes sure that the file system has kept the negative time with its fraction. Without that
    // the next check would prove nothing about rounding.
    ASSERT_EQ(QFileInfo(tmp.file(u"old"_qs)).lastModified().toMSecsSinceEpoch(), -1500);
    // -1.5 seconds must become -1. Rounding down would give -2, and the signature would be a
    // different one.
    EXPECT_EQ(backup_scan::_zip_signature_fast(tmp.file(u"old"_qs)), expectedSignature(1, -1, "x", nullptr));
}

// ---- Indexing a list of archives ----------------------------------------------------------

class IndexTakeout : public ::testing::Test {
protected:
    // Prepares three kinds of input: a Takeout archive, an ordinary archive and a text file named
    // .zip. Of the six entries in the first, three remain, among them two that lie outside "Google
    // Fotos": once an archive counts as Takeout, its other media is listed too.
    void SetUp() override {
        takeout = tmp.file(u"src/takeout-20240101T000000Z-001.zip"_qs);
        makeZip(takeout, {{u"readme.jpg"_qs},
                          {u"Takeout/Google Fotos/"_qs},
                          {u"Takeout/Google Fotos/Album/IMG_1.jpg"_qs},
                          {u"Takeout/Google Fotos/Album/IMG_1.jpg.json"_qs},
                          {u"Takeout/Drive/scan.png"_qs},
                          {u"../outside.jpg"_qs}});
        plain = tmp.file(u"src/plain.zip"_qs);
        makeZip(plain, {{u"fotos/DSC1.JPG"_qs}});
        fake = tmp.file(u"src/fake.zip"_qs);
        test_support::writeFile(fake, "plain text with a .zip name");
    }

    // Appends each progress call to `reports`, which is not cleared between calls. A test that
    // indexes twice has to check the reports before the second call.
    backup_scan::TakeoutIndexing index(const QStringList &zips, backup_index::TrvIndex *trvIndex) {
        return backup_scan::indexar_takeout_items(zips, trvIndex, [this](int pct, const QString &text) {
            reports.push_back({pct, text});
        });
    }

    TempDir tmp;
    QString takeout, plain, fake;
    std::vector<Report> reports;
    const QStringList takeoutMembers = {u"readme.jpg"_qs, u"Takeout/Google Fotos/Album/IMG_1.jpg"_qs,
                                        u"Takeout/Drive/scan.png"_qs};
};

TEST_F(IndexTakeout, ListsEveryArchiveOnceAndHandsBackTheTakeoutSignatures) {
    backup_index::TrvIndex trvIndex(tmp.file(u"dest/.trv-index"_qs));
    // The first archive is given again at the end. It must be skipped through its signature
    // although the index does not hold it, so signatures met earlier in the same call have to
    // count as known.
    const auto result = index({takeout, fake, plain, takeout}, &trvIndex);

    EXPECT_EQ(members(result.items), takeoutMembers + QStringList{u"fotos/DSC1.JPG"_qs});
    for (size_t i = 0; i < result.items.size(); ++i) {
        EXPECT_EQ(result.items[i].source_type, i < 3 ? u"TAKEOUT_ZIP"_qs : u"ZIP_GENERIC"_qs);
        EXPECT_EQ(result.items[i].origin, i < 3 ? takeout : plain);
    }
    // Each archive gives one report, also the unreadable one and the skipped one. The percentage
    // is position over total, so the second of four gives 50, and the text shows how the archive
    // was treated.
    EXPECT_EQ(reports, (std::vector<Report>{{25, u"Indexando Takeout (1/4)"_qs},
                                            {50, u"Indexando ZIP genérico (2/4)"_qs},
                                            {75, u"Indexando ZIP genérico (3/4)"_qs},
                                            {100, u"Pulando ZIP já conhecido (4/4)"_qs}}));
    const QString sig = backup_scan::_zip_signature_fast(takeout);
    EXPECT_EQ(result.listed, (std::vector<backup_scan::ListedTakeout>{{sig, takeout}}));
    // Recording is the caller's job, once the items are done.
    EXPECT_FALSE(trvIndex.has_zip(sig));
}

TEST_F(IndexTakeout, KnownSignatureIsSkippedAlsoWhenTheArchiveMoved) {
    backup_index::TrvIndex trvIndex(tmp.file(u"dest/.trv-index"_qs));
    trvIndex.add_zip(backup_scan::_zip_signature_fast(takeout), takeout, 1);
    const QString moved = tmp.file(u"elsewhere/takeout-20240101T000000Z-001.zip"_qs);
    QDir().mkpath(tmp.file(u"elsewhere"_qs));
    ASSERT_TRUE(QFile::copy(takeout, moved));
    // The signature includes the modification time, which a copy need not keep. Setting it back
    // leaves the path as the one difference, and the path is not part of the signature.
    setMtime(moved, QFileInfo(takeout).lastModified());

    const auto result = index({moved, plain}, &trvIndex);
    EXPECT_EQ(members(result.items), QStringList{u"fotos/DSC1.JPG"_qs});
    // A skipped archive is not handed back, so the caller has nothing to record a second time.
    EXPECT_TRUE(result.listed.empty());
    EXPECT_EQ(reports, (std::vector<Report>{{50, u"Pulando ZIP já conhecido (1/2)"_qs},
                                            {100, u"Indexando ZIP genérico (2/2)"_qs}}));

    // A new modification time makes it another archive.
    setMtime(moved, QDateTime::currentDateTimeUtc().addDays(-3));
    EXPECT_EQ(members(index({moved}, &trvIndex).items), takeoutMembers);
}

TEST_F(IndexTakeout, WithoutAnIndexEveryTakeoutArchiveIsRead) {
    // Without an index, repeats within one call are read again too, and each reading hands back
    // its signature. Compare the first test of this group, where the repeated archive was skipped.
    const auto result = index({takeout, takeout, takeout}, nullptr);
    EXPECT_EQ(members(result.items), takeoutMembers + takeoutMembers + takeoutMembers);
    EXPECT_EQ(result.listed.size(), 3u);
    // The fraction is cut off: one of three is 33.3 and gives 33, two of three is 66.6 and gives
    // 66.
    EXPECT_EQ(reports, (std::vector<Report>{{33, u"Indexando Takeout (1/3)"_qs},
                                            {66, u"Indexando Takeout (2/3)"_qs},
                                            {100, u"Indexando Takeout (3/3)"_qs}}));
}

TEST_F(IndexTakeout, UnusableIndexCountsEveryArchiveAsNew) {
    const QString dir = tmp.file(u"dest/.trv-index"_qs);
    backup_index::TrvIndex trvIndex(dir);
    // Removes the table through a second connection while the index object stays open, so its
    // lookups fail from here on. The archive must then be read, since skipping it could lose its
    // items.
    sqlite_db::Connection(trvIndex.db_path(), 0).exec(u"DROP TABLE zips;"_qs);
    const auto result = index({takeout}, &trvIndex);
    EXPECT_EQ(members(result.items), takeoutMembers);
    EXPECT_EQ(reports, (std::vector<Report>{{100, u"Indexando Takeout (1/1)"_qs}}));
}

TEST_F(IndexTakeout, NoArchivesNoSinkAndFailingSink) {
    backup_index::TrvIndex trvIndex(tmp.file(u"dest/.trv-index"_qs));
    EXPECT_TRUE(index({}, &trvIndex).items.empty());
    EXPECT_TRUE(reports.empty());

    // The progress function is optional. This call records nothing in the index, so the Takeout
    // archive is still new to the run further down.
    EXPECT_EQ(members(backup_scan::indexar_takeout_items({takeout, plain}, &trvIndex).items),
              takeoutMembers + QStringList{u"fotos/DSC1.JPG"_qs});

    int calls = 0;
    const auto failing = [&](int, const QString &) {
        ++calls;
        throw std::runtime_error("sink broke");
    };
    // The plain archive stands in the list twice and is listed twice, even with an index: skipping
    // by signature applies to Takeout archives.
    const auto result = backup_scan::indexar_takeout_items({plain, takeout, plain}, &trvIndex, failing);
    // An exception from the progress function must neither end the run nor stop later reports, so
    // three archives still give three calls.
    EXPECT_EQ(calls, 3);
    EXPECT_EQ(members(result.items),
              QStringList{u"fotos/DSC1.JPG"_qs} + takeoutMembers + QStringList{u"fotos/DSC1.JPG"_qs});
}

TEST(IndexTakeoutProgress, PercentIsTheWholePartOfTheDoubleQuotient) {
    QStringList missing;
    for (int i = 1; i <= 100; ++i) {
        missing << QStringLiteral("/nonexistent/%1.zip").arg(i);
    }
    std::vector<int> pcts;
    QStringList texts;
    // None of these paths exists, which keeps the test quick: a missing archive gives no items but
    // still counts as one step of the progress.
    backup_scan::indexar_takeout_items(missing, nullptr, [&](int pct, const QString &text) {
        pcts.push_back(pct);
        texts << text;
    });
    ASSERT_EQ(pcts.size(), 100u);
    // Whole-number arithmetic, 29 * 100 / 100, would give 29 here. The test fixes the lower value,
    // so changing the formula shows up even though the text says 29/100.
    EXPECT_EQ(pcts[28], 28);  // 29 / 100 * 100 is 28.999... in binary floating point
    EXPECT_EQ(pcts[99], 100);
    EXPECT_EQ(texts[28], u"Indexando ZIP genérico (29/100)"_qs);
}

// ---- Loose files --------------------------------------------------------------------------

namespace {

QStringList origins(const std::vector<MediaItem> &items) {
    QStringList paths;
    for (const MediaItem &item : items) {
        paths << item.origin;
    }
    return paths;
}

// Names of a folder's entries in the order the file system lists them.
QStringList listingOrder(const QString &folder, QDir::Filters filter) {
    QDir dir(folder);
    // Without this QDir sorts by name, and the order to compare with would be lost. The check
    // relies on the folder staying unchanged between the scan and this second listing.
    dir.setSorting(QDir::Unsorted);
    return dir.entryList(filter | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
}

// Checks the walk order under `folder`: its own files first in listing order, then
// each sub-folder's whole sub-tree, in listing order. Returns the items consumed.
qsizetype checkWalkOrder(const QStringList &found, qsizetype at, const QString &folder) {
    // `at` is the position of the next expected path. With three pictures in the root they take 0
    // to 2, and the first sub-folder goes on at 3. value() gives an empty string past the end, so
    // a list that is too short fails a comparison instead of reading out of range.
    for (const QString &name : listingOrder(folder, QDir::Files)) {
        if (name.endsWith(u".jpg"_qs)) {
            EXPECT_EQ(found.value(at), hostJoin(folder, name));
            ++at;
        }
    }
    for (const QString &sub : listingOrder(folder, QDir::Dirs)) {
        if (!QFileInfo(folder + u'/' + sub).isSymLink()) {
            // The sub-folder's whole tree is consumed before the next sub-folder starts, so the
            // returned position is where the next one has to begin.
            at = checkWalkOrder(found, at, hostJoin(folder, sub));
        }
    }
    return at;
}

}  // namespace

TEST(ScanLooseFiles, NoFolderGivesNothing) {
    TempDir tmp;
    test_support::writeFile(tmp.file(u"a.jpg"_qs), "x");
    EXPECT_TRUE(backup_scan::scan_outras_fotos(QString()).empty());
    EXPECT_TRUE(backup_scan::scan_outras_fotos(tmp.file(u"a.jpg"_qs)).empty());
    EXPECT_TRUE(backup_scan::scan_outras_fotos(tmp.file(u"missing"_qs)).empty());
    // The last case is a real folder, but neither a text file nor an archive inside it counts as a
    // loose picture or video.
    test_support::writeFile(tmp.file(u"other/notes.txt"_qs), "x");
    test_support::writeFile(tmp.file(u"other/deep/a.zip"_qs), "x");
    EXPECT_TRUE(backup_scan::scan_outras_fotos(tmp.file(u"other"_qs)).empty());
}

TEST(ScanLooseFiles, FolderFilesFirstThenEachSubTreeInListingOrder) {
    TempDir tmp;
    const QString root = tmp.path();
    for (const char *rel :
         {"r1.jpg", "r2.jpg", "r3.jpg", "a/a1.jpg", "a/a2.jpg", "a/x/ax1.jpg", "a/x/y/axy.jpg", "a/z/az.jpg",
          "b/b1.jpg", "b/q/bq.jpg", "c/c1.jpg", ".hidden/h.jpg", "d/e/f/g/deep.jpg"}) {
        test_support::writeFile(root + u'/' + QLatin1String(rel), "x");
    }
    const QStringList found = origins(backup_scan::scan_outras_fotos(root));
    // The size is checked as well as the walk, because the walk looks just at the paths it expects
    // and would not notice extra ones after them.
    EXPECT_EQ(found.size(), 13);
    EXPECT_EQ(checkWalkOrder(found, 0, root), 13);
}

TEST(ScanLooseFiles, MediaTestStatusAndLinks) {
#ifdef _WIN32
    GTEST_SKIP() << "needs symbolic links; QFile::link makes shortcut files on Windows";
#endif
    TempDir tmp;
    const QString root = tmp.file(u"src"_qs);
    // The fraction of 999 milliseconds has to be cut off, giving 1600000000, where rounding would
    // give the next second.
    const QDateTime when = QDateTime::fromMSecsSinceEpoch(1'600'000'000'999, QTimeZone::utc());
    const auto put = [&](const QString &rel, const QByteArray &content) {
        test_support::writeFile(root + u'/' + rel, content);
        setMtime(root + u'/' + rel, when);
    };
    put(u"IMG.JPG"_qs, "12345");
    put(u"clip.Mov"_qs, "123");
    put(u"meta.json"_qs, "{}");
    put(u"pack.zip"_qs, "PK");
    put(u"Thumbs.db"_qs, "x");
    put(u"noext"_qs, "x");
    test_support::writeFile(tmp.file(u"outside/target.png"_qs), "1234567");
    // A size and a time of its own show that the status reported for the link is that of its
    // target: 7 bytes and 100 seconds earlier.
    setMtime(tmp.file(u"outside/target.png"_qs), when.addSecs(-100));
    test_support::writeFile(tmp.file(u"outside/inner.jpg"_qs), "x");
    ASSERT_TRUE(QFile::link(tmp.file(u"outside/target.png"_qs), root + u"/link.png"_qs));
    ASSERT_TRUE(QFile::link(tmp.file(u"outside/gone.jpg"_qs), root + u"/broken.jpg"_qs));
    // The name looks like a picture, but the link leads to a folder. It is neither taken as a file
    // nor entered, so inner.jpg must not appear.
    ASSERT_TRUE(QFile::link(tmp.file(u"outside"_qs), root + u"/folderlink.jpg"_qs));

    std::vector<MediaItem> items = backup_scan::scan_outras_fotos(root);
    // The scan returns items in the file system's order, which can differ between machines.
    // Sorting by path allows a fixed expected list, with capitals before small letters.
    std::sort(items.begin(), items.end(),
              [](const MediaItem &a, const MediaItem &b) { return a.origin < b.origin; });
    const qint64 t = 1'600'000'000;
    // Endings match in any case, and the JSON, ZIP, .db and extensionless files are missing. The
    // broken link stays in the list with size and time 0, as its target has no status to read.
    EXPECT_EQ(items, (std::vector<MediaItem>{
                         {u"OUTRAS_FS"_qs, root + u"/IMG.JPG"_qs, QByteArray(), 5, t},
                         {u"OUTRAS_FS"_qs, root + u"/broken.jpg"_qs, QByteArray(), 0, 0},
                         {u"OUTRAS_FS"_qs, root + u"/clip.Mov"_qs, QByteArray(), 3, t},
                         {u"OUTRAS_FS"_qs, root + u"/link.png"_qs, QByteArray(), 7, t - 100},
                     }));
}

TEST(ScanLooseFiles, SourcePathIsKeptAsGiven) {
    TempDir tmp;
    test_support::writeFile(tmp.file(u"src/sub/a.jpg"_qs), "x");
    // The "./" must survive, and the slash at the end must not be doubled. The origins start with
    // the text the caller gave, not with a tidied path.
    const QString given = tmp.path() + u"/src/./sub/"_qs;
    EXPECT_EQ(origins(backup_scan::scan_outras_fotos(given)), QStringList{given + u"a.jpg"_qs});
    const QString up = tmp.path() + u"/src/sub/../sub"_qs;
    EXPECT_EQ(origins(backup_scan::scan_outras_fotos(up)), QStringList{hostJoin(up, u"a.jpg"_qs)});
}

#ifndef Q_OS_WIN
namespace {

// Folder permissions do not bind root: run the walk as "nobody" then.
class Unprivileged {
public:
    // Changes just the effective user. The real user stays root, which is what allows the
    // destructor to change back. EXPECT is used because a fatal assertion contains a return and
    // cannot stand in a constructor.
    Unprivileged() {
        if (::geteuid() == 0) {
            EXPECT_EQ(::seteuid(65534), 0);
            wasRoot_ = true;
        }
    }
    ~Unprivileged() {
        // Changes back just when the constructor has switched; for an ordinary user there is
        // nothing to undo.
        if (wasRoot_) {
            EXPECT_EQ(::seteuid(0), 0);
        }
    }

private:
    bool wasRoot_ = false;
};

void setMode(const QString &path, QFileDevice::Permissions permissions) {
    ASSERT_TRUE(QFile::setPermissions(path, permissions)) << s(path);
}

// "nobody" is neither the owner nor, as a rule, in the group, so the read and search bits for
// others are the ones that let the walk in.
constexpr auto kOpen = QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner |
                       QFileDevice::ReadGroup | QFileDevice::ExeGroup | QFileDevice::ReadOther |
                       QFileDevice::ExeOther;
constexpr auto kReadOnly = QFileDevice::ReadOwner | QFileDevice::ReadGroup | QFileDevice::ReadOther;

}  // namespace

TEST(ScanLooseFiles, UnlistableFoldersArePassedOverAndUnreadableStatusGivesZeros) {
    TempDir tmp;
    const QString root = tmp.path();
    for (const char *rel :
         {"ok.jpg", "locked/x.jpg", "locked/sub/y.jpg", "nosearch/n.jpg", "nosearch/deeper/d.jpg",
          "z/after.jpg", "takeout/locked/takeout-20240131T101010Z-001.zip",
          "takeout/open/takeout-20240131T101010Z-002.zip"}) {
        test_support::writeFile(root + u'/' + QLatin1String(rel), "12");
    }
    // Opens the folders on the way, the root included as "", so that a refusal comes from the
    // three folders closed below and not from default permissions. "/locked/sub" has to be set
    // before "/locked" is closed, since an ordinary user could not reach it afterwards.
    for (const char *folder : {"", "/locked/sub", "/z", "/nosearch/deeper", "/takeout", "/takeout/open"}) {
        setMode(root + QLatin1String(folder), kOpen);
    }
    setMode(root + u"/locked"_qs, {});
    setMode(root + u"/takeout/locked"_qs, {});
    setMode(root + u"/nosearch"_qs, kReadOnly);  // names can be listed, nothing inside reached

    std::vector<MediaItem> items;
    QStringList takeouts, fromLocked;
    {
        // The block gives the rights back before the modes are changed below, because "nobody" may
        // not change folders that belong to another user.
        Unprivileged nobody;
        items = backup_scan::scan_outras_fotos(root);
        takeouts = backup_scan::listar_takeout_zips(root + u"/takeout"_qs);
        fromLocked = backup_scan::listar_takeout_zips(root + u"/takeout/locked"_qs);
    }
    // The folders are opened again before the checks, so that a failing expectation cannot leave
    // behind folders that an ordinary user is unable to delete.
    setMode(root + u"/locked"_qs, kOpen);
    setMode(root + u"/nosearch"_qs, kOpen);
    setMode(root + u"/takeout/locked"_qs, kOpen);

    std::sort(items.begin(), items.end(),
              [](const MediaItem &a, const MediaItem &b) { return a.origin < b.origin; });
    const qint64 t = QFileInfo(root + u"/ok.jpg"_qs).lastModified().toSecsSinceEpoch();
    // n.jpg can be listed but its status cannot be read, so it stays with size and time 0. The
    // closed folder and "deeper" add nothing, and after.jpg shows that the walk goes on past them.
    EXPECT_EQ(items, (std::vector<MediaItem>{
                         {u"OUTRAS_FS"_qs, root + u"/nosearch/n.jpg"_qs, QByteArray(), 0, 0},
                         {u"OUTRAS_FS"_qs, root + u"/ok.jpg"_qs, QByteArray(), 2, t},
                         {u"OUTRAS_FS"_qs, root + u"/z/after.jpg"_qs, QByteArray(), 2,
                          QFileInfo(root + u"/z/after.jpg"_qs).lastModified().toSecsSinceEpoch()},
                     }));
    EXPECT_EQ(takeouts, QStringList{root + u"/takeout/open/takeout-20240131T101010Z-002.zip"_qs});
    // A starting folder that cannot be listed gives an empty result, just like a missing one.
    EXPECT_TRUE(fromLocked.isEmpty());
}
#endif
