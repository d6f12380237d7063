// An album's explanatory note is part of the library: a later run never writes it again
// (every item of the album is then known), so it must be on the disk, whole, once the run
// reports success. Checked on an ext4 loop mount shut down without flushing.

#include <gtest/gtest.h>

#include "driver_runner.h"
#include "fault_mounts.h"
#include "source_tree.h"
#include "test_support.h"

namespace {

using test_support::TempDir;

TEST(AlbumNotes, TheNoteOfARunIsOnTheDiskWhenTheRunEnds) {
    TempDir work;
    fault_mounts::Ext4Loop disk(work.file(QStringLiteral("disk.img")), work.file(QStringLiteral("disk")),
                                64LL * 1024 * 1024);
    if (!disk.ready()) {
        GTEST_SKIP() << "no ext4 loop mount: " << disk.error();
    }
    // Its album "Álbum Cópias" holds only copies of photos stored elsewhere.
    const source_tree::RealisticSource src = source_tree::buildRealisticSource(
        work.file(QStringLiteral("source")), work.file(QStringLiteral("scratch")));
    const QString library = disk.mountPoint() + QStringLiteral("/library");
    const QString note = library + QString::fromUtf8("/Google Fotos/Álbum Cópias/Explicação.txt");

    const driver_runner::DriverRun run = driver_runner::runDriver(src.root, library);
    ASSERT_EQ(run.exitCode, 0) << run.error.toStdString();
    const QByteArray written = test_support::readFile(note);
    ASSERT_FALSE(written.isEmpty());
    ASSERT_TRUE(disk.cut()) << disk.error();
    ASSERT_TRUE(disk.remount()) << disk.error();
    EXPECT_EQ(test_support::readFile(note), written);
}

}  // namespace
