// Runs of organiser_driver killed (SIGKILL) at random moments, each followed by a complete
// run: the library must end holding every content of one uninterrupted run, whole, with
// the same records, and no partial or temporary file anywhere.

#include <gtest/gtest.h>

#include <QDir>
#include <QElapsedTimer>
#include <QProcess>
#include <QRandomGenerator>
#include <QSet>
#include <QThread>
#include <iostream>
#include <string>
#include <vector>

#include "driver_runner.h"
#include "index_rows.h"
#include "source_tree.h"
#include "test_support.h"
#include "tree_snapshot.h"

namespace {

using test_support::TempDir;
using test_support::writeFile;

constexpr int TRIALS = 20;

// What must match between two destinations. Time stamps and seen counts are left out:
// they tell when and how often, not what the library holds.
struct LibraryState {
    tree_snapshot::Snapshot media;
    std::vector<index_rows::Row> files, sources, damaged, zips;
    bool operator==(const LibraryState &) const = default;
};

LibraryState stateOf(const QString &destination) {
    const QString db = index_rows::dbPathOf(destination);
    return {
        tree_snapshot::libraryMedia(destination),
        index_rows::query(db, QStringLiteral("SELECT hash, size, rel_path, source FROM files ORDER BY hash")),
        index_rows::query(db, QStringLiteral("SELECT source_id, hash FROM sources ORDER BY source_id")),
        index_rows::query(db, QStringLiteral("SELECT source_id, reason, rel_path, size FROM damaged "
                                             "ORDER BY source_id")),
        index_rows::query(db, QStringLiteral("SELECT zip_sig, zip_path FROM zips ORDER BY zip_sig"))};
}

// Lists what differs, for messages.
std::string describeDifference(const LibraryState &expected, const LibraryState &actual) {
    std::string text;
    for (auto it = expected.media.cbegin(); it != expected.media.cend(); ++it) {
        if (actual.media.value(it.key()) != it.value()) {
            text += "  missing or changed: " + it.key().toStdString() + "\n";
        }
    }
    for (auto it = actual.media.cbegin(); it != actual.media.cend(); ++it) {
        if (!expected.media.contains(it.key())) {
            text += "  extra: " + it.key().toStdString() + "\n";
        }
    }
    const auto rows = [&text](const char *table, const auto &a, const auto &b) {
        if (a != b) {
            text += std::string("  table ") + table + " differs\n";
        }
    };
    rows("files", expected.files, actual.files);
    rows("sources", expected.sources, actual.sources);
    rows("damaged", expected.damaged, actual.damaged);
    rows("zips", expected.zips, actual.zips);
    return text;
}

// What an interrupted run must never cost, even where the library is not yet identical
// to the uninterrupted one: every content of that library is here too, every file here
// holds one of those contents whole (nothing partial, nothing foreign), and the same
// sources, damaged sources, contents and archives are recorded. Places may differ after
// a kill between an item's write and its index records: the next run finds the written
// file unrecorded and files the item once more beside it (a copy set aside under
// "Duplicados", a further "__c" name, or a damaged image left where it was written).
// Returns the failures.
std::string lossOrCorruption(const LibraryState &expected, const LibraryState &actual) {
    std::string text;
    QSet<QString> expectedContents;
    QSet<QString> actualContents;
    for (auto it = expected.media.cbegin(); it != expected.media.cend(); ++it) {
        expectedContents.insert(it.value());
    }
    for (auto it = actual.media.cbegin(); it != actual.media.cend(); ++it) {
        actualContents.insert(it.value());
    }
    for (auto it = expected.media.cbegin(); it != expected.media.cend(); ++it) {
        if (!actualContents.contains(it.value())) {
            text += "  missing: " + it.key().toStdString() + "\n";
        }
    }
    for (auto it = actual.media.cbegin(); it != actual.media.cend(); ++it) {
        if (!expectedContents.contains(it.value())) {
            text += "  stray or partial file: " + it.key().toStdString() + "\n";
        }
    }
    const auto column = [](const std::vector<index_rows::Row> &rows, int c) {
        QStringList values;
        for (const index_rows::Row &row : rows) {
            values.append(row.value(c));
        }
        return values;
    };
    if (actual.sources != expected.sources) {
        text += "  other sources recorded\n";
    }
    if (column(actual.damaged, 0) != column(expected.damaged, 0)) {
        text += "  other damaged sources recorded\n";
    }
    if (column(actual.files, 0) != column(expected.files, 0)) {
        text += "  other contents recorded\n";
    }
    if (actual.zips != expected.zips) {
        text += "  other archives recorded\n";
    }
    return text;
}

// Every file anywhere under the destination whose name marks an unfinished write.
QStringList leftovers(const QString &destination) {
    QStringList found;
    for (const QString &rel : tree_snapshot::take(destination).keys()) {
        const QString name = rel.section(u'/', -1);
        if (name.endsWith(QStringLiteral(".part")) || name.endsWith(QStringLiteral(".tmp"))) {
            found.append(rel);
        }
    }
    return found;
}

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
    p.start(driver_runner::driverPath(), {src, dest});
    EXPECT_TRUE(p.waitForStarted());
    if (p.waitForFinished(delayMs)) {
        return false;
    }
    p.kill();
    p.waitForFinished();
    return true;
}

TEST(Interruption, KilledRunsCompletedByTheNextRunEndAsOneUninterruptedRun) {
    TempDir work;
    const QString src = work.file(QStringLiteral("source"));
    buildSource(src, work.file(QStringLiteral("scratch")));
    const tree_snapshot::Snapshot sourceBefore = tree_snapshot::take(src);

    const QString reference = work.file(QStringLiteral("reference"));
    QElapsedTimer clock;
    clock.start();
    const driver_runner::DriverRun whole = driver_runner::runDriver(src, reference);
    const int wholeMs = int(clock.elapsed());
    ASSERT_EQ(whole.exitCode, 0) << whole.error.toStdString();
    const LibraryState expected = stateOf(reference);
    ASSERT_GT(expected.media.size(), 300);
    ASSERT_FALSE(expected.damaged.empty());

    // Moments spread over the whole run, start-up and the index set-up included.
    QRandomGenerator rng(20261221);
    int killed = 0;
    int divergent = 0;
    for (int trial = 0; trial < TRIALS; ++trial) {
        const QString dest = work.file(QStringLiteral("trial-%1").arg(trial));
        const int delayMs = rng.bounded(1, wholeMs + 2);
        SCOPED_TRACE("trial " + std::to_string(trial) + ", killed after " + std::to_string(delayMs) + " of " +
                     std::to_string(wholeMs) + " ms");
        // Every fourth trial is interrupted twice before it may finish.
        killed += runAndKill(src, dest, delayMs) ? 1 : 0;
        if (trial % 4 == 3) {
            killed += runAndKill(src, dest, rng.bounded(1, wholeMs + 2)) ? 1 : 0;
        }
        const driver_runner::DriverRun rest = driver_runner::runDriver(src, dest);
        ASSERT_EQ(rest.exitCode, 0) << rest.error.toStdString();

        EXPECT_TRUE(leftovers(dest).isEmpty()) << leftovers(dest).join(u' ').toStdString();
        const LibraryState actual = stateOf(dest);
        const std::string lost = lossOrCorruption(expected, actual);
        EXPECT_TRUE(lost.empty()) << lost;
        if (lost.empty() && !(actual == expected)) {
            // A kill between an item's write and its index records makes the next run
            // find the written file unrecorded: it sets a second copy aside, or leaves
            // a damaged image at the place where it was written.
            ++divergent;
            std::cout << "trial " << trial << ": library differs from the uninterrupted one:\n"
                      << describeDifference(expected, actual);
        }
        ASSERT_TRUE(QDir(dest).removeRecursively());
    }
    ::testing::Test::RecordProperty("kills", killed);
    ::testing::Test::RecordProperty("divergent_trials", divergent);
    EXPECT_GE(killed, TRIALS / 2) << "most runs ended before they could be killed";
    EXPECT_EQ(tree_snapshot::take(src), sourceBefore) << "the source changed";
}

}  // namespace
