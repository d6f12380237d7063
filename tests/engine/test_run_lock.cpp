// One run per library: the lock itself, and real organiser_driver processes on one
// library, one of them held still (SIGSTOP) while it holds the library.

#include <gtest/gtest.h>
#include <sys/types.h>

#include <QDir>
#include <QProcess>
#include <QThread>
#include <csignal>

#include "driver_runner.h"
#include "library_state.h"
#include "run_lock.h"
#include "source_tree.h"
#include "test_support.h"
#include "tree_snapshot.h"

using driver_runner::DriverRun;
using driver_runner::runDriver;
using run_lock::LibraryInUse;
using run_lock::RunLock;
using test_support::TempDir;

namespace {

// The refusal text is compared whole, both with the exception's message and with the error a
// refused process reports, so a changed wording has to be changed here too.
const QString kInUse = QStringLiteral("Outro backup já está em andamento neste destino.");

TEST(RunLock, OneHolderAtATimeAndTheFileStaysBehind) {
    TempDir dir;
    const QString index_dir = dir.file(QStringLiteral("lib/.trv-index"));
    {
        // Both locks are asked for inside one process, so the refusal has to work between two
        // holders in a process as well as between processes.
        const RunLock first(index_dir);
        try {
            const RunLock second(index_dir);
            ADD_FAILURE() << "a second lock was taken";
        } catch (const LibraryInUse &e) {
            EXPECT_EQ(e.message(), kInUse);
        }
    }
    // The lock file outlives its holder. Its presence therefore says nothing about the library
    // being in use, and the next line takes the lock again over the old file.
    EXPECT_TRUE(QFileInfo::exists(index_dir + QStringLiteral("/run.lock")));
    EXPECT_NO_THROW(RunLock again(index_dir));
}

TEST(RunLock, RetakenAfterTheIndexFolderWasMovedAside) {
    TempDir dir;
    const QString index_dir = dir.file(QStringLiteral(".trv-index"));
    const QString aside = dir.file(QStringLiteral(".trv-index.bak_20260101_000000"));
    RunLock held(index_dir);
    ASSERT_TRUE(QDir().rename(index_dir, aside));
    ASSERT_TRUE(QDir().mkpath(index_dir));
    // The lock taken first went aside with the renamed folder. Retaking has to lock the new folder
    // under the old name and let go of the old one, which the two checks below prove.
    held.retake();
    EXPECT_THROW(RunLock other(index_dir), LibraryInUse);
    // The file that went aside is no longer held.
    EXPECT_NO_THROW(RunLock old(aside));
}

#ifndef _WIN32
// Processes held with SIGSTOP and watched through /proc.
class TwoRuns : public ::testing::Test {
protected:
    void SetUp() override {
        // The source has to keep the first run busy beyond its first report; a run that had
        // already ended could not be stopped.
        source_tree::buildLargeSource(src_, work_.file(QStringLiteral("scratch")), 300, 60, 16 * 1024);
        const DriverRun ref = runDriver(src_, reference_);
        ASSERT_EQ(ref.exitCode, 0) << ref.error.toStdString();
        referenceResult_ = ref.result;
    }

    // Starts a run and stops it (SIGSTOP) at its first report: it then holds the library.
    void startAndHoldFirstRun() {
        first_.start(driver_runner::driverPath(), {src_, dest_});
        ASSERT_TRUE(first_.waitForStarted());
        // This waits for output without reading it, so the first report stays buffered in the
        // QProcess for the test that later parses the whole output.
        ASSERT_TRUE(first_.waitForReadyRead(60000));
        ASSERT_EQ(::kill(static_cast<pid_t>(first_.processId()), SIGSTOP), 0);
        ASSERT_TRUE(waitUntilStopped(first_.processId()));
    }

    // The signal is delivered after kill() returns: wait until the process is held.
    static bool waitUntilStopped(qint64 pid) {
        const QString stat = QStringLiteral("/proc/%1/stat").arg(pid);
        // 6000 tries with 10 ms between them give the signal about a minute to take effect.
        for (int tries = 0; tries < 6000; ++tries) {
            const QByteArray fields = test_support::readFile(stat);
            // The process name stands in parentheses and may itself hold spaces or a ")", so the
            // search runs from the end. In "42 (a) b) T 1" the state letter is two places after
            // the last ")". An unreadable file gives -1 and another try.
            const qsizetype end = fields.lastIndexOf(')');
            if (end >= 0 && fields.mid(end + 2, 1) == "T") {
                return true;
            }
            QThread::msleep(10);
        }
        return false;
    }

    void expectRefusedWithoutChange() {
        // The first run is stopped, so any difference between the two snapshots could only come
        // from the refused run.
        const tree_snapshot::Snapshot before = tree_snapshot::take(dest_);
        const DriverRun second = runDriver(src_, dest_);
        EXPECT_EQ(second.exitCode, 1);
        EXPECT_EQ(second.error, kInUse);
        EXPECT_TRUE(second.reports.empty());
        EXPECT_TRUE(second.result.empty());
        EXPECT_EQ(tree_snapshot::take(dest_), before);
        EXPECT_FALSE(QFileInfo::exists(dest_ + QStringLiteral("/backup_error.log")));
    }

    // Declared first because the paths below are built from it, and destroyed last, after first_,
    // whose destructor kills a process still running.
    TempDir work_;
    const QString src_ = work_.file(QStringLiteral("source"));
    const QString reference_ = work_.file(QStringLiteral("reference"));
    const QString dest_ = work_.file(QStringLiteral("destination"));
    std::vector<qint64> referenceResult_;
    QProcess first_;
};

TEST_F(TwoRuns, TheSecondEndsAtOnceAndTheFirstEndsComplete) {
    startAndHoldFirstRun();
    expectRefusedWithoutChange();
    ASSERT_EQ(::kill(static_cast<pid_t>(first_.processId()), SIGCONT), 0);
    ASSERT_TRUE(first_.waitForFinished(300000));
    EXPECT_EQ(first_.exitCode(), 0);
    DriverRun firstRun;
    // The output ends in a newline, so split() can give an empty last piece, which is skipped.
    // Each line is folded into the result gathered so far.
    for (const QByteArray &line : first_.readAllStandardOutput().split('\n')) {
        if (!line.isEmpty()) {
            firstRun = driver_runner::parseLine(std::move(firstRun), line);
        }
    }
    EXPECT_EQ(firstRun.result, referenceResult_);
    EXPECT_TRUE(
        library_state::sameLibrary(library_state::stateOf(reference_), library_state::stateOf(dest_)));
}

TEST_F(TwoRuns, AKilledRunNeverBlocksTheNext) {
    startAndHoldFirstRun();
    expectRefusedWithoutChange();
    first_.kill();  // SIGKILL, also for a stopped process
    ASSERT_TRUE(first_.waitForFinished(60000));
    // The killed run left its work half done; this one has to take the lock and finish the library
    // to the same state as an undisturbed run.
    const DriverRun next = runDriver(src_, dest_);
    ASSERT_EQ(next.exitCode, 0) << next.error.toStdString();
    EXPECT_TRUE(
        library_state::sameLibrary(library_state::stateOf(reference_), library_state::stateOf(dest_)));
}

#endif

}  // namespace
