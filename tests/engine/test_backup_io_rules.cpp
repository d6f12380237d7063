/*
 * Checks the rules by which a media entry becomes a place in the backup tree: filters on its name,
 * a date from its name or time stamp, the album, the cleaned name, and then a relative target path
 * whose collisions are settled against what lies on disk. Most tests walk a table of inputs and
 * expected results and print the input on failure. Expected paths are written with "\" and
 * converted to host form, so one table serves both platforms. Where the length rule differs by
 * host, the tests pass name_fit::WINDOWS or name_fit::POSIX explicitly and can check both results
 * on either system. Tests that create files do so under a TempDir, while the time-zone tests
 * change the process-wide TZ and leave it at UTC.
 */
#include <gtest/gtest.h>

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <ctime>
#include <limits>
#include <optional>
#include <vector>

#include "backup_io.h"
#include "code_points.h"
#include "name_fit.h"
#include "pathrules.h"
#include "test_support.h"
#include "trv_error.h"

using namespace backup_io;
using test_support::TempDir;
using test_support::writeFile;

namespace {

// Gives the failure messages UTF-8 text, since a std::string can be streamed into a gtest
// assertion as it is.
std::string s(const QString &q) {
    return q.toStdString();
}

// A relative path written with "\" in host form.
QString hostRel(QString path) {
    // The parameter is taken by value because replace() works in place; the caller's string keeps
    // its "\".
    return path.replace(QLatin1Char('\\'), pathrules::host::sep());
}

// Size is fixed at 1 because the rules tested with these items work from type, origin, member and
// time. A null member becomes an empty byte array, which is how the tests below describe a loose
// file whose name comes from its origin.
MediaItem item(const QString &type, const QString &origin, const QString &member, qint64 mtime) {
    return MediaItem{type, origin, member.toUtf8(), 1, mtime};
}

// 2023-05-10 12:00:00 UTC
constexpr qint64 kMay2023 = 1683720000;

// The base name of an entry name, "/" separating.
QString winBase(const QString &name) {
    // Without a "/" lastIndexOf() gives -1, so mid(0) returns the whole name.
    return name.mid(name.lastIndexOf(u'/') + 1);
}

// Counts units, not UTF-16 code units: an emoji repeated 176 times gives a QString of size 352.
// Zero or negative times give an empty string.
QString repeated(const QString &unit, int times) {
    QString out;
    for (int i = 0; i < times; ++i) {
        out += unit;
    }
    return out;
}

}  // namespace

TEST(MediaItem, ComparesByEveryField) {
    const MediaItem a{SOURCE_OUTRAS_FS, u"/a.jpg"_qs, QByteArray(), 3, 4};
    MediaItem b = a;
    EXPECT_EQ(a, b);
    // Only the size differs now, so the inequality proves that size takes part in the comparison.
    b.size = 5;
    EXPECT_NE(a, b);
    EXPECT_FALSE(a.isArchiveEntry());
    EXPECT_TRUE(item(SOURCE_ZIP_GENERIC, u"z.zip"_qs, u"a"_qs, 0).isArchiveEntry());
}

// ---- Source filters -------------------------------------------------------------

TEST(SourceFilters, SafeMember) {
    // Both "/" and "\" separate levels, whatever the host. What counts is whether the path climbs
    // above its start: "x/../a.jpg" goes down one and back up one, so it passes, while the second
    // ".." of "x/../../a.jpg" leads outside. A path must also end in a real name, so "x/.." and
    // "x/." fail. A leading ".." is refused even as part of a longer name ("..a.jpg"), but dots
    // inside a level, as in "a..b/c.jpg", are fine.
    const std::vector<std::pair<QString, bool>> cases = {
        {u""_qs, false},
        {u"/a.jpg"_qs, false},
        {u"\\a.jpg"_qs, false},
        {u"../a.jpg"_qs, false},
        {u"x/../../a.jpg"_qs, false},
        {u"x\\..\\..\\a.jpg"_qs, false},
        {u"x/../a.jpg"_qs, true},
        {u"./a.jpg"_qs, true},
        {u"..a.jpg"_qs, false},
        {u"x/.."_qs, false},
        {u"x/."_qs, false},
        {u"C:.."_qs, false},
        {u"C:/a.jpg"_qs, true},
        {u"Takeout/Google Fotos/Album/a.jpg"_qs, true},
        {u"a..b/c.jpg"_qs, true},
    };
    for (const auto &[name, expected] : cases) {
        EXPECT_EQ(_is_safe_member(name), expected) << s(name);
    }
}

TEST(SourceFilters, MediaName) {
    // This filter works by exclusion: folder entries, names ending in ".json" and the two system
    // files are refused in any letter case, and everything else passes, even "notes.txt". The
    // system files are compared as whole base names, so "thumbs.db.jpg" passes, and "json" without
    // a dot is no extension.
    const std::vector<std::pair<QString, bool>> cases = {
        {u""_qs, false},
        {u"Takeout/Google Fotos/Album/"_qs, false},
        {u"Album\\"_qs, false},
        {u"Album/a.JSON"_qs, false},
        {u"Album/a.jpg.json"_qs, false},
        {u"Album/Thumbs.DB"_qs, false},
        {u"desktop.ini"_qs, false},
        {u"Album\\DESKTOP.INI"_qs, false},
        {u"Album/notes.txt"_qs, true},
        {u"Album/scan.tif"_qs, true},
        {u"Album/json"_qs, true},
        {u"Album/thumbs.db.jpg"_qs, true},
    };
    for (const auto &[name, expected] : cases) {
        EXPECT_EQ(_is_media_name(name), expected) << s(name);
    }
}

TEST(SourceFilters, MediaPathOnTheHost) {
    const QString dir = pathrules::host::abspath(u"Fotos"_qs);
    // Unlike the member filter above, this one accepts known media extensions only: "scan.tif"
    // passes there but fails here. The extension starts at the last dot, so "a.b.mp4" is a video,
    // and leading dots start none, so ".mp4" and "..mp4" are names without an extension.
    const std::vector<std::pair<QString, bool>> cases = {
        {u"IMG_1.JPG"_qs, true}, {u"clip.MKV"_qs, true}, {u"scan.tif"_qs, false}, {u".mp4"_qs, false},
        {u"..mp4"_qs, false},    {u"a.b.mp4"_qs, true},  {u"a."_qs, false},       {u"Thumbs.db"_qs, false},
        {u"song.Mp3"_qs, true},  {u"x.heic"_qs, true},   {u"noext"_qs, false},
    };
    for (const auto &[name, expected] : cases) {
        const QString path = pathrules::host::join(dir, name);
        EXPECT_EQ(_is_media_path_fs(path), expected) << s(path);
    }
    // Only the base name decides, not the folders.
    EXPECT_FALSE(_is_media_path_fs(pathrules::host::join({dir, u"x.jpg"_qs, u"notes"_qs})));
#ifndef Q_OS_WIN
    // On POSIX a "\" is part of the file name, so this file is a video, not ".mp4".
    EXPECT_TRUE(_is_media_path_fs(u"/f/x\\.mp4"_qs));
#endif
}

// ---- Destination tree -------------------------------------------------------------

TEST(DestinationTree, NormJoinUsesTheHostRules) {
    // The empty part leaves no doubled separator or extra level behind. Callers can therefore pass
    // an empty album or subfolder and have that level vanish.
    EXPECT_EQ(_norm_join({u"Duplicados"_qs, u""_qs, u"2024"_qs, u"Março"_qs, u"a.jpg"_qs}),
              hostRel(u"Duplicados\\2024\\Março\\a.jpg"_qs));
    // The join also normalizes: ".." cancels "b" and leaves "a\c". When everything cancels, as in
    // the next case, the result is "." and not an empty string.
    EXPECT_EQ(_norm_join(u"a/b"_qs, u"../c"_qs), hostRel(u"a\\c"_qs));
    EXPECT_EQ(_norm_join(u"a"_qs, u".."_qs), u"."_qs);
    EXPECT_EQ(_norm_join(u"x"_qs), u"x"_qs);
    const QString root = pathrules::host::abspath(u"dest"_qs);
    EXPECT_EQ(_norm_join(root + pathrules::host::sep(), u"x"_qs), pathrules::host::join(root, u"x"_qs));
}

TEST(DestinationTree, RootAndBasesAreAbsolute) {
    // A relative destination is resolved against the current folder, so the expected root is built
    // from it too. "dest/./x/.." and a trailing separator must both reduce to this same root,
    // otherwise one destination would have several spellings.
    const QString root = pathrules::host::join(pathrules::host::currentFolder(), u"dest"_qs);
    EXPECT_EQ(_dest_root(u"dest/./x/.."_qs), root);
    EXPECT_EQ(_dest_root(root + pathrules::host::sep()), root);
    EXPECT_EQ(_dest_google_fotos(u"dest"_qs), pathrules::host::join(root, u"Google Fotos"_qs));
    EXPECT_EQ(_dest_outras_base(u"dest"_qs), pathrules::host::join(root, u"Outras Fotos-Vídeos"_qs));
    EXPECT_EQ(_dest_duplicados_base(u"dest"_qs), pathrules::host::join(root, u"Duplicados"_qs));
    EXPECT_EQ(_dest_danificados_base(u"dest"_qs), pathrules::host::join(root, u"Danificados"_qs));
    EXPECT_EQ(_dest_index_dir(u"dest"_qs), pathrules::host::join(root, u".trv-index"_qs));
    EXPECT_FALSE(QFileInfo::exists(root)) << "the bases only compute paths";
}

TEST(DestinationTree, EnsureDir) {
    TempDir tmp;
    const QString nested = _norm_join({tmp.path(), u"a"_qs, u"b é"_qs, u"c"_qs});
    // Creates the missing parents as well, here "a" and "b é", and accepts a folder that already
    // exists, so callers need not test first.
    _ensure_dir(nested);
    EXPECT_TRUE(QFileInfo(nested).isDir());
    EXPECT_NO_THROW(_ensure_dir(nested));

    const QString file = tmp.file(u"plain.txt"_qs);
    writeFile(file, "x");
    // A file in the folder's place, a file as one of its parents and an empty path are all
    // reported by an exception. Callers learn of the failure here and not at the first write into
    // the folder.
    EXPECT_THROW(_ensure_dir(file), trv::OSError);
    EXPECT_THROW(_ensure_dir(_norm_join(file, u"sub"_qs)), trv::OSError);
    EXPECT_THROW(_ensure_dir(QString()), trv::OSError);
    // If nothing were thrown, this block would pass without checking anything; the EXPECT_THROW on
    // the same path above covers that case.
    try {
        _ensure_dir(file);
    } catch (const trv::OSError &e) {
        EXPECT_TRUE(e.message().contains(file)) << s(e.message());
    }
}

// ---- Dates ----------------------------------------------------------------------------

TEST(Dates, InferDateFromName) {
    // The year must start with "20", the month lie in 1 to 12 and the day be at least 1, but the
    // day is not checked against the month: 2024-02-31 is returned as it stands. That is enough
    // for folders, which use year and month. Separators may differ within one date, and digits may
    // touch other characters, as in "x120240101y". In "20241399_20240101.jpg" the first run of
    // digits has month 13, and the valid date after it is not used.
    const std::vector<std::pair<QString, std::optional<NameDate>>> cases = {
        {u"IMG_20240131_101010.jpg"_qs, NameDate{2024, 1, 31}},
        {u"2024-01-31 10.10.10.jpg"_qs, NameDate{2024, 1, 31}},
        {u"C:\\Fotos\\VID_20231205_WA0042.mp4"_qs, NameDate{2023, 12, 5}},
        {u"x120240101y.png"_qs, NameDate{2024, 1, 1}},
        {u"IMG_2024-02-31.jpg"_qs, NameDate{2024, 2, 31}},
        {u"IMG_2024_03.15.jpg"_qs, NameDate{2024, 3, 15}},
        {u"IMG_20241301.jpg"_qs, std::nullopt},
        {u"20241399_20240101.jpg"_qs, std::nullopt},
        {u"IMG_19991231.jpg"_qs, std::nullopt},
        {u"IMG_20240100.jpg"_qs, std::nullopt},
        {u""_qs, std::nullopt},
        // Only the base name is searched.
        {u"20240101/foto.jpg"_qs, std::nullopt},
        {u"20240101\\foto.jpg"_qs, std::nullopt},
        // Any decimal digit counts by its value; the leading "20" stays ASCII.
        {u"IMG_20٢٤-٠٣-١٥.jpg"_qs, NameDate{2024, 3, 15}},
        {QStringLiteral("a20") + QString::fromUcs4(U"\U0001D7D0\U0001D7D1") + u"0704.jpg"_qs,
         NameDate{2023, 7, 4}},
        {u"IMG_٢٠24-01-01.jpg"_qs, std::nullopt},
    };
    for (const auto &[name, expected] : cases) {
        EXPECT_EQ(_infer_date_from_name(name), expected) << s(name);
    }
}

class LocalTime : public ::testing::Test {
protected:
    // TZ belongs to the whole process, so each test must put it back or later tests would see its
    // zone. The value restored is UTC, not the one found at the start.
    void TearDown() override { setZone("UTC"); }
    static void setZone(const char *zone) {
        qputenv("TZ", zone);
        // Changing the variable alone is not enough: tzset() makes the C library read TZ again
        // before the next conversion.
        tzset();
    }
};

TEST_F(LocalTime, YearMonthFromEpochFollowsTheZone) {
    // 2024-06-30 22:30 UTC is already July in Central European summer time.
    const qint64 lateJune = 1719786600;
    // POSIX zone strings count the offset westwards, so "CET-1" is one hour ahead of UTC. Summer
    // time runs from the last Sunday in March to the last Sunday in October, which makes 22:30 UTC
    // on 30 June 00:30 on 1 July.
    setZone("CET-1CEST,M3.5.0,M10.5.0/3");
    EXPECT_EQ(_ym_from_epoch(lateJune), (YearMonth{2024, 7}));
    EXPECT_EQ(_ym_from_epoch(0), (YearMonth{1970, 1}));
    // 2024-01-31 23:30 UTC: winter time, one hour ahead.
    EXPECT_EQ(_ym_from_epoch(1706743800), (YearMonth{2024, 2}));

    // A zone without summer time, three hours behind UTC.
    setZone("<-03>3");
    // The same instant is 19:30 on 30 June here, so the month differs from the one in the first
    // zone.
    EXPECT_EQ(_ym_from_epoch(lateJune), (YearMonth{2024, 6}));
    // Epoch 0 is 21:00 on 31 December 1969 in this zone.
    EXPECT_EQ(_ym_from_epoch(0), (YearMonth{1969, 12}));
    // 400 days before the epoch lies in November 1968; the December 1969 result shows that the
    // value was raised to 0 before the conversion.
    EXPECT_EQ(_ym_from_epoch(-86400 * 400), (YearMonth{1969, 12})) << "negative counts as 0";
    // 2024-03-01 01:00 UTC is still February there.
    EXPECT_EQ(_ym_from_epoch(1709254800), (YearMonth{2024, 2}));
}

TEST_F(LocalTime, UnconvertibleEpochGivesTheCurrentMonth) {
    const QDate today = QDate::currentDate();
    // The largest 64-bit count of seconds lies in a year that the int fields of a struct tm cannot
    // hold, so the conversion fails. The fallback is today's month, so the item still gets a valid
    // year and month folder.
    const YearMonth ym = _ym_from_epoch(std::numeric_limits<qint64>::max());
    EXPECT_EQ(ym, (YearMonth{today.year(), today.month()}));
}

TEST(Dates, YearMonthForItemPrefersTheName) {
    // The time stamp is noon in the middle of the month, so no time zone can move it out of May.
    const MediaItem it = item(SOURCE_OUTRAS_FS, u"/x/IMG_20190704_1.jpg"_qs, QString(), kMay2023);
    EXPECT_EQ(_ym_for_item(it, u"IMG_20190704_1.jpg"_qs), (YearMonth{2019, 7}));
    // Month 13 is no date, so the item's time stamp decides.
    EXPECT_EQ(_ym_for_item(it, u"IMG_20191304_1.jpg"_qs), (YearMonth{2023, 5}));
    // The origin holds a valid date, 2019-07-04, yet the result is May 2023: the name passed in is
    // searched, not the item's own path.
    EXPECT_EQ(_ym_for_item(it, QString()), (YearMonth{2023, 5}));
}

TEST(Dates, MonthNames) {
    EXPECT_EQ(_month_name_pt(1), u"Janeiro"_qs);
    EXPECT_EQ(_month_name_pt(3), u"Março"_qs);
    EXPECT_EQ(_month_name_pt(12), u"Dezembro"_qs);
    // Numbers outside 1 to 12 give the placeholder "00" and no exception, so a caller always gets
    // a usable folder name.
    EXPECT_EQ(_month_name_pt(0), u"00"_qs);
    EXPECT_EQ(_month_name_pt(13), u"00"_qs);
    EXPECT_EQ(_month_name_pt(-1), u"00"_qs);
}

TEST(DestinationTree, TakeoutAlbum) {
    // The album is the level after the adjacent pair "Takeout" and "Google Fotos", matched in any
    // letter case and at any depth. Empty levels are skipped first, so "Takeout//Google
    // Fotos//A//IMG_1.jpg" reads as four levels and gives "A". Something must follow the album
    // level; otherwise that level is the file itself. "." and ".." are not accepted as albums, and
    // an empty result means that there is none.
    const std::vector<std::pair<QString, QString>> cases = {
        {u"Takeout/Google Fotos/Férias 2019/IMG_1.jpg"_qs, u"Férias 2019"_qs},
        {u"takeout\\GOOGLE FOTOS\\Férias\\sub\\IMG_1.jpg"_qs, u"Férias"_qs},
        {u"/Takeout/Google Fotos/A/IMG_1.jpg"_qs, u"A"_qs},
        {u"Backup/Takeout/Google Fotos/A/IMG_1.jpg"_qs, u"A"_qs},
        {u"Takeout//Google Fotos//A//IMG_1.jpg"_qs, u"A"_qs},
        {u"Takeout/Google Fotos/../IMG_1.jpg"_qs, u""_qs},
        {u"Takeout/Google Fotos/./IMG_1.jpg"_qs, u""_qs},
        {u"Takeout/Google Photos/A/IMG_1.jpg"_qs, u""_qs},
        {u"Takeout/Google Drive/IMG_1.jpg"_qs, u""_qs},
        {u"Takeout/Google Fotos/"_qs, u""_qs},
        // Directly in the Google Fotos folder: no album.
        {u"Takeout/Google Fotos/IMG_1.jpg"_qs, u""_qs},
        // Only the first pair counts.
        {u"Takeout/Google Fotos/IMG_1.jpg/Takeout/Google Fotos/B/x.jpg"_qs, u"IMG_1.jpg"_qs},
        {u""_qs, u""_qs},
    };
    for (const auto &[member, expected] : cases) {
        EXPECT_EQ(_takeout_album_from_member(member), expected) << s(member);
    }
}

// ---- Name cleaning --------------------------------------------------------------------

TEST(NameCleaning, CleanFilename) {
    // The result is never empty: a name that is blank, ends in a separator or comes down to "." or
    // ".." becomes "arquivo". Each forbidden character turns into one "_", so "ab:c|d?.jpg" gives
    // "ab_c_d_.jpg". One letter and a colon in front count as a drive and are dropped, but the
    // colon in "ab:c.jpg" is replaced. Device names are tested on the part before the last dot:
    // "CON.jpg" gets a "_", while "con.tar.gz" has the stem "con.tar" and stays.
    const QString stem200 = repeated(u"a"_qs, 200);
    const std::vector<std::pair<QString, QString>> cases = {
        {u""_qs, u"arquivo"_qs},
        {QString(), u"arquivo"_qs},
        {u" \t\u3000 "_qs, u"arquivo"_qs},
        {u"Album/"_qs, u"arquivo"_qs},
        {u"Album/ foto 1.jpg "_qs, u"foto 1.jpg"_qs},
        {u"D:\\Fotos\\praia.jpg"_qs, u"praia.jpg"_qs},
        {u"X:foto.jpg"_qs, u"foto.jpg"_qs},
        {u"ab:c.jpg"_qs, u"ab_c.jpg"_qs},
        {u"ab:c|d?.jpg"_qs, u"ab_c_d_.jpg"_qs},
        {u"???"_qs, u"___"_qs},
        {u"a<b>\"c*\u0001.png"_qs, u"a_b__c__.png"_qs},
        {u"CON.jpg"_qs, u"_CON.jpg"_qs},
        {u"nul"_qs, u"_nul"_qs},
        {u"Lpt3.png"_qs, u"_Lpt3.png"_qs},
        {u"com0.jpg"_qs, u"com0.jpg"_qs},
        {u"com10.jpg"_qs, u"com10.jpg"_qs},
        {u"con.tar.gz"_qs, u"con.tar.gz"_qs},
        {u".con"_qs, u".con"_qs},
        {u"a.b. c .jpg"_qs, u"a.b. c .jpg"_qs},
        {u"Foto.JPG"_qs, u"Foto.JPG"_qs},
        // Unicode white space at the ends, including the information separators.
        {u"\u001Cfoto.jpg\u00A0\u2028"_qs, u"foto.jpg"_qs},
        // A zero-width space is no white space.
        {u"\u200Bfoto.jpg"_qs, u"\u200Bfoto.jpg"_qs},
        // Names that would climb or vanish as a path level.
        {u"x/ .. "_qs, u"arquivo"_qs},
        {u"."_qs, u"arquivo"_qs},
        {u"..."_qs, u"..."_qs},
        {stem200, stem200.left(160)},
    };
    for (const auto &[name, expected] : cases) {
        EXPECT_EQ(_clean_filename(name), expected) << s(name);
    }
}

// The code-point rules alone, as on Windows.
TEST(NameCleaning, CleanFilenameCountsCodePoints) {
    const auto clean = [](const QString &name) { return _clean_filename(name, name_fit::WINDOWS); };
    // The limit of 180 covers stem and extension together: 176 + 4 is exactly 180 and stays.
    const QString exactly180 = repeated(u"b"_qs, 176) + u".jpg"_qs;
    EXPECT_EQ(clean(exactly180), exactly180);

    // One character more, 177 + 4 = 181, and the stem is cut to 160, not just to what would fit.
    // The result has 164 characters.
    const QString stem177 = repeated(u"c"_qs, 177);
    EXPECT_EQ(clean(stem177 + u".jpg"_qs), stem177.left(160) + u".jpg"_qs);

    // 176 emoji are 352 UTF-16 units but 176 characters: not cut.
    const QString emoji = QString::fromUcs4(U"\U0001F600");
    const QString emoji180 = repeated(emoji, 176) + u".jpg"_qs;
    EXPECT_EQ(clean(emoji180), emoji180);
    const QString emoji181 = repeated(emoji, 177) + u".jpg"_qs;
    EXPECT_EQ(clean(emoji181), repeated(emoji, 160) + u".jpg"_qs);

    // An extension longer than the limit is kept whole.
    const QString longExt = u"."_qs + repeated(u"e"_qs, 190);
    EXPECT_EQ(clean(u"x"_qs + longExt), u"x"_qs + longExt);
    // A device-name stem keeps its "_" also when the name is cut.
    EXPECT_EQ(clean(u"aux"_qs + longExt), u"_aux"_qs + longExt);
}

// Where a name may take 255 bytes, names within the code-point rules are cut further,
// at a code-point boundary, the extension kept; Windows keeps them as they are.
TEST(NameCleaning, NamesAreCutToTheBytesOfOneNameWhereTheHostCountsBytes) {
    const QString cjk = u"\u5199"_qs;                        // 3 bytes in UTF-8
    const QString e = u"\u00E9"_qs;                          // 2 bytes
    const QString emoji = QString::fromUcs4(U"\U0001F600");  // 4 bytes
    const QString hugeExt = u"."_qs + repeated(u"x"_qs, 300);
    struct Case {
        QString name;
        QString posix;  // the result where names count bytes; Windows gives the name unchanged
    };
    // The stem may use 255 bytes less the extension. For 3-byte characters and ".jpg", 83 * 3 + 4
    // = 253 fits and 84 would need 256. For 2-byte ones, 125 * 2 + 4 = 254 fits and 126 would need
    // 256. For 4-byte ones, 62 * 4 + 4 = 252 fits and 63 would need 256. These inputs are below
    // 180 code points, so only the byte rule shortens them; the exception is the huge extension,
    // which alone takes 301 bytes.
    const std::vector<Case> files = {
        {repeated(cjk, 100) + u".jpg"_qs, repeated(cjk, 83) + u".jpg"_qs},
        {repeated(e, 170) + u".jpg"_qs, repeated(e, 125) + u".jpg"_qs},
        // Exactly 255 bytes stays; one byte more loses the last whole character.
        {repeated(e, 125) + u"a.jpg"_qs, repeated(e, 125) + u"a.jpg"_qs},
        {repeated(e, 126) + u".jpg"_qs, repeated(e, 125) + u".jpg"_qs},
        // No character is ever split: a 3-byte one that does not fit goes whole.
        {u"a"_qs + repeated(cjk, 100) + u".jpg"_qs, u"a"_qs + repeated(cjk, 83) + u".jpg"_qs},
        {repeated(emoji, 100) + u".mp4"_qs, repeated(emoji, 62) + u".mp4"_qs},
        {u"Album/"_qs + repeated(emoji, 40) + u".jpg"_qs, repeated(emoji, 40) + u".jpg"_qs},
        // An extension that leaves no room for the stem: the whole name is cut.
        {u"aux"_qs + hugeExt, (u"_aux"_qs + hugeExt).left(255)},
    };
    for (const Case &c : files) {
        const QString windows = _clean_filename(c.name, name_fit::WINDOWS);
        EXPECT_EQ(_clean_filename(c.name, name_fit::POSIX), c.posix) << s(c.name);
        // Checks the table itself, so that a wrong expected value cannot pass as a valid name.
        EXPECT_LE(c.posix.toUtf8().size(), 255) << s(c.name);
        // Under the Windows rules these names lose only their folder part. The device name is the
        // special case: it gains its "_" and keeps all 301 characters of its extension.
        EXPECT_EQ(windows, c.name == u"aux"_qs + hugeExt ? u"_aux"_qs + hugeExt : winBase(c.name))
            << s(c.name);
    }
    // A name cut in code points first is then cut in bytes.
    EXPECT_EQ(_clean_filename(repeated(emoji, 177) + u".jpg"_qs, name_fit::POSIX),
              repeated(emoji, 62) + u".jpg"_qs);

    // A folder name has no extension to keep, so all 255 bytes are available: 63 emoji take 252
    // and 85 three-byte characters exactly 255. The row with 121 emoji passes both limits, first
    // 120 code points and then the bytes.
    const std::vector<std::pair<QString, QString>> folders = {
        {repeated(emoji, 70), repeated(emoji, 63)},
        {repeated(emoji, 121), repeated(emoji, 63)},
        {repeated(cjk, 85), repeated(cjk, 85)},  // exactly 255 bytes
        {repeated(cjk, 86), repeated(cjk, 85)},
    };
    for (const auto &[name, posix] : folders) {
        EXPECT_EQ(_clean_dirname(name, name_fit::POSIX), posix) << s(name);
        EXPECT_EQ(_clean_dirname(name, name_fit::WINDOWS), code_points::left(name, 120)) << s(name);
    }
}

// The code-point rules alone, as on Windows.
TEST(NameCleaning, CleanDirname) {
    // Folder names differ from file names in several ways. An empty result is allowed and means
    // that the level is left out, so there is no "arquivo" here. Separators are replaced and not
    // used to split, so "a/b\c" stays one level. The device test takes the whole name, which
    // leaves "AUX.2019" alone, and the limit is 120 code points.
    const std::vector<std::pair<QString, QString>> cases = {
        {u""_qs, u""_qs},
        {u" \t "_qs, u""_qs},
        {u"aux"_qs, u"_aux"_qs},
        {u"AUX.2019"_qs, u"AUX.2019"_qs},
        {u"a/b\\c"_qs, u"a_b_c"_qs},
        {u"Férias: 2019"_qs, u"Férias_ 2019"_qs},
        {u" Praia "_qs, u"Praia"_qs},
        {u" .. "_qs, u""_qs},
        {repeated(u"d"_qs, 121), repeated(u"d"_qs, 120)},
        {repeated(QString::fromUcs4(U"\U0001F600"), 121), repeated(QString::fromUcs4(U"\U0001F600"), 120)},
    };
    for (const auto &[name, expected] : cases) {
        EXPECT_EQ(_clean_dirname(name, name_fit::WINDOWS), expected) << s(name);
    }
}

TEST(NameCleaning, ShortHash) {
    const QString h = u"3fa9c0d2b1e4f5a6b7c8d9e0f1a2b3c4d5e6f7a8"_qs;
    // The default length is 10; a shorter hash comes back whole, without padding.
    EXPECT_EQ(_short_hash(h), u"3fa9c0d2b1"_qs);
    EXPECT_EQ(_short_hash(h, 4), u"3fa9"_qs);
    EXPECT_EQ(_short_hash(u"abc"_qs), u"abc"_qs);
    EXPECT_EQ(_short_hash(QString()), QString());
}

// ---- Collisions -------------------------------------------------------------------------

TEST(Collisions, UniquePathTakesTheFirstFreeVariant) {
    TempDir tmp;
    const QString praia = tmp.file(u"praia.jpg"_qs);
    EXPECT_EQ(_unique_path_no_overwrite(praia), praia);

    writeFile(praia, "x");
    writeFile(tmp.file(u"praia (1).jpg"_qs), "x");
    EXPECT_EQ(_unique_path_no_overwrite(praia), tmp.file(u"praia (2).jpg"_qs));

    QFile::remove(tmp.file(u"praia (1).jpg"_qs));
    writeFile(tmp.file(u"praia (2).jpg"_qs), "x");
    // Counting starts at 1 on every call and takes the first gap, so "(1)" is offered again
    // although "(2)" exists.
    EXPECT_EQ(_unique_path_no_overwrite(praia), tmp.file(u"praia (1).jpg"_qs));

    // A dot in a folder name never starts an extension.
    const QString arquivo = _norm_join({tmp.path(), u"a.b"_qs, u"arquivo"_qs});
    writeFile(arquivo, "x");
    EXPECT_EQ(_unique_path_no_overwrite(arquivo), arquivo + u" (1)"_qs);

    // A leading dot starts no extension, so the number goes to the end and not in front of
    // ".hidden".
    const QString hidden = tmp.file(u".hidden"_qs);
    writeFile(hidden, "x");
    EXPECT_EQ(_unique_path_no_overwrite(hidden), hidden + u" (1)"_qs);

    // A folder counts as taken too.
    const QString folder = tmp.file(u"album"_qs);
    QDir().mkpath(folder);
    EXPECT_EQ(_unique_path_no_overwrite(folder), folder + u" (1)"_qs);
}

TEST(Collisions, NamesWithAnUnpairedSurrogateAreTestedLikeAnyOther) {
    if (test_support::underWine()) {
        GTEST_SKIP() << "Wine stores names in UTF-8 on a Linux file system, which has no unpaired surrogate";
    }
    // Such names come from Windows file systems; they must neither crash the existence
    // test nor be taken for free when the file is there.
    TempDir tmp;
    const QString stem = QStringLiteral("a") + QChar(char16_t(0xD800));
    const QString path = tmp.file(stem + u".jpg"_qs);
    EXPECT_EQ(_unique_path_no_overwrite(path), path);
    writeFile(path, "x");
    EXPECT_EQ(_unique_path_no_overwrite(path), tmp.file(stem + u" (1).jpg"_qs));
    // A lone low surrogate serves as a parent folder here, so creating several levels has to
    // handle such names too.
    const QString folder = _norm_join(tmp.path(), QString(QChar(char16_t(0xDC00))), u"sub"_qs);
    EXPECT_NO_THROW(_ensure_dir(folder));
    EXPECT_TRUE(QFileInfo(folder).isDir());
}

#ifndef Q_OS_WIN
TEST(Collisions, DanglingLinkCountsAsTaken) {
    TempDir tmp;
    const QString link = tmp.file(u"foto.jpg"_qs);
    ASSERT_TRUE(QFile::link(tmp.file(u"missing-target"_qs), link));
    // QFileInfo::exists() follows links and reports false for this one, so the link itself must be
    // noticed. Writing to a name taken for free would create the link's missing target instead of
    // a new file at that path.
    EXPECT_EQ(_unique_path_no_overwrite(link), tmp.file(u"foto (1).jpg"_qs));
}
#endif

TEST(Collisions, KeepsCountingWhenEveryUsualVariantIsTaken) {
    TempDir tmp;
    const QString base = tmp.file(u"p.jpg"_qs);
    writeFile(base, "");
    // Only existence matters, so the files stay empty. ASSERT stops the test at the first failure,
    // because one missing file would leave a gap that becomes the answer.
    for (int n = 1; n <= 9999; ++n) {
        QFile f(tmp.file(QStringLiteral("p (%1).jpg").arg(n)));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    }
    // The time-stamped variant, for the next few seconds whatever the clock does.
    const qint64 now = QDateTime::currentSecsSinceEpoch();
    for (qint64 t = now; t <= now + 5; ++t) {
        writeFile(tmp.file(QStringLiteral("p (%1).jpg").arg(t)), "");
    }
    const QString chosen = _unique_path_no_overwrite(base);
    EXPECT_FALSE(QFileInfo::exists(chosen)) << s(chosen);
    // With 1 to 9999 and the time-stamped names taken, the search goes on at 10000 and neither
    // gives up nor returns a taken name.
    EXPECT_EQ(chosen, tmp.file(u"p (10000).jpg"_qs));
}

TEST(Collisions, NextDuplicateNumber) {
    TempDir tmp;
    const QString rel = hostRel(u"Duplicados\\2024\\Março"_qs);
    // The folder does not exist yet; that counts as no duplicates, and the first number is 1.
    EXPECT_EQ(_next_dup_n(tmp.path(), rel, u"IMG_1"_qs, u"3fa9c0d2b1"_qs, u".jpg"_qs), 1);

    const QString folder = _norm_join(tmp.path(), rel);
    // Only the first two names count for this stem, hash and extension, the second in spite of its
    // letter case. The others have a different hash, a non-digit before the number, no number,
    // text after the extension, or a number too large to convert, which is ignored.
    for (const QString &name : {u"IMG_1__dup_3fa9c0d2b1_1.jpg"_qs, u"img_1__DUP_3fa9c0d2b1_3.JPG"_qs,
                                u"IMG_1__dup_0000000000_7.jpg"_qs, u"IMG_1__dup_3fa9c0d2b1_x9.jpg"_qs,
                                u"IMG_1__dup_3fa9c0d2b1_.jpg"_qs, u"IMG_1__dup_3fa9c0d2b1_8.jpg.bak"_qs,
                                u"IMG_1__dup_3fa9c0d2b1_99999999999999999999999.jpg"_qs}) {
        writeFile(_norm_join(folder, name), "x");
    }
    // The answer is the highest number plus one, not the first gap: 1 and 3 exist, so it is 4
    // although 2 is free. This differs from the "(n)" variants above.
    EXPECT_EQ(_next_dup_n(tmp.path(), rel, u"IMG_1"_qs, u"3fa9c0d2b1"_qs, u".jpg"_qs), 4);
    EXPECT_EQ(_next_dup_n(tmp.path(), rel, u"IMG_1"_qs, u"0000000000"_qs, u".jpg"_qs), 8);

    // Folders count, Unicode digits count by value, pattern characters stand for themselves.
    QDir().mkpath(_norm_join(folder, u"IMG_1__dup_3fa9c0d2b1_٥.jpg"_qs));
    EXPECT_EQ(_next_dup_n(tmp.path(), rel, u"IMG_1"_qs, u"3fa9c0d2b1"_qs, u".jpg"_qs), 6);
    writeFile(_norm_join(folder, u"a+b (1)__dup_h_2"_qs), "x");
    writeFile(_norm_join(folder, u"aab (1)__dup_h_5"_qs), "x");
    // Taken literally, "a+b (1)" matches its own file with number 2 and gives 3. Read as a regular
    // expression it would not match that file, as "+" and the brackets would lose their plain
    // meaning. The "aab" file with number 5 must not count.
    EXPECT_EQ(_next_dup_n(tmp.path(), rel, u"a+b (1)"_qs, u"h"_qs, QString()), 3);

    // A file where the folder should be.
    writeFile(tmp.file(u"plain"_qs), "x");
    // The folder cannot be listed, which is treated like an empty one and not as an error.
    EXPECT_EQ(_next_dup_n(tmp.path(), u"plain"_qs, u"a"_qs, u"h"_qs, QString()), 1);
}

// ---- Target paths ------------------------------------------------------------------------

TEST(TargetPaths, MainPlace) {
    const QString origin = pathrules::host::abspath(u"in/t.zip"_qs);
    struct Row {
        MediaItem item;
        QString expected;
    };
    // In the first row the album "Férias: 2019" is cleaned to "Férias_ 2019" and the name gives
    // July 2019, overriding the time stamp. The album " .. " is cleaned to nothing, so its level
    // disappears. A Takeout entry outside the usual folders still goes under "Google Fotos", while
    // entries of a generic archive lose their folders. Loose files, and with them unknown types,
    // take their name from the origin and ignore the member.
    const std::vector<Row> rows = {
        {item(SOURCE_TAKEOUT_ZIP, origin, u"Takeout/Google Fotos/Férias: 2019/IMG_20190704_1.jpg"_qs,
              kMay2023),
         u"Google Fotos\\Férias_ 2019\\2019\\Julho\\IMG_20190704_1.jpg"_qs},
        {item(SOURCE_TAKEOUT_ZIP, origin, u"Takeout/Google Fotos/IMG_1.jpg"_qs, kMay2023),
         u"Google Fotos\\2023\\Maio\\IMG_1.jpg"_qs},
        {item(SOURCE_TAKEOUT_ZIP, origin, u"Takeout/Google Fotos/ .. /IMG_1.jpg"_qs, kMay2023),
         u"Google Fotos\\2023\\Maio\\IMG_1.jpg"_qs},
        {item(SOURCE_TAKEOUT_ZIP, origin, u"Other/CON.jpg"_qs, kMay2023),
         u"Google Fotos\\2023\\Maio\\_CON.jpg"_qs},
        {item(SOURCE_ZIP_GENERIC, origin, u"pasta\\sub\\foto.jpg"_qs, kMay2023),
         u"Outras Fotos-Vídeos\\2023\\Maio\\foto.jpg"_qs},
        {item(SOURCE_OUTRAS_FS, pathrules::host::abspath(u"solto/foto.jpg"_qs), QString(), kMay2023),
         u"Outras Fotos-Vídeos\\2023\\Maio\\foto.jpg"_qs},
        // Unknown types are loose files; the type test is exact.
        {item(u"takeout_zip"_qs, pathrules::host::abspath(u"x/v.mp4"_qs), u"ignored.jpg"_qs, kMay2023),
         u"Outras Fotos-Vídeos\\2023\\Maio\\v.mp4"_qs},
    };
    for (const Row &r : rows) {
        // The destination passed here does not exist; the result is relative to it and does not
        // depend on what it holds.
        EXPECT_EQ(_choose_dest_rel_path(r.item, u"/not/consulted"_qs), hostRel(r.expected))
            << r.item.member.toStdString();
    }
}

TEST(TargetPaths, DuplicatePlaces) {
    TempDir tmp;
    // The number comes from the files on disk: the first call gives 1, and 2 follows only once a
    // file with that name is written, so asking twice without writing would give the same path.
    // The first ten characters of the hash go into the name. DUP_SUB_REPETIDOS adds no level of
    // its own, while DUP_SUB_MESMO_LUGAR adds "Mesmo lugar na pasta". In the last case "?" becomes
    // "_" in front of "__dup_", hence three underscores in a row.
    const MediaItem it = item(SOURCE_ZIP_GENERIC, u"z.zip"_qs, u"a/IMG_1.jpg"_qs, kMay2023);
    const QString h = u"3fa9c0d2b1e4f5a6b7c8d9e0f1a2b3c4d5e6f7a8"_qs;

    const QString first = _choose_duplicate_rel_path(tmp.path(), DUP_SUB_REPETIDOS, it, u"IMG_1.jpg"_qs, h);
    EXPECT_EQ(first, hostRel(u"Duplicados\\2023\\Maio\\IMG_1__dup_3fa9c0d2b1_1.jpg"_qs));
    writeFile(_norm_join(tmp.path(), first), "x");
    EXPECT_EQ(_choose_duplicate_rel_path(tmp.path(), DUP_SUB_REPETIDOS, it, u"IMG_1.jpg"_qs, h),
              hostRel(u"Duplicados\\2023\\Maio\\IMG_1__dup_3fa9c0d2b1_2.jpg"_qs));

    // The caller's name decides the date; it is cleaned again.
    EXPECT_EQ(
        _choose_duplicate_rel_path(tmp.path(), DUP_SUB_MESMO_LUGAR, it, u"x/IMG_20200102?.jpg"_qs, h),
        hostRel(u"Duplicados\\Mesmo lugar na pasta\\2020\\Janeiro\\IMG_20200102___dup_3fa9c0d2b1_1.jpg"_qs));
}

TEST(TargetPaths, DamagedPlace) {
    const MediaItem it = item(SOURCE_OUTRAS_FS, u"/in/x.png"_qs, QString(), kMay2023);
    // "x.png" carries no date, so the item's time stamp gives May 2023. The dated name in the next
    // case wins over that same time stamp, as it does for the other places.
    EXPECT_EQ(_choose_damaged_rel_path(it, u"x.png"_qs), hostRel(u"Danificados\\2023\\Maio\\x.png"_qs));
    EXPECT_EQ(_choose_damaged_rel_path(it, u"IMG_20211224.png"_qs),
              hostRel(u"Danificados\\2021\\Dezembro\\IMG_20211224.png"_qs));
}
