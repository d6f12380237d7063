// Items that a run could not copy, through organiser_driver in a process of its own: a
// source that the run's user may not read, a file larger than the destination takes,
// and a content whose move into its folder is refused. Each is counted and told, nothing of it is recorded, and the next run that can
// take it does.

#include <gtest/gtest.h>

#ifndef _WIN32
#include <unistd.h>
#endif

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QRandomGenerator>

#include "driver_runner.h"
#include "index_rows.h"
#include "library_state.h"
#include "source_tree.h"
#include "test_support.h"

using driver_runner::runDriver;
using source_tree::treeFiles;
using source_tree::writeWithTime;
using test_support::TempDir;
using test_support::S;

namespace {

// Given to setpriv as both user and group id, so the driver runs as neither root nor the owner of
// the files that the test writes.
const QString NOBODY_UID = S("65534");

// gtest builds a new fixture for each test, so no test sees the source or library of another.
// src() and dest() only form paths; a folder exists once a test or the driver makes it.
class NotCopied : public ::testing::Test {
protected:
    // With no argument this yields the source root itself, with a trailing slash, which is what
    // the driver is given.
    QString src(const char *rel = "") const { return work_.file(S("src/") + S(rel)); }
    QString dest() const { return work_.file(S("dest")); }

    // The image is made under "scratch", beside "src" and not inside it, so that a run finds only
    // the copies a test puts into the source.
    QByteArray jpeg(const char *name, const char *from, const char *to) const {
        return source_tree::makeImage(work_.file(S("scratch/") + S(name)), 24, 16, S(from), S(to));
    }

    // Calling back() on an empty vector is undefined, so a run without reports yields an empty
    // string and the comparison simply fails.
    static QString finalReport(const driver_runner::DriverRun &r) {
        return r.reports.empty() ? QString() : r.reports.back().text;
    }

    TempDir work_;
};

TEST_F(NotCopied, ASourceTheUserMayNotReadIsCountedAndTakenOnceReadable) {
#ifdef _WIN32
    GTEST_SKIP() << "needs setpriv and POSIX permissions, which Linux has";
#else
    // Root is needed to change user, and root itself would read the file whatever its permission
    // bits say.
    if (::geteuid() != 0) {
        GTEST_SKIP() << "running the driver as another user needs root";
    }
    const QStringList asNobody = {S("setpriv"), S("--reuid=") + NOBODY_UID, S("--regid=") + NOBODY_UID,
                                  S("--clear-groups")};
    writeWithTime(src("IMG_20200101_000000.jpg"), jpeg("a.jpg", "red", "blue"));
    const QByteArray hidden = jpeg("b.jpg", "green", "white");
    writeWithTime(src("IMG_20200102_000000.jpg"), hidden);
    // The file stays owned by root, so the run's user falls under the "other" bits, none of which
    // are set.
    QFile::setPermissions(src("IMG_20200102_000000.jpg"), QFile::WriteOwner);
    // The other user walks the source and writes the destination.
    QFile::setPermissions(work_.path(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner |
                                            QFile::ReadOther | QFile::WriteOther | QFile::ExeOther);
    // Made here, by root, so that its mode can be opened to the other user before the driver
    // starts.
    QDir().mkpath(dest());
    QFile::setPermissions(dest(), QFile::ReadOther | QFile::WriteOther | QFile::ExeOther | QFile::ReadOwner |
                                      QFile::WriteOwner | QFile::ExeOwner);

    const auto first = runDriver(src(), dest(), 300000, asNobody);
    EXPECT_EQ(first.exitCode, 0) << first.error.toStdString();
    EXPECT_EQ(first.notCopied, 1);
    EXPECT_EQ(first.result, (std::vector<qint64>{0, 1, 0}));
    EXPECT_EQ(finalReport(first), S("Concluído: 1 arquivo(s) | Não copiados: 1"));
    // Two photos are in the source but only the readable one may have a row; a row for the unread
    // one would make this 2.
    EXPECT_EQ(index_rows::query(index_rows::dbPathOf(dest()), S("SELECT count(*) FROM sources")),
              (std::vector<index_rows::Row>{{S("1")}}));

    QFile::setPermissions(src("IMG_20200102_000000.jpg"),
                          QFile::ReadOwner | QFile::WriteOwner | QFile::ReadOther);
    const auto second = runDriver(src(), dest(), 300000, asNobody);
    EXPECT_EQ(second.notCopied, 0);
    // The one file taken is now the formerly hidden photo; the first photo is counted under "Já
    // existiam" instead.
    EXPECT_EQ(second.result, (std::vector<qint64>{0, 1, 0}));
    EXPECT_EQ(finalReport(second), S("Concluído: 1 arquivo(s) | Já existiam: 1"));
    EXPECT_EQ(test_support::readFile(dest() + S("/Outras Fotos-Vídeos/2020/Janeiro/IMG_20200102_000000.jpg")),
              hidden);
#endif
}

TEST_F(NotCopied, AFileLargerThanTheDestinationTakesIsCountedAndLeavesNothing) {
#ifdef _WIN32
    GTEST_SKIP() << "needs prlimit's file-size limit, which Linux has";
#endif
    const QByteArray photo = jpeg("a.jpg", "red", "blue");
    writeWithTime(src("IMG_20200101_000000.jpg"), photo);
    // 3 MiB is 3145728 bytes, well over the limit of 1048576, while the small photo stays under
    // it. The buffer may start uninitialized because its size is a multiple of 4, so the 786432
    // random words cover every byte.
    QByteArray video(3 * 1024 * 1024, Qt::Uninitialized);
    QRandomGenerator(7).fillRange(reinterpret_cast<quint32 *>(video.data()), video.size() / 4);
    writeWithTime(src("VID_20200101_000000.mp4"), video);

    // A file-size limit of 1 MiB with SIGXFSZ ignored: the video's write fails with EFBIG.
    const QStringList limited = {S("sh"), S("-c"), S("trap '' XFSZ; exec prlimit --fsize=1048576 \"$@\""),
                                 S("sh")};
    // In `limited` the last "sh" becomes $0, so "$@" begins with the driver's own command. An
    // ignored signal stays ignored across exec; otherwise SIGXFSZ would end the driver at the
    // oversized write instead of letting it see an error.
    const auto first = runDriver(src(), dest(), 300000, limited);
    EXPECT_EQ(first.exitCode, 0) << first.error.toStdString();
    EXPECT_EQ(first.notCopied, 1);
    EXPECT_EQ(first.result, (std::vector<qint64>{0, 1, 0}));
    EXPECT_EQ(finalReport(first), S("Concluído: 1 arquivo(s) | Não copiados: 1"));
    // Neither the video nor a part of it is in the library.
    EXPECT_EQ(treeFiles(dest()).keys(),
              QStringList{S("Outras Fotos-Vídeos/2020/Janeiro/IMG_20200101_000000.jpg")});

    const auto second = runDriver(src(), dest());
    EXPECT_EQ(second.result, (std::vector<qint64>{0, 1, 0}));
    EXPECT_EQ(finalReport(second), S("Concluído: 1 arquivo(s) | Já existiam: 1"));
    // Comparing every byte shows that the video was stored whole, not cut off at the former limit.
    EXPECT_EQ(test_support::readFile(dest() + S("/Outras Fotos-Vídeos/2020/Janeiro/VID_20200101_000000.mp4")),
              video);
}

// A library folder that no process may write into, root included, until it goes.
class ImmutableFolder {
public:
    // The folder must exist before chattr can mark it. Parents made on the way stay writable, as
    // only the last folder gets the flag.
    explicit ImmutableFolder(const QString &path) : path_(path) {
        QDir().mkpath(path_);
        set_ = chattr(S("+i"));
    }
    // Runs on early returns from a failed assertion or a skip too, and before the fixture's
    // TempDir goes, which could not delete files from an immutable folder.
    ~ImmutableFolder() { lift(); }
    // A copy's destructor would lift the flag while the original still counts on it.
    ImmutableFolder(const ImmutableFolder &) = delete;
    ImmutableFolder &operator=(const ImmutableFolder &) = delete;
    bool isSet() const { return set_; }
    // When chattr fails, set_ stays true and the destructor tries again; after a success, further
    // calls do nothing.
    void lift() {
        if (set_) {
            set_ = !chattr(S("-i"));
        }
    }

private:
    // A chattr that is missing, takes over 10 seconds, crashes or exits with an error all count as
    // false.
    bool chattr(const QString &flag) const {
        QProcess p;
        p.start(S("chattr"), {flag, path_});
        return p.waitForFinished(10000) && p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
    }
    QString path_;
    bool set_ = false;
};

TEST_F(NotCopied, AContentWhoseMoveIsRefusedLeavesOnlyTrueRowsAndIsFiledByTheNextRun) {
#ifdef _WIN32
    GTEST_SKIP() << "needs chattr's immutable folders, which Linux has";
#else
    // One content at two sources, filed once at its place and once under "Duplicados" in
    // one group, beside a photo of its own.
    const QByteArray shared = jpeg("a.jpg", "red", "blue");
    writeWithTime(src("IMG_20200101_000000.jpg"), shared);
    writeWithTime(src("copia/IMG_20200101_000000.jpg"), shared);
    writeWithTime(src("IMG_20210305_000000.jpg"), jpeg("b.jpg", "green", "white"));
    const QString reference = work_.file(S("reference"));
    ASSERT_EQ(runDriver(src(), reference).notCopied, 0);
    const auto places = treeFiles(reference);
    const auto stored = index_rows::query(
        index_rows::dbPathOf(reference),
        S("SELECT rel_path FROM files WHERE hash='%1'").arg(source_tree::sha1Hex(shared)));
    // Both sources of the shared content lead to a single row, which names its own place. The
    // second copy has to be found in the tree, as the file with equal bytes at another path.
    ASSERT_EQ(stored.size(), 1u);
    QString duplicate;
    for (auto it = places.cbegin(); it != places.cend(); ++it) {
        if (it.value() == shared && it.key() != stored[0][0]) {
            duplicate = it.key();
        }
    }
    ASSERT_FALSE(duplicate.isEmpty());

    const struct {
        const char *refused;
        QString copy;
    } cases[] = {{"the content's own place", stored[0][0]}, {"its further copy", duplicate}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.refused);
        // The index in `cases` gives dest-0 and dest-1, so each case starts with a library of its
        // own.
        const QString library = work_.file(S("dest-") + QString::number(&c - cases));
        // section(u'/', 0, -2) drops the file name: "a/b/c.jpg" gives "a/b". The flag is set
        // before the first run, so the folder already refuses the move when the driver reaches it.
        ImmutableFolder refused(library + u'/' + c.copy.section(u'/', 0, -2));
        if (!refused.isSet()) {
            GTEST_SKIP() << "chattr +i is not available here (needs root and a file system with it)";
        }
        const auto first = runDriver(src(), library);
        EXPECT_EQ(first.exitCode, 0) << first.error.toStdString();
        EXPECT_EQ(first.notCopied, 1);
        EXPECT_FALSE(treeFiles(library).contains(c.copy));
        EXPECT_TRUE(library_state::everyFilesRowTrue(library));
        // Of three source files, the one whose copy was refused has no row, which leaves 2 in
        // either case.
        EXPECT_EQ(index_rows::query(index_rows::dbPathOf(library), S("SELECT count(*) FROM sources")),
                  (std::vector<index_rows::Row>{{S("2")}}));

        // Has to come before the second run, which would otherwise be refused at the same folder.
        refused.lift();
        const auto second = runDriver(src(), library);
        EXPECT_EQ(second.notCopied, 0);
        EXPECT_TRUE(library_state::sameLibrary(library_state::stateOf(reference),
                                               library_state::stateOf(library)));
    }
#endif
}

}  // namespace
