// Sources whose bytes are not what discovery listed by the time they are read: a loose
// file changed by another process while it is streamed in, an archive entry whose
// stored bytes do not match its CRC-32. None may leave a copy or a record; the item is
// dropped with its reason, and the next run takes it as it then is.

#include <gtest/gtest.h>

#ifndef _WIN32
#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>
#endif

#include <QDir>
#include <atomic>
#include <thread>

#include "backup.h"
#include "backup_index.h"
#include "backup_io.h"
#include "backup_pipeline.h"
#include "backup_placement.h"
#include "backup_scan.h"
#include "library_state.h"
#include "source_tree.h"
#include "test_support.h"
#include "tree_snapshot.h"

namespace {

using test_support::TempDir;

// Runs one item through the pipeline against the destination's index.
backup::ItemResult processOne(const QString &dest, const backup_io::MediaItem &item) {
    backup_io::_ensure_dir(dest);
    backup_index::TrvIndex index(backup_io::_dest_index_dir(dest));
    backup::RunCounters counters;
    backup::PlacementBatch placements(dest, index, counters);
    backup::PipelineContext ctx{dest, index, counters, placements};
    const backup::ItemResult result = backup::process_item(ctx, item);
    placements.finish();
    return result;
}

void expectNothingKept(const QString &dest) {
    const library_state::LibraryState state = library_state::stateOf(dest);
    EXPECT_TRUE(state.media.isEmpty()) << state.media.keys().join(u' ').toStdString();
    EXPECT_TRUE(state.files.empty());
    EXPECT_TRUE(state.sources.empty());
    EXPECT_TRUE(state.pending.empty());
    EXPECT_TRUE(library_state::noLeftovers(dest));
}

#ifndef _WIN32
// Applies `change` to the file at the first read of it by anyone, on a thread of its own.
class ChangeAtFirstRead {
public:
    ChangeAtFirstRead(const QString &path, std::function<void()> change) {
        fd_ = inotify_init1(IN_CLOEXEC);
        EXPECT_GE(fd_, 0);
        EXPECT_GE(inotify_add_watch(fd_, QFile::encodeName(path).constData(), IN_ACCESS), 0);
        thread_ = std::thread([this, change = std::move(change)] {
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, 20000) == 1) {
                change();
                changed_ = true;
            }
        });
    }
    ~ChangeAtFirstRead() {
        thread_.join();
        ::close(fd_);
    }
    bool changed() const { return changed_; }

private:
    int fd_ = -1;
    std::thread thread_;
    std::atomic<bool> changed_ = false;
};

#endif

TEST(ChangedSources, ALooseFileChangedWhileStreamedIsNotKept) {
#ifdef _WIN32
    GTEST_SKIP() << "catches the first read with inotify, which Linux has";
#else
    // Large enough that the change lands while the copy is still reading.
    constexpr qsizetype SIZE = 64 * 1024 * 1024;
    const struct {
        const char *what;
        std::function<void(const QString &)> change;
    } cases[] = {
        {"truncated",
         [](const QString &path) { ASSERT_EQ(::truncate(QFile::encodeName(path).constData(), 4 << 20), 0); }},
        {"rewritten in place",
         [](const QString &path) {
             const int fd = ::open(QFile::encodeName(path).constData(), O_WRONLY);
             const QByteArray other(1 << 20, 'w');
             ASSERT_EQ(::pwrite(fd, other.constData(), size_t(other.size()), SIZE / 2), other.size());
             ::close(fd);
         }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        TempDir tmp;
        const QString clip = tmp.file(QStringLiteral("src/clip.mp4"));
        source_tree::writeWithTime(clip, QByteArray(SIZE, 'v'));
        const QString dest = tmp.file(QStringLiteral("dest"));
        const backup_io::MediaItem item = backup_scan::loose_file_item(clip);

        backup::ItemResult result;
        {
            const ChangeAtFirstRead watch(clip, [&] { c.change(clip); });
            result = processOne(dest, item);
        }
        EXPECT_EQ(result.outcome, backup::Outcome::Dropped);
        EXPECT_FALSE(result.source_recorded);
        EXPECT_TRUE(result.reason.contains(QStringLiteral("mudou durante a leitura")))
            << result.reason.toStdString();
        expectNothingKept(dest);

        // The next run takes the file as it now is, whole.
        EXPECT_EQ(backup::processar_backups(tmp.file(QStringLiteral("src")), dest).arquivos_processados, 1);
        const tree_snapshot::Snapshot media = tree_snapshot::libraryMedia(dest);
        ASSERT_EQ(media.size(), 1);
        EXPECT_EQ(media.first(), source_tree::sha1Hex(test_support::readFile(clip)));
    }
#endif
}

TEST(ChangedSources, AnArchiveEntryFailingItsCrcIsNotKept) {
    TempDir tmp;
    const QString folder = tmp.file(QStringLiteral("album"));
    test_support::writeFile(folder + QStringLiteral("/clip.mp4"), QByteArray(4096, 'c'));
    const QString zip = tmp.file(QStringLiteral("src/fotos.zip"));
    ASSERT_TRUE(QDir().mkpath(tmp.file(QStringLiteral("src"))));
    // Stored, so that one byte of the entry's data can be changed in place.
    source_tree::runTool(
        QStringLiteral("zip"),
        {QStringLiteral("-q"), QStringLiteral("-0"), QStringLiteral("-X"), zip, QStringLiteral("clip.mp4")},
        folder);
    QByteArray bytes = test_support::readFile(zip);
    const qsizetype data = bytes.indexOf(QByteArray(64, 'c'));
    ASSERT_GT(data, 0);
    bytes[data + 100] = 'x';
    test_support::writeFile(zip, bytes);

    const backup_scan::TakeoutIndexing listed = backup_scan::indexar_takeout_items({zip}, nullptr);
    ASSERT_EQ(listed.items.size(), 1u);
    const QString dest = tmp.file(QStringLiteral("dest"));
    const backup::ItemResult result = processOne(dest, listed.items.front());
    EXPECT_EQ(result.outcome, backup::Outcome::Dropped);
    EXPECT_FALSE(result.reason.isEmpty());
    expectNothingKept(dest);
}

}  // namespace
