// End-to-end runs through organiser_driver over awkward sources: special files among
// the photos, and a library that lies inside its own source.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/types.h>

#include <QDir>
#include <QFile>

#include "driver_runner.h"
#include "source_tree.h"
#include "test_support.h"

using driver_runner::runDriver;
using source_tree::treeFiles;
using test_support::TempDir;

namespace {

QString S(const char *utf8) {
    return QString::fromUtf8(utf8);
}

// Three real photos of distinct content under `root`, one of them in a sub-folder.
void writePhotos(const QString &root) {
    source_tree::makeImage(root + S("/IMG_20210301_090000.jpg"), 16, 12, S("red"), S("blue"));
    source_tree::makeImage(root + S("/IMG_20210302_090000.png"), 16, 12, S("green"), S("white"));
    source_tree::makeImage(root + S("/sub/IMG_20210303_090000.jpg"), 16, 12, S("black"), S("yellow"));
}

QStringList libraryPaths(const QString &destination) {
    QStringList paths = treeFiles(destination).keys();
    paths.sort();
    return paths;
}

TEST(SpecialSources, FifoAndDeviceLinkArePassedOverAndTheRunEnds) {
    TempDir work;
    const QString src = work.file(S("source"));
    writePhotos(src);
    ASSERT_EQ(::mkfifo(QFile::encodeName(src + S("/clip.mp4")).constData(), 0644), 0);
    ASSERT_TRUE(QFile::link(S("/dev/zero"), src + S("/stream.mp4")));
    ASSERT_TRUE(QFile::link(S("/dev/null"), src + S("/sub/takeout-20240131T101010Z-001.zip")));

    const auto run = runDriver(src, work.file(S("library")), 60000);
    ASSERT_EQ(run.exitCode, 0) << run.error.toStdString();
    EXPECT_EQ(run.result, (std::vector<qint64>{0, 3, 0}));
    EXPECT_EQ(libraryPaths(work.file(S("library"))),
              (QStringList{S("Outras Fotos-Vídeos/2021/Março/IMG_20210301_090000.jpg"),
                           S("Outras Fotos-Vídeos/2021/Março/IMG_20210302_090000.png"),
                           S("Outras Fotos-Vídeos/2021/Março/IMG_20210303_090000.jpg")}));

    // A FIFO given as the source itself is no file to read either.
    const auto fifoSource = runDriver(src + S("/clip.mp4"), work.file(S("other")), 60000);
    EXPECT_NE(fifoSource.exitCode, -1);
    EXPECT_TRUE(treeFiles(work.file(S("other"))).isEmpty());
}

// Three runs must leave the library exactly as the first one did.
void expectStableOverThreeRuns(const QString &src, const QString &library) {
    const auto first = runDriver(src, library);
    ASSERT_EQ(first.exitCode, 0) << first.error.toStdString();
    EXPECT_EQ(first.result, (std::vector<qint64>{0, 3, 0}));
    const auto after = treeFiles(library);
    for (int run = 2; run <= 3; ++run) {
        const auto again = runDriver(src, library);
        ASSERT_EQ(again.exitCode, 0) << again.error.toStdString();
        EXPECT_EQ(again.result, (std::vector<qint64>{0, 0, 0})) << "run " << run;
        EXPECT_EQ(treeFiles(library), after) << "run " << run;
        EXPECT_FALSE(QFileInfo::exists(library + S("/Duplicados/2021"))) << "run " << run;
    }
}

TEST(LibraryInsideSource, ALibraryInsideItsSourceIsNeverTakenIn) {
    TempDir work;
    const QString src = work.file(S("Fotos"));
    writePhotos(src);
    expectStableOverThreeRuns(src, src + S("/Biblioteca"));
}

TEST(LibraryInsideSource, ASourceThatIsTheLibraryPassesOverTheLibrarysFolders) {
    TempDir work;
    const QString src = work.file(S("Fotos"));
    writePhotos(src);
    // Folders named like the library's but below the source root are photos like any.
    source_tree::makeImage(src + S("/viagem/Duplicados/IMG_20210304_090000.jpg"), 16, 12, S("red"),
                           S("green"));
    QFile::remove(src + S("/sub/IMG_20210303_090000.jpg"));
    expectStableOverThreeRuns(src, src);
    EXPECT_TRUE(QFileInfo::exists(src + S("/Outras Fotos-Vídeos/2021/Março/IMG_20210304_090000.jpg")));
}

}  // namespace
