/*
 * Checks path handling done purely on text, for Windows and POSIX syntax separately, so the
 * Windows rules can be tested on any host. Most tests walk a table of inputs and expected strings,
 * and the failing input is printed with the mismatch. Joining and normalising are separate steps:
 * join only chooses the parts and the separator, and normpath then resolves dots and doubled
 * separators. A few host checks tie the same functions to the real current folder.
 */
#include <gtest/gtest.h>

#include <QDir>
#include <utility>
#include <vector>

#include "pathrules.h"

namespace wp = pathrules::winpath;
namespace pp = pathrules::posixpath;

namespace {

struct Case {
    QString input;
    QString expected;
};

struct PairCase {
    QString a;
    QString b;
    QString expected;
};

std::string s(const QString &q) {
    return q.toStdString();
}

}  // namespace

// A ".." removes the nearest kept name, and is kept itself only when a relative path has no name
// left: in "x/../../a.jpg" the first ".." cancels x and the second survives, giving "..\a.jpg". At
// a root it is dropped, and the server and share of a UNC path count as part of that root. "C:"
// alone names a drive without a root, so its ".." survives.
TEST(WinPath, NormpathResolvesDotsAndWritesBackslashes) {
    const std::vector<Case> cases = {
        {u"a/b/../c"_qs, u"a\\c"_qs},
        {u"a\\.\\b\\\\c\\"_qs, u"a\\b\\c"_qs},
        {u"a\\.."_qs, u"."_qs},
        {u""_qs, u"."_qs},
        {u"..\\..\\x"_qs, u"..\\..\\x"_qs},
        {u"x/../../a.jpg"_qs, u"..\\a.jpg"_qs},
        {u"C:\\.."_qs, u"C:\\"_qs},
        {u"\\..\\a"_qs, u"\\a"_qs},
        {u"C:"_qs, u"C:"_qs},
        {u"C:..\\x"_qs, u"C:..\\x"_qs},
        {u"C:/a.jpg"_qs, u"C:\\a.jpg"_qs},
        {u"//server/share/x/../y"_qs, u"\\\\server\\share\\y"_qs},
        {u"\\\\server\\share\\.."_qs, u"\\\\server\\share\\"_qs},
        {u"C:\\Dest\\"_qs, u"C:\\Dest"_qs},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(wp::normpath(c.input), c.expected) << s(c.input);
    }
}

// A second part with its own root replaces the folder but keeps the first part's drive, and
// another drive replaces everything. The same drive in another letter case still joins, taking the
// second spelling: "C:\a" with "c:b" gives "c:\a\b". An empty second part leaves a trailing
// separator.
TEST(WinPath, JoinFollowsDrivesAndRoots) {
    const std::vector<PairCase> cases = {
        {u"C:\\Dest"_qs, u"Google Fotos"_qs, u"C:\\Dest\\Google Fotos"_qs},
        {u"C:\\Dest\\"_qs, u"x"_qs, u"C:\\Dest\\x"_qs},
        {u"C:\\Dest/"_qs, u"x"_qs, u"C:\\Dest/x"_qs},
        {u"a"_qs, u""_qs, u"a\\"_qs},
        {u""_qs, u"a"_qs, u"a"_qs},
        {u"C:"_qs, u"a"_qs, u"C:a"_qs},
        {u"C:\\a"_qs, u"\\b"_qs, u"C:\\b"_qs},
        {u"C:\\a"_qs, u"D:b"_qs, u"D:b"_qs},
        {u"C:\\a"_qs, u"c:b"_qs, u"c:\\a\\b"_qs},
        {u"C:\\a"_qs, u"D:\\b"_qs, u"D:\\b"_qs},
        {u"\\\\srv\\share"_qs, u"x"_qs, u"\\\\srv\\share\\x"_qs},
    };
    for (const PairCase &c : cases) {
        EXPECT_EQ(wp::join(c.a, c.b), c.expected) << s(c.a) << " + " << s(c.b);
    }
    EXPECT_EQ(wp::normpath(wp::join(u"a/b"_qs, u"../c"_qs)), u"a\\c"_qs);
    EXPECT_EQ(wp::normpath(wp::join(u"a"_qs, u".."_qs)), u"."_qs);
    EXPECT_EQ(wp::normpath(wp::join(u"C:\\Dest\\"_qs, u"x"_qs)), u"C:\\Dest\\x"_qs);
    // The empty part leaves "Duplicados\", and the next part is added without a second separator,
    // so an absent folder level vanishes from the result.
    EXPECT_EQ(wp::normpath(wp::join({u"Duplicados"_qs, u""_qs, u"2024"_qs, u"Março"_qs, u"a.jpg"_qs})),
              u"Duplicados\\2024\\Março\\a.jpg"_qs);
}

// The current folder applies to a drive-relative path only when the drives match, ignoring case.
// "D:fotos" is on another drive than the given folder, so it resolves from the root of D.
TEST(WinPath, AbspathResolvesAgainstTheGivenFolderAndDrive) {
    const QString cwd = u"C:\\Users\\ana"_qs;
    const std::vector<Case> cases = {
        {u"fotos"_qs, u"C:\\Users\\ana\\fotos"_qs},
        {u"..\\x"_qs, u"C:\\Users\\x"_qs},
        {u"\\Dest"_qs, u"C:\\Dest"_qs},
        {u"c:fotos"_qs, u"C:\\Users\\ana\\fotos"_qs},
        {u"D:fotos"_qs, u"D:\\fotos"_qs},
        {u"D:/a/./b/"_qs, u"D:\\a\\b"_qs},
        {u"\\\\srv\\share\\a\\..\\b"_qs, u"\\\\srv\\share\\b"_qs},
        {u""_qs, u"C:\\Users\\ana"_qs},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(wp::abspath(c.input, cwd), c.expected) << s(c.input);
    }
    // Absolute needs both a drive (or share) and a root: "C:a" lacks the root and "\a" lacks the
    // drive.
    EXPECT_TRUE(wp::isabs(u"C:\\a"_qs));
    EXPECT_TRUE(wp::isabs(u"\\\\srv\\share"_qs));
    EXPECT_FALSE(wp::isabs(u"C:a"_qs));
    EXPECT_FALSE(wp::isabs(u"\\a"_qs));
    EXPECT_FALSE(wp::isabs(u"a"_qs));
}

// Leading dots of a name never start an extension, so ".mp4" and "..mp4" have none, while a final
// dot alone is the extension ".". Dots in folder names do not count, and a drive is split off
// before the name is taken.
TEST(WinPath, BaseNameDirNameAndExtension) {
    struct Row {
        QString path, base, dir, ext;
    };
    const std::vector<Row> rows = {
        {u"C:\\Fotos\\IMG_1.JPG"_qs, u"IMG_1.JPG"_qs, u"C:\\Fotos"_qs, u".JPG"_qs},
        {u"a/b\\c.tar.gz"_qs, u"c.tar.gz"_qs, u"a/b"_qs, u".gz"_qs},
        {u"X:foto.jpg"_qs, u"foto.jpg"_qs, u"X:"_qs, u".jpg"_qs},
        {u"C:.jpg"_qs, u".jpg"_qs, u"C:"_qs, u""_qs},
        {u"C:\\Fotos\\.mp4"_qs, u".mp4"_qs, u"C:\\Fotos"_qs, u""_qs},
        {u"C:\\Fotos\\..mp4"_qs, u"..mp4"_qs, u"C:\\Fotos"_qs, u""_qs},
        {u"C:\\Fotos\\a.b.mp4"_qs, u"a.b.mp4"_qs, u"C:\\Fotos"_qs, u".mp4"_qs},
        {u"C:\\Fotos\\a."_qs, u"a."_qs, u"C:\\Fotos"_qs, u"."_qs},
        {u"C:\\x.jpg\\notes"_qs, u"notes"_qs, u"C:\\x.jpg"_qs, u""_qs},
        {u"C:\\a.b\\arquivo"_qs, u"arquivo"_qs, u"C:\\a.b"_qs, u""_qs},
        {u"Album/"_qs, u""_qs, u"Album"_qs, u""_qs},
        {u"C:\\"_qs, u""_qs, u"C:\\"_qs, u""_qs},
        {u"x\\\\y"_qs, u"y"_qs, u"x"_qs, u""_qs},
    };
    for (const Row &r : rows) {
        EXPECT_EQ(wp::basename(r.path), r.base) << s(r.path);
        EXPECT_EQ(wp::dirname(r.path), r.dir) << s(r.path);
        EXPECT_EQ(wp::extension(r.path), r.ext) << s(r.path);
        // Splitting must lose nothing: stem and extension put together give back the exact input,
        // separators included.
        const auto [stem, ext] = wp::splitext(r.path);
        EXPECT_EQ(stem + ext, r.path) << s(r.path);
    }
}

TEST(WinPath, NormcaseLowersWithTheFullMapping) {
    EXPECT_EQ(wp::normcase(u"C:/Fotos/ÁRVORE.JPG"_qs), u"c:\\fotos\\árvore.jpg"_qs);
    // A letter outside the Basic Multilingual Plane (Deseret) folds too.
    EXPECT_EQ(wp::normcase(QString::fromUcs4(U"\U00010400")), QString::fromUcs4(U"\U00010428"));
}

// Backslashes pass through untouched here, and a leading double slash shrinks to one.
TEST(PosixPath, NormpathJoinAndAbspath) {
    const std::vector<Case> norm = {
        {u"a/b/../c"_qs, u"a/c"_qs},    {u"a\\b"_qs, u"a\\b"_qs},
        {u"//a//./b/"_qs, u"/a/b"_qs},  {u"/../a"_qs, u"/a"_qs},
        {u"../../a"_qs, u"../../a"_qs}, {u""_qs, u"."_qs},
        {u"a/.."_qs, u"."_qs},          {u"/"_qs, u"/"_qs},
    };
    for (const Case &c : norm) {
        EXPECT_EQ(pp::normpath(c.input), c.expected) << s(c.input);
    }
    EXPECT_EQ(pp::join({u"/dest"_qs, u""_qs, u"2024"_qs}), u"/dest/2024"_qs);
    EXPECT_EQ(pp::join(u"/dest/"_qs, u"x"_qs), u"/dest/x"_qs);
    // An absolute second part discards the first altogether.
    EXPECT_EQ(pp::join(u"/dest"_qs, u"/other"_qs), u"/other"_qs);
    EXPECT_EQ(pp::abspath(u"fotos/../x"_qs, u"/home/ana"_qs), u"/home/ana/x"_qs);
    EXPECT_EQ(pp::abspath(u"/tmp/./y/"_qs, u"/home/ana"_qs), u"/tmp/y"_qs);
    EXPECT_FALSE(pp::isabs(u"C:\\x"_qs));
}

TEST(PosixPath, BackslashIsAnOrdinaryCharacter) {
    EXPECT_EQ(pp::basename(u"/f/a\\b.jpg"_qs), u"a\\b.jpg"_qs);
    EXPECT_EQ(pp::dirname(u"/f/a\\b.jpg"_qs), u"/f"_qs);
    EXPECT_EQ(pp::dirname(u"/x"_qs), u"/"_qs);
    EXPECT_EQ(pp::dirname(u"x"_qs), u""_qs);
    // The name here is "x\.mp4", so the dot is not a leading one and the extension counts. Under
    // Windows rules the same text would end in a file named ".mp4", with no extension.
    EXPECT_EQ(pp::extension(u"/f/x\\.mp4"_qs), u".mp4"_qs);
    EXPECT_EQ(pp::extension(u"/f.d/.hidden"_qs), u""_qs);
    EXPECT_EQ(pp::extension(u"/f.d/arquivo"_qs), u""_qs);
    EXPECT_EQ(pp::normcase(u"/A/B"_qs), u"/A/B"_qs);
}

// The current folder differs between machines, so the expected values are built from it instead of
// being written out.
TEST(HostPath, AbspathUsesTheCurrentFolder) {
    const QString cwd = pathrules::host::currentFolder();
    EXPECT_TRUE(pathrules::host::isabs(cwd));
    EXPECT_EQ(pathrules::host::abspath(u"x"_qs), pathrules::host::join(cwd, u"x"_qs));
    EXPECT_EQ(pathrules::host::abspath(u"."_qs), pathrules::host::normpath(cwd));
}
