// The organiser's helpers: damaged key, album key, conflict names, pruning.

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QRegularExpression>

#include "backup_helpers.h"
#include "test_support.h"

using backup_io::MediaItem;
using test_support::TempDir;
using test_support::writeFile;

TEST(DamagedHash, IsStablePerSourceAndNeverAContentHash) {
    // The digest is SHA-1, hence 40 lower-case hex digits. The prefix, with its colon and
    // capitals, keeps the value apart from any bare hex digest.
    const QString a = backup::_damaged_hash_for_source(QStringLiteral("/src/a.zip::Album/IMG_1.jpg"));
    const QString b = backup::_damaged_hash_for_source(QStringLiteral("/src/a.zip::Album/IMG_2.jpg"));
    static const QRegularExpression form(QStringLiteral("^DAMAGED:[0-9a-f]{40}$"));
    EXPECT_TRUE(form.match(a).hasMatch()) << a.toStdString();
    EXPECT_EQ(a, backup::_damaged_hash_for_source(QStringLiteral("/src/a.zip::Album/IMG_1.jpg")));
    EXPECT_NE(a, b);
    // SHA-1 of the UTF-8 bytes of the identifier.
    EXPECT_EQ(backup::_damaged_hash_for_source(QString()),
              QStringLiteral("DAMAGED:da39a3ee5e6b4b0d3255bfef95601890afd80709"));
}

TEST(DamagedHash, LeavesOutUnpairedSurrogates) {
    QString withLone = QStringLiteral("ab");
    // U+D800 is a high surrogate and the next unit is 'b', so nothing pairs with it. The text must
    // hash as "ab", without a replacement character in the bytes.
    withLone.insert(1, QChar(0xD800));
    EXPECT_EQ(backup::_damaged_hash_for_source(withLone),
              backup::_damaged_hash_for_source(QStringLiteral("ab")));
    // U+1F600 takes two UTF-16 units that do form a pair. Were they dropped as well, this text
    // would hash like "x".
    const QString paired = QString::fromUcs4(U"x\U0001F600");
    EXPECT_NE(backup::_damaged_hash_for_source(paired),
              backup::_damaged_hash_for_source(QStringLiteral("x")));
}

TEST(AlbumKey, OnlyTakeoutEntriesHaveOne) {
    const auto key = [](const QString &type, const QString &member) {
        return backup::_album_key_for_item(
            MediaItem{type, QStringLiteral("/s/t.zip"), member.toUtf8(), 1, 0});
    };
    const QString member = QStringLiteral("Takeout/Google Fotos/Viagem/IMG_1.jpg");
    EXPECT_EQ(key(backup_io::SOURCE_TAKEOUT_ZIP, member), QStringLiteral("Viagem"));
    // The key is not the raw folder name: its colon comes back as an underscore, while the accent
    // and the space stay.
    EXPECT_EQ(key(backup_io::SOURCE_TAKEOUT_ZIP, QStringLiteral("Takeout/Google Fotos/Férias: 2019/a.jpg")),
              QStringLiteral("Férias_ 2019"));
    // This is the member path that gave "Viagem" above, so here the source type alone decides.
    EXPECT_EQ(key(backup_io::SOURCE_ZIP_GENERIC, member), QString());
    EXPECT_EQ(key(backup_io::SOURCE_OUTRAS_FS, QString()), QString());
    EXPECT_EQ(key(backup_io::SOURCE_TAKEOUT_ZIP, QString()), QString());
    EXPECT_EQ(key(backup_io::SOURCE_TAKEOUT_ZIP, QStringLiteral("Takeout/Drive/IMG_1.jpg")), QString());
}

TEST(UniqueConflictName, TakesTheFirstFreeNumber) {
    TempDir dir;
    const QString d = dir.path();
    // The folder is still empty, yet the answer is already __c1: the function does not test
    // whether the plain name is free.
    EXPECT_EQ(backup::_unique_conflict_name(d, QStringLiteral("IMG_1.jpg")), QStringLiteral("IMG_1__c1.jpg"));
    writeFile(dir.file(QStringLiteral("IMG_1.jpg")), "x");
    writeFile(dir.file(QStringLiteral("IMG_1__c1.jpg")), "x");
    EXPECT_EQ(backup::_unique_conflict_name(d, QStringLiteral("IMG_1.jpg")), QStringLiteral("IMG_1__c2.jpg"));
    // A folder, or a dangling link, takes the name as well.
    ASSERT_TRUE(QDir(d).mkdir(QStringLiteral("IMG_1__c2.jpg")));
    // The link's target does not exist, and QFileInfo::exists follows links, so a check by that
    // alone would call __c3 free.
    ASSERT_TRUE(QFile::link(dir.file(QStringLiteral("nowhere")), dir.file(QStringLiteral("IMG_1__c3.jpg"))));
    EXPECT_EQ(backup::_unique_conflict_name(d, QStringLiteral("IMG_1.jpg")), QStringLiteral("IMG_1__c4.jpg"));
}

TEST(UniqueConflictName, SplitsStemAndExtensionLikeTheNamingRules) {
    TempDir dir;
    // The suffix goes before the last dot, unless only dots precede it: "a.b.jpg" splits into
    // "a.b" and ".jpg", but ".jpg" and "..jpg" are all stem. In "a." the extension is the lone
    // dot, which stays at the end.
    const std::pair<const char *, const char *> cases[] = {
        {"video", "video__c1"}, {"a.b.jpg", "a.b__c1.jpg"}, {".jpg", ".jpg__c1"},
        {"..jpg", "..jpg__c1"}, {"a.", "a__c1."},           {"Férias.PNG", "Férias__c1.PNG"},
    };
    for (const auto &[name, expected] : cases) {
        EXPECT_EQ(backup::_unique_conflict_name(dir.path(), QString::fromUtf8(name)),
                  QString::fromUtf8(expected))
            << name;
    }
}

class PruneEmptyDirs : public ::testing::Test {
protected:
    QString path(const char *rel) const { return root_.file(QString::fromUtf8(rel)); }
    bool exists(const char *rel) const { return QFileInfo::exists(path(rel)); }
    void mkdirs(const char *rel) const { ASSERT_TRUE(QDir().mkpath(path(rel))); }
    TempDir root_;
};

TEST_F(PruneEmptyDirs, ClimbsUntilAFolderHoldsSomething) {
    // Julho is empty, and so is 2019 once Julho is gone; Album still holds nota.txt and ends the
    // climb.
    mkdirs("Google Fotos/Album/2019/Julho");
    writeFile(path("Google Fotos/Album/nota.txt"), "x");
    backup::_prune_empty_dirs(path("Google Fotos/Album/2019/Julho"), root_.path());
    EXPECT_FALSE(exists("Google Fotos/Album/2019"));
    EXPECT_TRUE(exists("Google Fotos/Album/nota.txt"));
}

TEST_F(PruneEmptyDirs, NeverRemovesTheStopFolder) {
    mkdirs("a/b");
    // Both b and then a go. The stop folder is now empty too, and must stay all the same.
    backup::_prune_empty_dirs(path("a/b"), root_.path());
    EXPECT_FALSE(exists("a"));
    EXPECT_TRUE(QFileInfo::exists(root_.path()));
    backup::_prune_empty_dirs(root_.path(), root_.path());
    EXPECT_TRUE(QFileInfo::exists(root_.path()));
}

TEST_F(PruneEmptyDirs, LeavesEverythingWhenNothingIsToBeDone) {
    mkdirs("x/y");
    writeFile(path("x/y/keep.jpg"), "x");
    backup::_prune_empty_dirs(path("x/y"), root_.path());  // holds a file
    backup::_prune_empty_dirs(path("x/missing"), root_.path());
    EXPECT_TRUE(exists("x/y/keep.jpg"));
    // A start outside the stop folder removes nothing.
    mkdirs("outside/empty");
    // x is a sibling of outside, not above it, so a climb from here would never meet its stop
    // folder.
    backup::_prune_empty_dirs(path("outside/empty"), path("x"));
    EXPECT_TRUE(exists("outside/empty"));
}
