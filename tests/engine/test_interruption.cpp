// Runs of organiser_driver killed (SIGKILL) at random moments, each followed by a complete
// run: the library and its index must end as one uninterrupted run leaves them, with no
// partial or temporary file anywhere.

#include <gtest/gtest.h>

#include <QDir>
#include <QProcess>
#include <QRandomGenerator>
#include <string>

#include "driver_runner.h"
#include "library_state.h"
#include "source_tree.h"
#include "test_support.h"
#include "tree_snapshot.h"

namespace {

using test_support::TempDir;

constexpr int TRIALS = 20;

using library_state::LibraryState;
using library_state::stateOf;

// The source: one Takeout archive of generated photos in albums, loose photos, copies
// (duplicates), a name clash, images damaged in their head and in their structure.
void buildSource(const QString &src, const QString &scratch) {
    source_tree::buildLargeSource(src, scratch, 240, 90, 8 * 1024);
    const QByteArray head = source_tree::jpegHead(scratch);
    QRandomGenerator rng(7);
    const QByteArray photo = source_tree::generatedPhoto(head, rng, 8 * 1024);
    const QByteArray other = source_tree::generatedPhoto(head, rng, 8 * 1024);
    source_tree::writeWithTime(src + QStringLiteral("/copias/IMG_20210301_090000.jpg"), photo);
    source_tree::writeWithTime(src + QStringLiteral("/copias/outra/IMG_20210301_090000.jpg"), photo);
    source_tree::writeWithTime(src + QStringLiteral("/conflito/IMG_20210301_090000.jpg"), other);
    for (int n = 0; n < 6; ++n) {
        const QByteArray png = source_tree::makeImage(scratch + QStringLiteral("/p%1.png").arg(n), 16 + n, 16,
                                                      QStringLiteral("red"), QStringLiteral("blue"));
        source_tree::writeWithTime(src + QStringLiteral("/estragadas/crc_%1.png").arg(n),
                                   source_tree::withBadPngCrc(png));
        source_tree::writeWithTime(src + QStringLiteral("/estragadas/cabeca_%1.jpg").arg(n),
                                   QByteArray("not a JPEG, only text ") + QByteArray::number(n));
    }
}

// Starts a run and kills it after `delayMs`; returns false when it ended by itself first.
bool runAndKill(const QString &src, const QString &dest, int delayMs) {
    QProcess p;
    p.setStandardOutputFile(QProcess::nullDevice());
    driver_runner::startAndWait(p, driver_runner::driverPath(), {src, dest});
    if (p.waitForFinished(delayMs)) {
        return false;
    }
    p.kill();
    p.waitForFinished();
    return true;
}

// A run into the empty `dest` killed after `delayMs`, or sooner: the reference run may
// have been slowed by other work on the machine, so a run that ends first is started
// afresh with half the delay. Returns false when no run could be killed.
bool killFirstRun(const QString &src, const QString &dest, int delayMs) {
    for (;; delayMs /= 2) {
        if (runAndKill(src, dest, delayMs)) {
            return true;
        }
        if (delayMs <= 1) {
            return false;
        }
        EXPECT_TRUE(QDir(dest).removeRecursively());
    }
}

TEST(Interruption, KilledRunsCompletedByTheNextRunEndAsOneUninterruptedRun) {
    TempDir work;
    const QString src = work.file(QStringLiteral("source"));
    buildSource(src, work.file(QStringLiteral("scratch")));
    const tree_snapshot::Snapshot sourceBefore = tree_snapshot::take(src);

    const QString reference = work.file(QStringLiteral("reference"));
    const driver_runner::DriverRun whole = driver_runner::runDriver(src, reference);
    const int wholeMs = int(whole.elapsedMs);
    ASSERT_EQ(whole.exitCode, 0) << whole.error.toStdString();
    const LibraryState expected = stateOf(reference);
    ASSERT_GT(expected.media.size(), 300);
    ASSERT_FALSE(expected.damaged.empty());

    // Moments spread over the whole run, start-up and the index set-up included.
    QRandomGenerator rng(20261221);
    int killed = 0;
    for (int trial = 0; trial < TRIALS; ++trial) {
        const QString dest = work.file(QStringLiteral("trial-%1").arg(trial));
        const int delayMs = rng.bounded(1, wholeMs + 2);
        SCOPED_TRACE("trial " + std::to_string(trial) + ", killed after " + std::to_string(delayMs) + " of " +
                     std::to_string(wholeMs) + " ms");
        // Every fourth trial is interrupted twice before it may finish.
        killed += killFirstRun(src, dest, delayMs) ? 1 : 0;
        if (trial % 4 == 3) {
            killed += runAndKill(src, dest, rng.bounded(1, wholeMs + 2)) ? 1 : 0;
        }
        const driver_runner::DriverRun rest = driver_runner::runDriver(src, dest);
        ASSERT_EQ(rest.exitCode, 0) << rest.error.toStdString();

        EXPECT_TRUE(library_state::noLeftovers(dest));
        EXPECT_TRUE(library_state::sameLibrary(expected, stateOf(dest)));
        ASSERT_TRUE(QDir(dest).removeRecursively());
    }
    ::testing::Test::RecordProperty("kills", killed);
    EXPECT_GE(killed, TRIALS / 2) << "most runs ended before they could be killed";
    EXPECT_EQ(tree_snapshot::take(src), sourceBefore) << "the source changed";
}

}  // namespace
