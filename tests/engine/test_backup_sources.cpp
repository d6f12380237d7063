// End-to-end runs over awkward sources: special files among the photos, a library that
// lies inside its own source, and archives that libzip alone cannot list.

#include <gtest/gtest.h>

#ifndef _WIN32
#include <sys/stat.h>
#include <sys/types.h>
#endif

#include <QDir>
#include <QFile>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QSet>
#include <filesystem>
#include <fstream>

#include "backup.h"
#include "backup_io.h"
#include "driver_runner.h"
#include "index_rows.h"
#include "source_tree.h"
#include "test_support.h"
#include "zip_builder.h"

using driver_runner::runDriver;
using source_tree::treeFiles;
using test_support::TempDir;
using test_support::S;

namespace {

// Three real photos of distinct content under `root`, one of them in a sub-folder.
void writePhotos(const QString &root) {
    // The file names carry the dates 1 to 3 March 2021, so the library folder a photo belongs in
    // can be told from its name. The colours differ so that no photo is a duplicate of another;
    // the callers count on exactly three placed files.
    source_tree::makeImage(root + S("/IMG_20210301_090000.jpg"), 16, 12, S("red"), S("blue"));
    source_tree::makeImage(root + S("/IMG_20210302_090000.png"), 16, 12, S("green"), S("white"));
    source_tree::makeImage(root + S("/sub/IMG_20210303_090000.jpg"), 16, 12, S("black"), S("yellow"));
}

// The paths are relative to the destination. Sorting them lets two runs, or a run and a
// written-out list, be compared with a plain equality, where a missing file and an extra one both
// fail.
QStringList libraryPaths(const QString &destination) {
    QStringList paths = treeFiles(destination).keys();
    paths.sort();
    return paths;
}

// Opening a FIFO that has no writer blocks, and /dev/zero never comes to an end, so a run that
// read either as a video could not finish. Exit code 0 therefore shows that both were passed over
// by their file type, in spite of their media names.
TEST(SpecialSources, FifoAndDeviceLinkArePassedOverAndTheRunEnds) {
#ifdef _WIN32
    GTEST_SKIP() << "FIFOs and links to /dev devices are Linux files";
#else
    TempDir work;
    const QString src = work.file(S("source"));
    writePhotos(src);
    // mkfifo makes no folders and takes the path as native bytes, so the photos are written first
    // and the name goes through encodeName.
    ASSERT_EQ(::mkfifo(QFile::encodeName(src + S("/clip.mp4")).constData(), 0644), 0);
    ASSERT_TRUE(QFile::link(S("/dev/zero"), src + S("/stream.mp4")));
    // This link has the name of an archive, so the walk for archives meets a device as well as the
    // walk for loose media.
    ASSERT_TRUE(QFile::link(S("/dev/null"), src + S("/sub/takeout-20240131T101010Z-001.zip")));

    const auto run = runDriver(src, work.file(S("library")), 60000);
    ASSERT_EQ(run.exitCode, 0) << run.error.toStdString();
    // The 3 stands for the real photos; neither the special files nor the link with the archive
    // name add to a count.
    EXPECT_EQ(run.result, (std::vector<qint64>{0, 3, 0}));
    // The whole list is compared, so a stray copy of a special file would fail here. The photo
    // from sub lands beside the other two because the date in its name decides the folder.
    EXPECT_EQ(libraryPaths(work.file(S("library"))),
              (QStringList{S("Outras Fotos-Vídeos/2021/Março/IMG_20210301_090000.jpg"),
                           S("Outras Fotos-Vídeos/2021/Março/IMG_20210302_090000.png"),
                           S("Outras Fotos-Vídeos/2021/Março/IMG_20210303_090000.jpg")}));

    // A FIFO given as the source itself is no file to read either.
    const auto fifoSource = runDriver(src + S("/clip.mp4"), work.file(S("other")), 60000);
    // Both a success and a reported failure are accepted here; just -1 is ruled out. What counts
    // is that nothing was placed.
    EXPECT_NE(fifoSource.exitCode, -1);
    EXPECT_TRUE(treeFiles(work.file(S("other"))).isEmpty());
#endif
}

// Three runs must leave the library exactly as the first one did.
void expectStableOverThreeRuns(const QString &src, const QString &library) {
    // The source must hold exactly three photos of distinct content when this is called. A failed
    // ASSERT leaves this helper alone, so the calling test still goes on to its next statement.
    const auto first = runDriver(src, library);
    ASSERT_EQ(first.exitCode, 0) << first.error.toStdString();
    EXPECT_EQ(first.result, (std::vector<qint64>{0, 3, 0}));
    // The snapshot maps each path to the file's bytes, so the comparisons below notice a rewritten
    // file as well as an added, moved or lost one.
    const auto after = treeFiles(library);
    for (int run = 2; run <= 3; ++run) {
        const auto again = runDriver(src, library);
        ASSERT_EQ(again.exitCode, 0) << again.error.toStdString();
        EXPECT_EQ(again.result, (std::vector<qint64>{0, 0, 0})) << "run " << run;
        EXPECT_EQ(treeFiles(library), after) << "run " << run;
        // A library copy read as a source would be content the library already holds. The folder
        // is checked by itself because a comparison of files says nothing about an empty folder
        // left behind.
        EXPECT_FALSE(QFileInfo::exists(library + S("/Duplicados/2021"))) << "run " << run;
    }
}

// The library does not exist when the first run walks the source, but from the second run on the
// walk comes across Biblioteca with three photos in it.
TEST(LibraryInsideSource, ALibraryInsideItsSourceIsNeverTakenIn) {
    TempDir work;
    const QString src = work.file(S("Fotos"));
    writePhotos(src);
    expectStableOverThreeRuns(src, src + S("/Biblioteca"));
}

#ifndef Q_OS_WIN
// The same folders named through a link on one side only: the walk reaches the library
// by a path that does not spell the destination.
TEST(LibraryInsideSource, ALibraryNamedThroughALinkIsNeverTakenIn) {
    // atalho is a link to Fotos. In the first case the walk finds Fotos/Biblioteca while the
    // destination was given as atalho/Biblioteca: one folder, two spellings, so comparing the
    // paths as text would miss it.
    const struct {
        const char *name;
        const char *source;
        const char *library;
    } cases[] = {
        {"library through a link", "Fotos", "atalho/Biblioteca"},
        {"source through a link", "atalho", "Fotos/Biblioteca"},
        {"source is the library, through a link", "atalho", "Fotos"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets its own folder, since a library left by the case before would already
        // know the photos and the first run would not count 3.
        TempDir work;
        writePhotos(work.file(S("Fotos")));
        ASSERT_TRUE(QFile::link(work.file(S("Fotos")), work.file(S("atalho"))));
        expectStableOverThreeRuns(work.file(S(c.source)), work.file(S(c.library)));
    }
}
#endif

TEST(LibraryInsideSource, ASourceThatIsTheLibraryPassesOverTheLibrarysFolders) {
    TempDir work;
    const QString src = work.file(S("Fotos"));
    writePhotos(src);
    // Folders named like the library's but below the source root are photos like any.
    source_tree::makeImage(src + S("/viagem/Duplicados/IMG_20210304_090000.jpg"), 16, 12, S("red"),
                           S("green"));
    // One photo was added and one is taken away, so the source again holds the three that
    // expectStableOverThreeRuns counts.
    QFile::remove(src + S("/sub/IMG_20210303_090000.jpg"));
    expectStableOverThreeRuns(src, src);
    // The date 4 March belongs to the photo in viagem/Duplicados, so its arrival shows that the
    // folder name Duplicados is passed over at the source root and not deeper down.
    EXPECT_TRUE(QFileInfo::exists(src + S("/Outras Fotos-Vídeos/2021/Março/IMG_20210304_090000.jpg")));
}

TEST(ArchivesEntryByEntry, OneBadNameNoLongerHidesTheArchive) {
    TempDir work;
    const QString src = work.file(S("source"));
    const QString library = work.file(S("library"));
    // The fixed seed gives the same photo bytes in every run of the test, as long as the calls
    // that draw from rng keep their order.
    QRandomGenerator rng(7);
    const QByteArray head = source_tree::jpegHead(work.file(S("scratch")));

    // 50 photos and one whose name 7z flags UTF-8; its bytes are then made invalid UTF-8,
    // which other readers take without complaint.
    const QString stage = work.file(S("stage"));
    // The index is padded to two digits, so the names run from IMG_20190704_101000 to
    // IMG_20190704_101049 and each ends in a valid time.
    for (int i = 0; i < 50; ++i) {
        source_tree::writeWithTime(
            stage + S("/Takeout/Google Fotos/Viagem/IMG_20190704_1010%1.jpg").arg(i, 2, 10, QLatin1Char('0')),
            source_tree::generatedPhoto(head, rng, 2000));
    }
    source_tree::writeWithTime(stage + S("/Takeout/Google Fotos/Viagem/férias.jpg"),
                               source_tree::generatedPhoto(head, rng, 2000));
    const QString takeout = src + S("/takeout-20240131T101010Z-001.zip");
    source_tree::zipFolder(takeout, stage, source_tree::ZipTool::SevenZip);
    QByteArray zip = test_support::readFile(takeout);
    // Both byte strings are seven bytes long, so no offset or length in the archive has to change.
    // 0xE9 opens a three-byte UTF-8 sequence and X cannot continue one, which makes the name
    // invalid.
    zip_builder::patchNameBytes(zip, "f\xc3\xa9rias", "f\xe9Xrias");
    test_support::writeFile(takeout, zip);
    source_tree::runTool(S("unzip"), {S("-tq"), takeout});

    // A record libzip refuses, beside a good photo; and a file that is no archive at all.
    const QString refusing = src + S("/takeout-20240131T101010Z-002.zip");
    // The extra field is given to the second entry alone, so the photo from Praia shows that a
    // refused record does not take its neighbour with it.
    zip_builder::writeZip(
        refusing, {{S("Takeout/Google Fotos/Praia/IMG_20200101_120000.jpg"),
                    source_tree::generatedPhoto(head, rng, 2000)},
                   {S("Takeout/Google Fotos/Praia/refused.jpg"), source_tree::generatedPhoto(head, rng, 2000),
                    true, zip_builder::overlongExtraField()}});
    const QString unreadable = src + S("/takeout-20240131T101010Z-003.zip");
    test_support::writeFile(unreadable, "no archive at all");

    // An entry is named by its archive's canonical path, two colons and the entry name; an archive
    // that cannot be listed at all is named by its path alone. The order counts, as the vectors
    // are compared element by element.
    const std::vector<backup::NotCopied> expectedNotCopied = {
        {backup_io::_canon_path(refusing) + S("::Takeout/Google Fotos/Praia/refused.jpg"), {}},
        {backup_io::_canon_path(unreadable), {}}};
    // The list is taken by value, so clearing the reasons leaves the run's result as it was. Each
    // reason must be there, but its wording is not fixed by this test.
    const auto sourcesNotCopied = [](std::vector<backup::NotCopied> list) {
        for (backup::NotCopied &item : list) {
            EXPECT_FALSE(item.reason.isEmpty()) << item.source_id.toStdString();
            item.reason.clear();
        }
        return list;
    };
    const backup::RunResult first = backup::processar_backups(src, library);
    // The file that is no archive counts as processed too.
    EXPECT_EQ(first.zips_processados, 3);
    // That is 50 numbered photos, the one with the patched name and the good one from the second
    // archive: 50 + 1 + 1 = 52.
    EXPECT_EQ(first.arquivos_processados, 52);
    EXPECT_EQ(sourcesNotCopied(first.nao_copiados), expectedNotCopied);
    const QStringList placed = libraryPaths(library);
    EXPECT_EQ(
        placed.filter(QRegularExpression(S("^Google Fotos/Viagem/.*/IMG_20190704_1010\\d\\d\\.jpg$"))).size(),
        50);
    // With the name not valid UTF-8, byte 0xE9 is read in code page 437, where it is the Greek
    // capital theta; the X is the second patched byte.
    EXPECT_EQ(placed.filter(QRegularExpression(S("^Google Fotos/Viagem/.*/fΘXrias\\.jpg$"))).size(), 1)
        << placed.join(u'\n').toStdString();
    // The archive with the refused record stays unknown, so that every run tells of it.
    EXPECT_EQ(index_rows::query(index_rows::dbPathOf(library), S("SELECT * FROM zips")).size(), 1u);

    // The good photo beside the refused record is already in the library, so reading that archive
    // again adds nothing, while both failures are reported a second time.
    const backup::RunResult second = backup::processar_backups(src, library);
    EXPECT_EQ(second.arquivos_processados, 0);
    EXPECT_EQ(sourcesNotCopied(second.nao_copiados), expectedNotCopied);
    EXPECT_EQ(libraryPaths(library), placed);
}

// Names within the code-point rules that a Linux file system still refuses: each is
// cut to 255 bytes, also where a duplicate or a clash adds to it.
TEST(LongNames, EveryNameFitsTheBytesOfOneName) {
    if (test_support::underWine()) {
        GTEST_SKIP() << "Windows bounds a name in UTF-16 units; under Wine the Linux file system "
                        "underneath bounds it in bytes";
    }
    TempDir work;
    const QString src = work.file(S("source"));
    const QString library = work.file(S("library"));
    QRandomGenerator rng(11);
    const QByteArray head = source_tree::jpegHead(work.file(S("scratch")));
    // This character takes three bytes in UTF-8, so the name has 104 characters but 100 * 3 + 4 =
    // 304 bytes.
    const QString cjk = QString(100, QChar(0x5199)) + S(".jpg");
    // Two bytes for each accented letter make 170 * 2 + 4 = 344 bytes.
    const QString accents = QString(170, QChar(0xE9)) + S(".jpg");
    QString emojiAlbum;
    // Each emoji is two UTF-16 units and four bytes, so the album name has 140 units and 280
    // bytes.
    for (int i = 0; i < 70; ++i) {
        emojiAlbum += QString::fromUcs4(U"\U0001F600");
    }
    const QByteArray a = source_tree::generatedPhoto(head, rng, 2000);
    const QByteArray b = source_tree::generatedPhoto(head, rng, 2000);
    const QByteArray c = source_tree::generatedPhoto(head, rng, 2000);
    const QString takeout = src + S("/takeout-20240131T101010Z-001.zip");
    QDir().mkpath(src);
    zip_builder::writeZip(takeout,
                          {
                              {S("Takeout/Google Fotos/") + emojiAlbum + u'/' + cjk, a},
                              {S("Takeout/Google Fotos/Viagem/") + accents, b},
                              // The same content again: a duplicate name.
                              {S("Takeout/Google Fotos/Praia/") + accents, b},
                              // Other content whose cut name is the same: a clash.
                              {S("Takeout/Google Fotos/Viagem/") + QString(170, QChar(0xE9)) + S("x.jpg"), c},
                          });

    const backup::RunResult first = backup::processar_backups(src, library);
    EXPECT_EQ(first.arquivos_processados, 4);
    // The streamed text is evaluated only when the check fails, so front() is not called on an
    // empty list.
    EXPECT_TRUE(first.nao_copiados.empty()) << first.nao_copiados.front().reason.toStdString();
    const QStringList placed = libraryPaths(library);
    ASSERT_EQ(placed.size(), 4) << placed.join(u'\n').toStdString();
    QStringList contents;
    for (const QString &rel : placed) {
        // The limit holds for one name and not for the path, so folders are measured as well as
        // files.
        for (const QString &name : rel.split(u'/')) {
            EXPECT_LE(QFile::encodeName(name).size(), 255) << name.toStdString();
        }
    }
    // Cuts fall between whole characters. 63 emojis take 252 bytes and a 64th would make 256;
    // left() counts UTF-16 units, hence the factor 2. For the file, 83 * 3 + 4 = 253 bytes, and
    // one more character would make 256.
    EXPECT_TRUE(placed.contains(S("Google Fotos/") + QString(emojiAlbum).left(63 * 2) + S("/2022/Maio/") +
                                QString(83, QChar(0x5199)) + S(".jpg")))
        << placed.join(u'\n').toStdString();
    // 125 * 2 + 4 = 254 bytes fit and 126 letters would need 256. The x in the clashing name
    // stands at position 171, so the cut removes it and both names come out alike.
    EXPECT_TRUE(placed.contains(S("Google Fotos/Viagem/2022/Maio/") + QString(125, QChar(0xE9)) + S(".jpg")));
    const auto files = treeFiles(library);
    // Four files with three distinct contents: the duplicate is kept as a file of its own, and the
    // clash has overwritten nothing.
    EXPECT_EQ(QSet<QByteArray>(files.cbegin(), files.cend()), (QSet<QByteArray>{a, b, c}));

    const backup::RunResult second = backup::processar_backups(src, library);
    EXPECT_EQ(second.arquivos_processados, 0);
    EXPECT_TRUE(second.nao_copiados.empty());
    EXPECT_EQ(libraryPaths(library), placed);
}

#ifndef Q_OS_WIN
// Writes `content` at a path given as the bytes the file system keeps.
void writeNative(const QByteArray &path, const QByteArray &content) {
    std::error_code ec;
    std::filesystem::create_directories(std::filesystem::path(path.toStdString()).parent_path(), ec);
    ASSERT_FALSE(ec) << ec.message();
    // The path is handed over as a byte string, which a POSIX system takes unchanged; going
    // through QString would decode and re-encode the name.
    std::ofstream out(path.toStdString(), std::ios::binary);
    out.write(content.constData(), content.size());
    ASSERT_TRUE(out.good()) << path.toStdString();
}

// Names in Latin-1 bytes, as an old disk or camera card leaves them: each file is read,
// also two whose names differ only in such a byte, and an archive in such a folder.
TEST(NativeNames, LooseFilesWhoseNamesAreNotUtf8AreRead) {
    TempDir work;
    const QString src = work.file(S("source"));
    const QString library = work.file(S("library"));
    const QByteArray root = QFile::encodeName(src);
    // The images are made beside the source folder and not in it, so the run sees only the copies
    // written below under native names.
    const QByteArray a = source_tree::makeImage(work.file(S("a.jpg")), 16, 12, S("red"), S("blue"));
    const QByteArray b = source_tree::makeImage(work.file(S("b.jpg")), 16, 12, S("green"), S("white"));
    const QByteArray c = source_tree::makeImage(work.file(S("c.jpg")), 16, 12, S("black"), S("yellow"));
    // Neither 0xE9 nor 0xE8 is valid UTF-8 before an r. A lossy decoding turns both into the same
    // replacement character, and the two files would then share one path.
    writeNative(root + "/f\xe9rias.jpg", a);
    writeNative(root + "/f\xe8rias.jpg", b);
    writeNative(root + "/ver\xe3o/IMG_20210301_090000.jpg", c);
    const QByteArray d = source_tree::makeImage(work.file(S("d.jpg")), 16, 12, S("white"), S("navy"));
    // The archive is built under a plain name first, because the builder takes a QString, and its
    // bytes are then written into the Latin-1 folder.
    zip_builder::writeZip(work.file(S("takeout.zip")),
                          {{S("Takeout/Google Fotos/Praia/IMG_20210302_090000.jpg"), d}});
    writeNative(root + "/ver\xe3o/takeout-20240131T101010Z-001.zip",
                test_support::readFile(work.file(S("takeout.zip"))));

    const backup::RunResult first = backup::processar_backups(src, library);
    EXPECT_EQ(first.zips_processados, 1);
    // Three loose photos and the one entry of the archive.
    EXPECT_EQ(first.arquivos_processados, 4);
    EXPECT_TRUE(first.nao_copiados.empty()) << first.nao_copiados.front().reason.toStdString();
    // Only the last part of each path is compared, so the test does not depend on the folders
    // chosen. If two files shared a name, the map would come out one entry short and fail the
    // comparison.
    QMap<QString, QByteArray> byName;
    const auto files = treeFiles(library);
    for (auto it = files.cbegin(); it != files.cend(); ++it) {
        byName.insert(it.key().section(u'/', -1), it.value());
    }
    // The bytes are read as Latin-1, 0xE9 giving é and 0xE8 giving è, and each name must still
    // hold its own file's content.
    EXPECT_EQ(byName, (QMap<QString, QByteArray>{{S("férias.jpg"), a},
                                                 {S("fèrias.jpg"), b},
                                                 {S("IMG_20210301_090000.jpg"), c},
                                                 {S("IMG_20210302_090000.jpg"), d}}));

    const backup::RunResult second = backup::processar_backups(src, library);
    EXPECT_EQ(second.arquivos_processados, 0);
    EXPECT_TRUE(second.nao_copiados.empty());
    EXPECT_EQ(treeFiles(library), files);
}
#endif

}  // namespace
