// The moment between an item's write into the library and its index records: a run
// killed there must be completed by the next run without a second copy, and a damaged
// image killed before its move into the quarantine must still be set aside.
// Disabled while the organiser cannot yet tell its own unrecorded write from a file that
// was at the place before: today the next run files such an item once more (nothing is
// lost, but the library holds an extra copy, or a damaged image at its main place).

#include "backup.h"

#include "index_rows.h"
#include "source_tree.h"
#include "test_support.h"
#include "tree_snapshot.h"

#include <sqlite3.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <gtest/gtest.h>

namespace {

using test_support::TempDir;

void execute(const QString &db, const QString &sql) {
    sqlite3 *raw = nullptr;
    ASSERT_EQ(sqlite3_open(db.toUtf8().constData(), &raw), SQLITE_OK);
    char *error = nullptr;
    const int rc = sqlite3_exec(raw, sql.toUtf8().constData(), nullptr, nullptr, &error);
    const std::string message = error ? error : "";
    sqlite3_free(error);
    sqlite3_close(raw);
    ASSERT_EQ(rc, SQLITE_OK) << message;
}

// `forget` is what the kill kept from reaching the index.
void expectCompletedWithoutCopy(const char *forget) {
    TempDir work;
    const QString src = work.file(QStringLiteral("src"));
    const QString dest = work.file(QStringLiteral("dest"));
    source_tree::writeWithTime(src + QStringLiteral("/clip.mp4"), QByteArray(5000, 'v'));
    ASSERT_EQ(backup::processar_backups(src, dest), (backup::RunResult{0, 1, 0}));
    const tree_snapshot::Snapshot library = tree_snapshot::libraryMedia(dest);
    const QString db = index_rows::dbPathOf(dest);
    execute(db, QString::fromLatin1(forget));

    EXPECT_EQ(backup::processar_backups(src, dest), (backup::RunResult{0, 1, 0}));
    EXPECT_EQ(tree_snapshot::libraryMedia(dest).keys().join(u' ').toStdString(),
              library.keys().join(u' ').toStdString());
    const auto rows = index_rows::query(db, QStringLiteral("SELECT rel_path FROM files"));
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].value(0).toStdString(), QDir::toNativeSeparators(library.firstKey()).toStdString());
}

TEST(InterruptedWriteWindow, DISABLED_KilledBeforeAnyRecord) {
    expectCompletedWithoutCopy("DELETE FROM sources; DELETE FROM files;");
}

TEST(InterruptedWriteWindow, DISABLED_KilledBetweenTheContentAndTheSourceRecord) {
    expectCompletedWithoutCopy("DELETE FROM sources;");
}

// A damaged image written at its place, killed before its move into the quarantine: the
// next run must still set it aside; today it stays in the main tree for good.
TEST(InterruptedWriteWindow, DISABLED_KilledBeforeTheQuarantineMove) {
    TempDir work;
    const QString src = work.file(QStringLiteral("src"));
    const QString dest = work.file(QStringLiteral("dest"));
    const QByteArray png = source_tree::makeImage(work.file(QStringLiteral("p.png")), 16, 16, QStringLiteral("red"),
                                                  QStringLiteral("blue"));
    source_tree::writeWithTime(src + QStringLiteral("/crc.png"), source_tree::withBadPngCrc(png));
    ASSERT_EQ(backup::processar_backups(src, dest), (backup::RunResult{0, 0, 1}));
    const tree_snapshot::Snapshot library = tree_snapshot::libraryMedia(dest);
    ASSERT_EQ(library.size(), 1);
    const QString quarantined = dest + u'/' + library.firstKey();
    const QString mainPlace = dest + QStringLiteral("/Outras Fotos-Vídeos/2022/Maio/crc.png");
    ASSERT_TRUE(QDir().mkpath(QFileInfo(mainPlace).absolutePath()));
    ASSERT_TRUE(QFile::rename(quarantined, mainPlace));
    execute(index_rows::dbPathOf(dest), QStringLiteral("DELETE FROM sources; DELETE FROM damaged; DELETE FROM files;"));

    EXPECT_EQ(backup::processar_backups(src, dest), (backup::RunResult{0, 0, 1}));
    EXPECT_EQ(tree_snapshot::libraryMedia(dest).keys().join(u' ').toStdString(),
              library.keys().join(u' ').toStdString());
}

}  // namespace
