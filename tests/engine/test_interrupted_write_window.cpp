// The moment of an item's move into the library, where a kill leaves the file and its
// index records apart, or the move itself fails: a run killed (SIGKILL) just before or
// just after any item's move, then completed by a normal run, must end as one
// uninterrupted run; a failing move must neither lose the item nor leave it unrecorded.
//
// The moves are counted, and the kill or fault delivered, by this executable's own
// renameat2, which the library's calls reach before the C library's; a killed run is a
// forked child.

#ifdef _WIN32
#include <gtest/gtest.h>

TEST(InterruptedWriteWindow, NeedsLinux) {
    GTEST_SKIP() << "the moves are caught through the C library's renameat2 and the run killed in a forked "
                    "child, which only Linux offers";
}
#else
#include <dlfcn.h>
#include <errno.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QDir>
#include <QRandomGenerator>
#include <cstring>
#include <string>

#include "backup.h"
#include "backup_index.h"
#include "backup_io.h"
#include "grouped_run.h"
#include "library_state.h"
#include "source_tree.h"
#include "test_support.h"
#include "trv_error.h"
#include "zip_builder.h"

namespace {

enum class AtMove { Nothing, KillBefore, KillAfter, FailNoSpace, FailDenied };

// Set before a run; read by renameat2 below.
AtMove g_atMove = AtMove::Nothing;
int g_atMoveNumber = 0;
int g_movesSeen = 0;
// When set, every move and every flush of a whole file system is logged: "M" and "F".
bool g_logging = false;
std::string g_log;

bool isTemporaryFile(const char *path) {
    const char *name = std::strrchr(path, '/');
    name = name ? name + 1 : path;
    return std::strncmp(name, ".trv-", 5) == 0;
}

}  // namespace

extern "C" int renameat2(int olddirfd, const char *oldpath, int newdirfd, const char *newpath,
                         unsigned int flags) {
    using RealRename = int (*)(int, const char *, int, const char *, unsigned int);
    static const auto real = reinterpret_cast<RealRename>(dlsym(RTLD_NEXT, "renameat2"));
    if (g_logging && isTemporaryFile(oldpath)) {
        g_log += 'M';
    }
    const bool here = isTemporaryFile(oldpath) && ++g_movesSeen == g_atMoveNumber;
    if (here && g_atMove == AtMove::KillBefore) {
        raise(SIGKILL);
    }
    if (here && (g_atMove == AtMove::FailNoSpace || g_atMove == AtMove::FailDenied)) {
        errno = g_atMove == AtMove::FailNoSpace ? ENOSPC : EACCES;
        return -1;
    }
    const int rc = real(olddirfd, oldpath, newdirfd, newpath, flags);
    if (here && g_atMove == AtMove::KillAfter) {
        raise(SIGKILL);
    }
    return rc;
}

extern "C" int syncfs(int fd) {
    using RealSyncfs = int (*)(int);
    static const auto real = reinterpret_cast<RealSyncfs>(dlsym(RTLD_NEXT, "syncfs"));
    if (g_logging) {
        g_log += 'F';
    }
    return real(fd);
}

namespace {

using test_support::TempDir;

// Every kind of move: a Takeout archive's photo and damaged PNG, loose files imported at
// their place, under a "__c" name, as a copy set aside under "Duplicados", and images
// damaged in their head and in their structure.
void buildSource(const QString &src, const QString &scratch) {
    ASSERT_TRUE(QDir().mkpath(src));
    const QByteArray head = source_tree::jpegHead(scratch);
    QRandomGenerator rng(11);
    const QByteArray photo = source_tree::generatedPhoto(head, rng, 4096);
    const QByteArray other = source_tree::generatedPhoto(head, rng, 4096);
    const QByteArray png = source_tree::makeImage(scratch + QStringLiteral("/p.png"), 16, 16,
                                                  QStringLiteral("red"), QStringLiteral("blue"));
    zip_builder::writeZip(
        src + QStringLiteral("/takeout-20240101T000000Z-001.zip"),
        {{QStringLiteral("Takeout/Google Fotos/Viagem/IMG_20220510_120000.jpg"),
          source_tree::generatedPhoto(head, rng, 4096)},
         {QStringLiteral("Takeout/Google Fotos/Viagem/crc.png"), source_tree::withBadPngCrc(png)}});
    source_tree::writeWithTime(src + QStringLiteral("/a/IMG_20210301_090000.jpg"), photo);
    source_tree::writeWithTime(src + QStringLiteral("/b/IMG_20210301_090000.jpg"), other);
    source_tree::writeWithTime(src + QStringLiteral("/c/IMG_20210301_090000.jpg"), photo);
    source_tree::writeWithTime(src + QStringLiteral("/clip.mp4"), QByteArray(5000, 'v'));
    source_tree::writeWithTime(src + QStringLiteral("/estragadas/crc.png"), source_tree::withBadPngCrc(png));
    source_tree::writeWithTime(src + QStringLiteral("/estragadas/cabeca.jpg"), "not a JPEG at all");
}

// Runs `run` with the disk found full at its `move`-th move; gives the run's failure text
// (empty when it did not fail).
template <typename Run>
QString failureWithTheDiskFullAtMove(int move, Run run) {
    g_atMove = AtMove::FailNoSpace;
    g_atMoveNumber = move;
    g_movesSeen = 0;
    QString message;
    try {
        run();
    } catch (const trv::OSError &e) {
        message = e.message();
    }
    g_atMove = AtMove::Nothing;
    return message;
}

// Runs the organiser in a child that is killed at `moment` of its `move`-th move;
// returns whether the kill came.
bool runKilledAt(const QString &src, const QString &dest, AtMove moment, int move) {
    const pid_t child = fork();
    if (child == 0) {
        g_atMove = moment;
        g_atMoveNumber = move;
        g_movesSeen = 0;
        try {
            backup::processar_backups(src, dest);
        } catch (...) {
            _exit(2);
        }
        _exit(0);
    }
    int status = 0;
    EXPECT_EQ(waitpid(child, &status, 0), child);
    return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
}

TEST(InterruptedWriteWindow, AKillBeforeOrAfterAnyMoveIsFinishedByTheNextRun) {
    TempDir work;
    const QString src = work.file(QStringLiteral("src"));
    ASSERT_NO_FATAL_FAILURE(buildSource(src, work.file(QStringLiteral("scratch"))));

    const QString reference = work.file(QStringLiteral("reference"));
    g_movesSeen = 0;
    ASSERT_EQ(backup::processar_backups(src, reference), (backup::RunResult{1, 5, 3}));
    const int moves = g_movesSeen;
    ASSERT_EQ(moves, 8);
    const library_state::LibraryState expected = library_state::stateOf(reference);

    for (const AtMove moment : {AtMove::KillBefore, AtMove::KillAfter}) {
        for (int move = 1; move <= moves; ++move) {
            const std::string what = std::string(moment == AtMove::KillBefore ? "before" : "after") +
                                     " move " + std::to_string(move);
            SCOPED_TRACE(what);
            const QString dest = work.file(QString::fromStdString("dest " + what));
            ASSERT_TRUE(runKilledAt(src, dest, moment, move));
            EXPECT_NO_THROW(backup::processar_backups(src, dest));
            EXPECT_TRUE(library_state::noLeftovers(dest));
            EXPECT_TRUE(library_state::sameLibrary(expected, library_state::stateOf(dest)));
        }
    }
}

// A disk found full by an item's move into its place: the run ends with the reason, the
// item stays out with no record or note of it, and the next run completes the library.
TEST(InterruptedWriteWindow, ADiskFullAtTheMoveEndsTheRunAndTheNextOneCompletesIt) {
    TempDir work;
    const QString src = work.file(QStringLiteral("src"));
    ASSERT_NO_FATAL_FAILURE(buildSource(src, work.file(QStringLiteral("scratch"))));
    const QString reference = work.file(QStringLiteral("reference"));
    backup::processar_backups(src, reference);
    const library_state::LibraryState expected = library_state::stateOf(reference);

    const QString dest = work.file(QStringLiteral("dest"));
    const QString message = failureWithTheDiskFullAtMove(3, [&] { backup::processar_backups(src, dest); });
    EXPECT_TRUE(message.startsWith(QStringLiteral("Sem espaço no destino ao gravar '") + dest))
        << message.toStdString();
    const library_state::LibraryState cut = library_state::stateOf(dest);
    EXPECT_EQ(cut.media.size(), 2);
    EXPECT_EQ(cut.sources.size(), 2u);
    EXPECT_TRUE(cut.pending.empty());
    EXPECT_TRUE(library_state::noLeftovers(dest));

    backup::processar_backups(src, dest);
    EXPECT_TRUE(library_state::sameLibrary(expected, library_state::stateOf(dest)));
}

// Each group moves while the next one is decided. A disk found full by a move of the
// second group ends the run with the reason while the third is still waiting: none of the
// third group's items may be left recorded, noted or on the disk, the first group stays
// whole, and the next run completes the library.
TEST(ConcurrentGroupMoves, AFaultWhileTheNextGroupIsDecidedLeavesNothingOfThatGroup) {
    TempDir work;
    const QString src = work.file(QStringLiteral("src"));
    const QByteArray head = source_tree::jpegHead(work.file(QStringLiteral("scratch")));
    QRandomGenerator rng(3);
    for (int n = 1; n <= 6; ++n) {
        source_tree::writeWithTime(src + QStringLiteral("/%1/IMG_2021030%1_090000.jpg").arg(n),
                                   source_tree::generatedPhoto(head, rng, 3000));
    }
    const QString reference = work.file(QStringLiteral("reference"));
    grouped_run::organise(src, reference, 2);
    const library_state::LibraryState expected = library_state::stateOf(reference);
    ASSERT_EQ(expected.media.size(), 6);

    const QString dest = work.file(QStringLiteral("dest"));
    const QString message = failureWithTheDiskFullAtMove(3, [&] { grouped_run::organise(src, dest, 2); });
    EXPECT_TRUE(message.startsWith(QStringLiteral("Sem espaço no destino ao gravar '") + dest))
        << message.toStdString();
    EXPECT_EQ(g_movesSeen, 3);
    const library_state::LibraryState cut = library_state::stateOf(dest);
    const QStringList firstGroup{QStringLiteral("Outras Fotos-Vídeos/2021/Março/IMG_20210301_090000.jpg"),
                                 QStringLiteral("Outras Fotos-Vídeos/2021/Março/IMG_20210302_090000.jpg")};
    EXPECT_EQ(cut.media.keys(), firstGroup);
    EXPECT_EQ(cut.sources.size(), 2u);
    EXPECT_EQ(cut.files.size(), 2u);
    EXPECT_TRUE(cut.pending.empty());
    EXPECT_TRUE(library_state::noLeftovers(dest));

    grouped_run::organise(src, dest, 2);
    EXPECT_TRUE(library_state::sameLibrary(expected, library_state::stateOf(dest)));
    EXPECT_TRUE(library_state::noLeftovers(dest));
}

// A damaged image whose move into the quarantine is refused stays at its own place,
// recorded as damaged there.
TEST(InterruptedWriteWindow, ARefusedQuarantineMoveLeavesTheImageRecordedWhereItLies) {
    TempDir work;
    const QString src = work.file(QStringLiteral("src"));
    const QString dest = work.file(QStringLiteral("dest"));
    const QByteArray png = source_tree::makeImage(work.file(QStringLiteral("p.png")), 16, 16,
                                                  QStringLiteral("red"), QStringLiteral("blue"));
    source_tree::writeWithTime(src + QStringLiteral("/crc.png"), source_tree::withBadPngCrc(png));
    g_atMove = AtMove::FailDenied;
    g_atMoveNumber = 1;
    g_movesSeen = 0;
    const backup::RunResult result = backup::processar_backups(src, dest);
    g_atMove = AtMove::Nothing;

    EXPECT_EQ(result, (backup::RunResult{0, 0, 1}));
    const library_state::LibraryState state = library_state::stateOf(dest);
    const QString place = QStringLiteral("Outras Fotos-Vídeos/2022/Maio/crc.png");
    EXPECT_EQ(state.media.keys(), QStringList{place});
    ASSERT_EQ(state.damaged.size(), 1u);
    EXPECT_EQ(state.damaged[0].value(2), place);
    EXPECT_EQ(state.sources.size(), 1u);
    EXPECT_TRUE(state.pending.empty());
}

// A note whose place holds other content (changed there after the kill) records nothing:
// that file stays as it is and the item is filed anew beside it.
TEST(InterruptedWriteWindow, ANoteWhosePlaceHoldsOtherContentIsDropped) {
    TempDir work;
    const QString src = work.file(QStringLiteral("src"));
    const QString dest = work.file(QStringLiteral("dest"));
    const QByteArray clip(5000, 'v');
    source_tree::writeWithTime(src + QStringLiteral("/clip.mp4"), clip);
    const QString place = QStringLiteral("Outras Fotos-Vídeos/2022/Maio/clip.mp4");
    test_support::writeFile(dest + u'/' + place, "edited by hand");
    {
        backup_index::TrvIndex index(backup_io::_dest_index_dir(dest));
        index.add_pending({src + QStringLiteral("/clip.mp4"), source_tree::sha1Hex(clip), clip.size(), place,
                           backup_io::SOURCE_OUTRAS_FS, QString(), 1, QStringLiteral("Outras Fotos-Vídeos")});
    }

    EXPECT_EQ(backup::processar_backups(src, dest), (backup::RunResult{0, 1, 0}));
    EXPECT_EQ(test_support::readFile(dest + u'/' + place), QByteArray("edited by hand"));
    EXPECT_EQ(test_support::readFile(dest + QStringLiteral("/Outras Fotos-Vídeos/2022/Maio/clip__c1.mp4")),
              clip);
    const library_state::LibraryState state = library_state::stateOf(dest);
    EXPECT_TRUE(state.pending.empty());
    ASSERT_EQ(state.files.size(), 1u);
    EXPECT_EQ(state.files[0].value(2), QStringLiteral("Outras Fotos-Vídeos/2022/Maio/clip__c1.mp4"));
}

// A move may reach the disk before anything written after it: each file's bytes and its
// note must be on the disk before it moves, and the moves before their notes go.
TEST(InterruptedWriteWindow, EveryMoveComesBetweenTwoFlushes) {
    TempDir work;
    const QString src = work.file(QStringLiteral("src"));
    ASSERT_NO_FATAL_FAILURE(buildSource(src, work.file(QStringLiteral("scratch"))));
    g_log.clear();
    g_logging = true;
    backup::processar_backups(src, work.file(QStringLiteral("dest")));
    g_logging = false;
    EXPECT_EQ(g_log, "F" + std::string(8, 'M') + "F");
}

// A move refused for its own file (not a full or read-only disk) leaves that item out,
// with no record, and the run goes on; the next run takes it.
TEST(InterruptedWriteWindow, ARefusedMoveLeavesTheItemForTheNextRun) {
    TempDir work;
    const QString src = work.file(QStringLiteral("src"));
    const QString dest = work.file(QStringLiteral("dest"));
    const QByteArray clip(5000, 'v');
    source_tree::writeWithTime(src + QStringLiteral("/clip.mp4"), clip);
    source_tree::writeWithTime(src + QStringLiteral("/other.mp4"), QByteArray(3000, 'o'));
    g_atMove = AtMove::FailDenied;
    g_atMoveNumber = 1;
    g_movesSeen = 0;
    const backup::RunResult result = backup::processar_backups(src, dest);
    g_atMove = AtMove::Nothing;

    EXPECT_EQ(result.arquivos_processados, 1);
    ASSERT_EQ(result.nao_copiados.size(), 1u);
    EXPECT_EQ(result.nao_copiados[0].source_id, backup_io::_canon_path(src + QStringLiteral("/clip.mp4")));
    EXPECT_FALSE(result.nao_copiados[0].reason.isEmpty());
    const library_state::LibraryState state = library_state::stateOf(dest);
    EXPECT_EQ(state.media.keys(), QStringList{QStringLiteral("Outras Fotos-Vídeos/2022/Maio/other.mp4")});
    EXPECT_EQ(state.sources.size(), 1u);
    EXPECT_TRUE(state.pending.empty());
    EXPECT_TRUE(library_state::noLeftovers(dest));

    EXPECT_EQ(backup::processar_backups(src, dest), (backup::RunResult{0, 1, 0}));
    EXPECT_EQ(test_support::readFile(dest + QStringLiteral("/Outras Fotos-Vídeos/2022/Maio/clip.mp4")), clip);
}

}  // namespace
#endif  // _WIN32
