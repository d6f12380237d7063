// Runs of organiser_driver onto an ext4 file system that is shut down without flushing,
// as a power cut or a pulled disk stops it, at random moments during runs and in the
// seconds after one reported success. After each cut the file system is mounted again
// (the journal replayed) and a complete run must leave the library that one
// uninterrupted run leaves, with every index row true. Needs root and loop devices.

#include <gtest/gtest.h>

#include <QDir>
#include <QElapsedTimer>
#include <QProcess>
#include <QRandomGenerator>
#include <QThread>
#include <algorithm>
#include <iostream>
#include <string>

#include "driver_runner.h"
#include "fault_mounts.h"
#include "index_rows.h"
#include "library_state.h"
#include "source_tree.h"
#include "test_support.h"
#include "tree_snapshot.h"

namespace {

using library_state::LibraryState;
using library_state::stateOf;
using test_support::TempDir;

constexpr int TRIALS = 24;
constexpr int MAX_MS_AFTER_SUCCESS = 4000;
constexpr int MAX_ATTEMPTS = 4;  // runs tried for one cut into a run

// A Takeout archive made by Info-ZIP, loose photos, a few JPEGs made by ImageMagick and
// a few hundred videos of random bytes.
void buildSource(const QString &src, const QString &scratch) {
    source_tree::buildLargeSource(src, scratch, 120, 40, 8 * 1024);
    const char *colours[][2] = {{"red", "blue"}, {"green", "white"}, {"orange", "black"}, {"navy", "yellow"}};
    for (int n = 0; n < 4; ++n) {
        const QByteArray jpeg =
            source_tree::makeImage(scratch + QStringLiteral("/real%1.jpg").arg(n), 40 + n, 30,
                                   QLatin1String(colours[n][0]), QLatin1String(colours[n][1]));
        source_tree::writeWithTime(src + QStringLiteral("/camera/IMG_20210704_10101%1.jpg").arg(n), jpeg);
    }
    QRandomGenerator rng(11);
    for (int n = 0; n < 300; ++n) {
        QByteArray video(4 * rng.bounded(2 * 1024, 12 * 1024), Qt::Uninitialized);
        rng.fillRange(reinterpret_cast<quint32 *>(video.data()), video.size() / 4);
        source_tree::writeWithTime(
            src + QStringLiteral("/videos/d%1/VID_%2.mp4").arg(n % 5).arg(n, 4, 10, QLatin1Char('0')), video);
    }
}

quint32 seedOfThisRun() {
    const QByteArray fixed = qgetenv("TRV_POWER_CUT_SEED");
    return fixed.isEmpty() ? QRandomGenerator::global()->generate() : fixed.toUInt();
}

// Starts a run and cuts the file system `delayMs` after the start. Returns whether the run
// was still going then; when it was not, `endedAfterMs` says when it ended.
bool cutIntoRun(fault_mounts::Ext4Loop &disk, const QString &src, const QString &dest, int delayMs,
                qint64 &endedAfterMs) {
    QProcess run;
    run.setStandardOutputFile(QProcess::nullDevice());
    QElapsedTimer clock;
    clock.start();
    driver_runner::startAndWait(run, driver_runner::driverPath(), {src, dest});
    const bool ended = run.waitForFinished(std::max(0, delayMs - int(clock.elapsed())));
    endedAfterMs = clock.elapsed();
    EXPECT_TRUE(disk.cut()) << disk.error();
    if (ended) {
        EXPECT_EQ(run.exitStatus(), QProcess::NormalExit);
        EXPECT_EQ(run.exitCode(), 0) << "an uninterrupted run failed";
        return false;
    }
    run.kill();
    run.waitForFinished();
    return true;
}

TEST(PowerCut, RunsCutByAShutdownAndCompletedByTheNextRunEndAsOneUninterruptedRun) {
    TempDir work;
    fault_mounts::Ext4Loop disk(work.file(QStringLiteral("disk.img")), work.file(QStringLiteral("disk")),
                                384LL * 1024 * 1024);
    if (!disk.ready()) {
        GTEST_SKIP() << "no ext4 loop mount: " << disk.error();
    }
    const QString src = work.file(QStringLiteral("source"));
    buildSource(src, work.file(QStringLiteral("scratch")));

    const QString reference = disk.mountPoint() + QStringLiteral("/reference");
    const driver_runner::DriverRun whole = driver_runner::runDriver(src, reference);
    ASSERT_EQ(whole.exitCode, 0) << whole.error.toStdString();
    const LibraryState expected = stateOf(reference);
    ASSERT_GT(expected.media.size(), 400);

    const quint32 seed = seedOfThisRun();
    std::cout << "power-cut seed " << seed << " (TRV_POWER_CUT_SEED repeats it), run of " << whole.elapsedMs
              << " ms\n";
    ::testing::Test::RecordProperty("seed", std::to_string(seed));
    QRandomGenerator rng(seed);
    // How long a whole run takes now. Other work on the machine changes it from run to run,
    // so each run that ends uncut sets it again.
    qint64 runMs = whole.elapsedMs;
    int cuts = 0;
    int cutWhileRunning = 0;
    for (int trial = 0; trial < TRIALS; ++trial) {
        // Odd trials cut after the run's success, even ones at a moment from its start to
        // a little beyond its usual end. A run that ends before its cut is still checked,
        // then the trial is tried again within the time that run took.
        const bool afterSuccess = trial % 2 == 1;
        int delayMs = afterSuccess ? rng.bounded(0, MAX_MS_AFTER_SUCCESS + 1)
                                   : rng.bounded(0, int(runMs) * 5 / 4 + 1);
        bool cutLanded = false;
        for (int attempt = 0; attempt < MAX_ATTEMPTS && !cutLanded; ++attempt) {
            const QString dest = disk.mountPoint() + QStringLiteral("/trial-%1-%2").arg(trial).arg(attempt);
            SCOPED_TRACE("seed " + std::to_string(seed) + ", trial " + std::to_string(trial) + ", attempt " +
                         std::to_string(attempt) + ", cut " + std::to_string(delayMs) + " ms " +
                         (afterSuccess ? "after success" : "into the run"));
            if (afterSuccess) {
                const driver_runner::DriverRun run = driver_runner::runDriver(src, dest);
                ASSERT_FALSE(run.result.empty()) << run.error.toStdString();
                runMs = run.elapsedMs;
                QThread::msleep(delayMs);
                ASSERT_TRUE(disk.cut()) << disk.error();
                cutLanded = true;
            } else {
                qint64 endedAfterMs = 0;
                cutLanded = cutIntoRun(disk, src, dest, delayMs, endedAfterMs);
                if (!cutLanded) {
                    runMs = endedAfterMs;
                    delayMs = rng.bounded(0, std::max(1, int(endedAfterMs)));
                }
            }
            ++cuts;
            ASSERT_TRUE(disk.remount()) << disk.error();

            const driver_runner::DriverRun rest = driver_runner::runDriver(src, dest);
            ASSERT_EQ(rest.exitCode, 0) << rest.error.toStdString();
            EXPECT_TRUE(library_state::everyFilesRowTrue(dest));
            EXPECT_TRUE(library_state::noLeftovers(dest));
            EXPECT_TRUE(library_state::sameLibrary(expected, stateOf(dest)));
            ASSERT_TRUE(QDir(dest).removeRecursively());
        }
        cutWhileRunning += cutLanded && !afterSuccess ? 1 : 0;
    }
    std::cout << cuts << " cuts, " << cutWhileRunning << " of them during a run\n";
    ::testing::Test::RecordProperty("cuts", cuts);
    ::testing::Test::RecordProperty("cuts_while_running", cutWhileRunning);
    EXPECT_GE(cutWhileRunning, TRIALS / 4) << "most runs ended before they could be cut";
}

}  // namespace
