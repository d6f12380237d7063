// Faults of the destination under a library that already holds photos: a full disk, a
// read-only destination, an index locked by another process, an index that is no SQLite
// database. The run ends with a message for its caller, recorded in "backup_error.log"
// where that can be written; the sources and the existing library stay as they were.

#include <gtest/gtest.h>

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>
#include <memory>
#include <string>

#include "backup.h"
#include "fault_mounts.h"
#include "host_process.h"
#include "index_rows.h"
#include "source_tree.h"
#include "test_support.h"
#include "tree_snapshot.h"

namespace {

using test_support::readFile;
using test_support::TempDir;
using test_support::writeFile;
using tree_snapshot::Snapshot;

struct Outcome {
    bool threw = false;
    QString message;
    backup::RunResult result;
};

class DestinationFaults : public ::testing::Test {
protected:
    void SetUp() override {
        head_ = source_tree::jpegHead(work_.file(QStringLiteral("scratch")));
        ASSERT_FALSE(head_.isEmpty());
    }

    QString src() const { return work_.file(QStringLiteral("src")); }

    // Loose photos of `size` bytes each, new to every library.
    void addPhotos(const QString &folder, int count, int size) {
        for (int n = 0; n < count; ++n) {
            source_tree::writeWithTime(
                src() +
                    QStringLiteral("/%1/IMG_20210301_0900%2.jpg").arg(folder).arg(n, 2, 10, QLatin1Char('0')),
                source_tree::generatedPhoto(head_, rng_, size));
        }
    }

    // A first, complete run into `dest`: the library that the fault must leave alone.
    void buildLibrary(const QString &dest) {
        addPhotos(QStringLiteral("antigas"), 4, 6 * 1024);
        ASSERT_EQ(backup::processar_backups(src(), dest), (backup::RunResult{0, 4, 0}));
        library_ = tree_snapshot::libraryMedia(dest);
        ASSERT_EQ(library_.size(), 4);
    }

    Outcome run(const QString &dest) {
        sourceBefore_ = tree_snapshot::take(src());
        Outcome o;
        try {
            o.result = backup::processar_backups(src(), dest);
        } catch (const std::exception &e) {
            o.threw = true;
            o.message = QString::fromUtf8(e.what());
        }
        return o;
    }

    // The run failed with `words` in its message and recorded it when it could.
    void expectReportedFailure(const Outcome &o, const QString &dest, const QStringList &words,
                               bool logWritable) {
        ASSERT_TRUE(o.threw) << "the run reported success: " << o.result.arquivos_processados << " files";
        EXPECT_FALSE(o.message.trimmed().isEmpty());
        bool named = false;
        for (const QString &word : words) {
            named = named || o.message.contains(word, Qt::CaseInsensitive);
        }
        EXPECT_TRUE(named) << "unclear message: " << o.message.toStdString();
        const QByteArray log = readFile(dest + QStringLiteral("/backup_error.log"));
        if (logWritable) {
            EXPECT_TRUE(log.contains(o.message.toUtf8()))
                << "backup_error.log lacks: " << o.message.toStdString();
        }
    }

    // The library that one run without faults makes of the same sources.
    Snapshot uninterruptedLibrary() {
        const QString dest = work_.file(QStringLiteral("uninterrupted"));
        EXPECT_NO_THROW(backup::processar_backups(src(), dest));
        return tree_snapshot::libraryMedia(dest);
    }

    // The sources and the photos already in the library are untouched; no partial file.
    void expectNothingDamaged(const QString &dest) {
        EXPECT_EQ(tree_snapshot::take(src()), sourceBefore_) << "the source changed";
        const Snapshot now = tree_snapshot::libraryMedia(dest);
        for (auto it = library_.cbegin(); it != library_.cend(); ++it) {
            EXPECT_EQ(now.value(it.key()), it.value()) << "damaged: " << it.key().toStdString();
        }
        for (const QString &rel : tree_snapshot::paths(dest)) {
            EXPECT_FALSE(rel.endsWith(QStringLiteral(".part"))) << "left over: " << rel.toStdString();
        }
    }

    void runOnFullDisk(qint64 spare, const QStringList &words, const QString &prefix);

    TempDir work_;
    QByteArray head_;
    QRandomGenerator rng_{4242};
    Snapshot library_;
    Snapshot sourceBefore_;
};

TEST_F(DestinationFaults, IndexThatIsNoDatabaseEndsTheRunAndIsKept) {
    const QString dest = work_.file(QStringLiteral("dest"));
    buildLibrary(dest);
    const QString db = index_rows::dbPathOf(dest);
    for (const QString &side : {QStringLiteral("-wal"), QStringLiteral("-shm")}) {
        QFile::remove(db + side);
    }
    const QByteArray garbage = QByteArray("these are not the pages of a database\n").repeated(200);
    writeFile(db, garbage);
    addPhotos(QStringLiteral("novas"), 2, 4096);

    const Outcome o = run(dest);
    expectReportedFailure(o, dest, {QStringLiteral("not a database")}, true);
    expectNothingDamaged(dest);
    EXPECT_EQ(readFile(db), garbage) << "the unreadable index was changed";
}

TEST_F(DestinationFaults, IndexLockedBeyondTheBusyTimeoutEndsTheRun) {
    const QString dest = work_.file(QStringLiteral("dest"));
    buildLibrary(dest);
    addPhotos(QStringLiteral("novas"), 2, 4096);
    const QString db = index_rows::dbPathOf(dest);

    // Another process takes the database for itself and keeps it past both time-outs.
    test_support::HostProcess locker(
        QStringLiteral("python3"),
        {QStringLiteral("-c"),
         QStringLiteral("import sqlite3, sys, time\n"
                        "c = sqlite3.connect(sys.argv[1], isolation_level=None)\n"
                        "c.execute('PRAGMA locking_mode=EXCLUSIVE')\n"
                        "c.execute('BEGIN EXCLUSIVE')\n"
                        "c.execute('CREATE TABLE IF NOT EXISTS lock_holder (x)')\n"
                        "print('locked', flush=True)\n"
                        "time.sleep(90)\n"),
         db});
    ASSERT_TRUE(locker.waitForLine(20000)) << locker.output().toStdString();
    ASSERT_TRUE(locker.output().startsWith("locked")) << locker.output().toStdString();

    const Outcome o = run(dest);
    locker.kill();
    expectReportedFailure(o, dest, {QStringLiteral("locked"), QStringLiteral("busy")}, true);
    expectNothingDamaged(dest);
    // Once the lock is gone the library takes the new photos.
    const Outcome again = run(dest);
    EXPECT_FALSE(again.threw) << again.message.toStdString();
    EXPECT_EQ(again.result.arquivos_processados, 2);
}

// Takes write permission from everything under `root`, or gives it back.
void setTreeWritable(const QString &root, bool writable) {
    QDirIterator it(root, QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    QStringList paths{root};
    while (it.hasNext()) {
        paths.append(it.next());
    }
    const QFileDevice::Permissions write =
        QFileDevice::WriteOwner | QFileDevice::WriteGroup | QFileDevice::WriteOther | QFileDevice::WriteUser;
    for (const QString &path : paths) {
        const QFileDevice::Permissions now = QFile::permissions(path);
        QFile::setPermissions(
            path, writable ? now | QFileDevice::WriteOwner | QFileDevice::WriteUser : now & ~write);
    }
}

TEST_F(DestinationFaults, ReadOnlyDestinationEndsTheRun) {
#ifdef _WIN32
    GTEST_SKIP() << "needs a read-only mount or POSIX permissions: the read-only attribute of a "
                    "Windows folder does not stop writes into it";
#endif
    // Root writes through permissions: as root the destination lies on a tmpfs that is
    // remounted read-only; as another user its permissions are taken away.
    const QString disk = work_.file(QStringLiteral("disk"));
    std::unique_ptr<fault_mounts::Tmpfs> tmpfs;
    if (fault_mounts::canMount()) {
        tmpfs = std::make_unique<fault_mounts::Tmpfs>(disk, 8 * 1024 * 1024);
        ASSERT_TRUE(tmpfs->mounted()) << tmpfs->error();
    }
    const QString dest = disk + QStringLiteral("/dest");
    buildLibrary(dest);
    addPhotos(QStringLiteral("novas"), 2, 4096);
    const auto setReadOnly = [&](bool readOnly) {
        if (tmpfs) {
            ASSERT_TRUE(tmpfs->setReadOnly(readOnly));
        } else {
            setTreeWritable(dest, !readOnly);
        }
    };
    setReadOnly(true);

    const Outcome o = run(dest);
    expectReportedFailure(o, dest,
                          {QStringLiteral("read-only"), QStringLiteral("readonly"),
                           QStringLiteral("unable to open"), QStringLiteral("permission")},
                          false);
    expectNothingDamaged(dest);
    setReadOnly(false);
    const Outcome again = run(dest);
    EXPECT_FALSE(again.threw) << again.message.toStdString();
    EXPECT_EQ(again.result.arquivos_processados, 2);
}

// Fills the disk of `disk` but for `spare` bytes with a file beside the library.
void fillDisk(const QString &disk, qint64 spare) {
    const QString path = disk + QStringLiteral("/filler");
    QFile filler(path);
    ASSERT_TRUE(filler.open(QIODevice::WriteOnly));
    const QByteArray block(4096, 'f');
    while (filler.write(block) == block.size() && filler.flush()) {
    }
    filler.close();
    ASSERT_TRUE(QFile::resize(path, std::max<qint64>(0, QFileInfo(path).size() - spare)));
}

// A library on a small disk that fills up to `spare` bytes before a run of six new
// photos: the run fails with `words` in its message (starting with `prefix` when
// given) and, with room again, the next run completes the library.
void DestinationFaults::runOnFullDisk(qint64 spare, const QStringList &words, const QString &prefix) {
    const QString disk = work_.file(QStringLiteral("disk"));
    fault_mounts::Tmpfs tmpfs(disk, 2 * 1024 * 1024);
    ASSERT_TRUE(tmpfs.mounted()) << tmpfs.error();
    const QString dest = disk + QStringLiteral("/dest");
    buildLibrary(dest);
    fillDisk(disk, spare);
    addPhotos(QStringLiteral("novas"), 6, 64 * 1024);

    const Outcome o = run(dest);
    expectReportedFailure(o, dest, words, false);
    if (!prefix.isEmpty()) {
        EXPECT_TRUE(o.message.startsWith(prefix + dest)) << o.message.toStdString();
    }
    expectNothingDamaged(dest);
    // With room again, every photo arrives.
    ASSERT_TRUE(QFile::remove(disk + QStringLiteral("/filler")));
    const Outcome again = run(dest);
    EXPECT_FALSE(again.threw) << again.message.toStdString();
    EXPECT_EQ(tree_snapshot::libraryMedia(dest).size(), 10);
    EXPECT_EQ(tree_snapshot::libraryMedia(dest), uninterruptedLibrary());
}

TEST_F(DestinationFaults, FullDiskEndsTheRunAndTheNextRunTakesWhatWasLeft) {
    if (!fault_mounts::canMount()) {
        GTEST_SKIP() << fault_mounts::whyNoMount("a small disk");
    }
    // Too little room even for the index's own writes.
    runOnFullDisk(16 * 1024, {QStringLiteral("space"), QStringLiteral("full"), QStringLiteral("disk")}, {});
}

TEST_F(DestinationFaults, DiskFillingUpDuringTheRunEndsTheRun) {
    if (!fault_mounts::canMount()) {
        GTEST_SKIP() << fault_mounts::whyNoMount("a small disk");
    }
    // Room for the index and one or two of the photos.
    runOnFullDisk(160 * 1024, {QStringLiteral("space"), QStringLiteral("full")},
                  QStringLiteral("Sem espaço no destino ao gravar '"));
}

TEST_F(DestinationFaults, ReadOnlyLibraryFolderEndsTheRunAtItsFirstWrite) {
    if (!fault_mounts::canMount()) {
        GTEST_SKIP() << fault_mounts::whyNoMount("a read-only bind mount");
    }
    const QString dest = work_.file(QStringLiteral("dest"));
    buildLibrary(dest);
    addPhotos(QStringLiteral("novas"), 3, 4096);
    {
        // The new photos go beside the old ones, into a folder that refuses them.
        const QString folder = QFileInfo(dest + u'/' + library_.firstKey()).absolutePath();
        const fault_mounts::ReadOnlyBind bind(folder);
        ASSERT_TRUE(bind.readOnly()) << std::strerror(errno);

        const Outcome o = run(dest);
        expectReportedFailure(o, dest, {QStringLiteral("read-only")}, true);
        EXPECT_TRUE(o.message.startsWith(QStringLiteral("Destino somente leitura ao gravar '") + folder))
            << o.message.toStdString();
        expectNothingDamaged(dest);
    }
    const Outcome again = run(dest);
    EXPECT_FALSE(again.threw) << again.message.toStdString();
    EXPECT_EQ(tree_snapshot::libraryMedia(dest).size(), 7);
}

}  // namespace
