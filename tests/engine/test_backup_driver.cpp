// End-to-end runs of the organiser through organiser_driver over sources built at
// test time: the whole destination tree, the index rows, the result and the reports
// of a first run, a second run that adds nothing, a re-import after a deletion, and
// a run killed part-way.

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QRandomGenerator>
#include <QSet>
#include <algorithm>

#include "driver_runner.h"
#include "index_rows.h"
#include "library_state.h"
#include "source_tree.h"
#include "test_support.h"

using driver_runner::Report;
using driver_runner::runDriver;
using index_rows::query;
using source_tree::sha1Hex;
using source_tree::treeFiles;
using test_support::hostSeparators;
using test_support::TempDir;
using test_support::S;

namespace {

// Runs the organiser as a separate process through runDriver and checks what it leaves behind:
// exit code, counts, reports, files and index rows. RealisticTree builds one mixed source and
// states the tree expected from it; its tests follow that library through a first run, a repeat, a
// re-import and a failure. Interrupted compares a killed and resumed run with an undisturbed one.
// Runs covers repeated imports of a confusingly named album and sources that do not exist. The
// state carried from one run to the next is the destination folder with its index.
const QString kNote = QStringLiteral(
    "O álbum existe no Takeout, mas não tem novas fotos/vídeos porque todas eram duplicadas. "
    "As originais estão nos seus álbuns de origem.");

// Each test gets its own source and an empty destination. Tests that need an earlier run make it
// themselves, so they do not depend on one another's order.
class RealisticTree : public ::testing::Test {
protected:
    void SetUp() override {
        src_ = source_tree::buildRealisticSource(work_.file(S("source")), work_.file(S("scratch")));
        dest_ = work_.file(S("destination"));
    }

    QByteArray content(const char *label) const { return src_.content.value(S(label)); }
    // The ten hex digits that the name of a duplicate carries after "__dup_".
    QString shortHash(const char *label) const { return sha1Hex(content(label)).left(10); }
    QString db() const { return index_rows::dbPathOf(dest_); }

    // The destination that the first run must leave: relative path -> bytes.
    QMap<QString, QByteArray> expectedTree() const {
        // Sixteen items and one album note: 11 main imports, 3 duplicates and 2 damaged files. The
        // index is not listed, so treeFiles has to leave it out for the comparison to hold.
        QMap<QString, QByteArray> t;
        t[S("Google Fotos/2020/Fevereiro/scan_20200202.jpg")] = content("J2");
        t[S("Google Fotos/Férias 2019/2019/Julho/IMG_20190704_101010.jpg")] = content("J1");
        t[S("Google Fotos/Férias 2019/2019/Julho/IMG_20190705_120000.png")] = content("P1");
        t[S("Google Fotos/Férias 2019/2019/Julho/VID_20190706_130000.mp4")] = content("V1");
        t[S("Google Fotos/Praia/2021/Agosto/IMG_20210815_101010.jpg")] = content("J3");
        // The album's photos were all stored elsewhere, so the note is the only file in its
        // folder.
        t[S("Google Fotos/Álbum Cópias/Explicação.txt")] = kNote.toUtf8();
        t[S("Danificados/2018/Março/IMG_20180308_150000.png")] = content("PBAD");
        t[S("Danificados/2019/Julho/IMG_20190707_140000.jpg")] = content("BADJ");
        // A duplicate goes under the year and month of its content's stored copy and takes that
        // copy's name. J1, P1 and J4 therefore appear twice in this map with equal bytes.
        t[S("Duplicados/2019/Julho/IMG_20190704_101010__dup_") + shortHash("J1") + S("_1.jpg")] =
            content("J1");
        t[S("Duplicados/2019/Julho/IMG_20190705_120000__dup_") + shortHash("P1") + S("_1.png")] =
            content("P1");
        t[S("Duplicados/2015/Janeiro/IMG_20150101_000000__dup_") + shortHash("J4") + S("_1.jpg")] =
            content("J4");
        t[S("Outras Fotos-Vídeos/2022/Maio/DSC0001.JPG")] = content("J5");
        t[S("Outras Fotos-Vídeos/2015/Janeiro/IMG_20150101_000000.jpg")] = content("J4");
        t[S("Outras Fotos-Vídeos/2021/Março/IMG_20210301_090000.jpg")] = content("J6");
        // J6 and J7 want the same name but differ in content, so J7 is a main import with a suffix
        // and not a duplicate.
        t[S("Outras Fotos-Vídeos/2021/Março/IMG_20210301_090000__c1.jpg")] = content("J7");
        t[S("Outras Fotos-Vídeos/2022/Maio/foto sem data.png")] = content("P2");
        t[S("Outras Fotos-Vídeos/2022/Maio/movie.MOV")] = content("V2");
        return t;
    }

    // The reports of the item loop ("Organizando...") come at most one per 0.15 s;
    // the first main import always reports. Returns the reports without the others.
    static std::vector<Report> withoutLaterLoopReports(const std::vector<Report> &reports) {
        // How many loop reports arrive depends on the speed of the machine, so a test can rely
        // only on the first. The later ones are dropped, but only after checking that their
        // percentage does not fall.
        std::vector<Report> kept;
        bool firstLoopReport = true;
        int lastPct = 0;
        for (const Report &r : reports) {
            if (r.text.startsWith(S("Organizando... "))) {
                EXPECT_GE(r.pct, lastPct);
                lastPct = r.pct;
                if (!firstLoopReport) {
                    continue;
                }
                firstLoopReport = false;
            }
            kept.push_back(r);
        }
        return kept;
    }

    TempDir work_;
    source_tree::RealisticSource src_;
    QString dest_;
};

TEST_F(RealisticTree, FirstRunPlacesEveryItemAndRecordsIt) {
    const auto run = runDriver(src_.root, dest_);
    ASSERT_EQ(run.exitCode, 0) << run.error.toStdString();
    // Three archives, 14 items placed and 2 damaged. The 14 are the 11 main imports and the 3
    // duplicates; damaged items are counted apart.
    EXPECT_EQ(run.result, (std::vector<qint64>{3, 14, 2}));

    // Indexing has its own scale: 1 of 3 gives 33 and the last archive 100. The count then
    // restarts at 5, and the first of 16 items gives 10 + 90 / 16 = 15.6, cut to 15.
    const std::vector<Report> expectedReports = {
        {33, S("Indexando Takeout (1/3)")},
        {66, S("Indexando Takeout (2/3)")},
        {100, S("Indexando ZIP genérico (3/3)")},
        {5, S("16 arquivo(s) indexado(s).")},
        {15, S("Organizando... 1 arquivo(s)")},
        {100, S("Concluído: 14 arquivo(s) | Duplicados: 3 | Danificados: 2")},
    };
    EXPECT_EQ(withoutLaterLoopReports(run.reports), expectedReports);

    EXPECT_EQ(treeFiles(dest_), expectedTree());
    // The quarantine move took the album's 2018 folders with it.
    EXPECT_FALSE(QFileInfo::exists(dest_ + S("/Google Fotos/Férias 2019/2018")));
    // Damaged photos are an expected outcome and not an error of the run, so no log may appear.
    EXPECT_FALSE(QFileInfo::exists(dest_ + S("/backup_error.log")));

    const auto h = [&](const char *label) { return sha1Hex(content(label)); };
    const auto files = query(db(), S("SELECT hash, rel_path, source, seen_count FROM files"));
    // One row for each distinct content: 11 main imports and 2 damaged items. The three duplicates
    // have no row of their own; they only raise the seen_count of the content they repeat.
    EXPECT_EQ(files.size(), 13u);
    const auto fileRow = [&](const QString &hash) {
        return query(db(), S("SELECT rel_path, source, seen_count FROM files WHERE hash='%1'").arg(hash));
    };
    // A plain duplicate adds two sightings: the first copy's row keeps its place.
    EXPECT_EQ(fileRow(h("J1")),
              (std::vector<index_rows::Row>{{hostSeparators(S("Google Fotos/Férias 2019/2019/Julho/IMG_20190704_101010.jpg")),
                                             S("TAKEOUT_ZIP"), S("3")}}));
    EXPECT_EQ(fileRow(h("J4")),
              (std::vector<index_rows::Row>{{hostSeparators(S("Outras Fotos-Vídeos/2015/Janeiro/IMG_20150101_000000.jpg")),
                                             S("ZIP_GENERIC"), S("3")}}));
    EXPECT_EQ(fileRow(h("J7")),
              (std::vector<index_rows::Row>{{hostSeparators(S("Outras Fotos-Vídeos/2021/Março/IMG_20210301_090000__c1.jpg")),
                                             S("OUTRAS_FS"), S("1")}}));

    EXPECT_EQ(query(db(), S("SELECT reason, rel_path FROM damaged ORDER BY reason")),
              (std::vector<index_rows::Row>{
                  {S("magic_bytes_invalid"), hostSeparators(S("Danificados/2019/Julho/IMG_20190707_140000.jpg"))},
                  {S("pillow_verify_failed"), hostSeparators(S("Danificados/2018/Março/IMG_20180308_150000.png"))}}));
    // Each damaged item has a content row under its pseudo-hash and a source row.
    EXPECT_EQ(query(db(), S("SELECT COUNT(*) FROM files f JOIN sources s ON s.hash = f.hash "
                            "WHERE f.source='DAMAGED' AND f.seen_count=1 AND f.hash LIKE 'DAMAGED:%'")),
              (std::vector<index_rows::Row>{{S("2")}}));
    // Sources are counted per item and not per content, so duplicates and damaged items are
    // included: 11 + 3 + 2 = 16.
    EXPECT_EQ(query(db(), S("SELECT COUNT(*) FROM sources")), (std::vector<index_rows::Row>{{S("16")}}));
    // Only the two Takeout archives are known; the plain one is read on every run.
    const auto zips = query(db(), S("SELECT zip_path FROM zips ORDER BY zip_path"));
    ASSERT_EQ(zips.size(), 2u);
    EXPECT_TRUE(zips[0][0].endsWith(S("takeout-20240101T000000Z-001.zip")));
    EXPECT_TRUE(zips[1][0].endsWith(S("takeout-20240101T000000Z-002.zip")));
}

TEST_F(RealisticTree, SecondRunAddsNothingAndADeletedFileComesBackAtItsPlace) {
    ASSERT_EQ(runDriver(src_.root, dest_).exitCode, 0);
    // Both snapshots are taken before the second run. The one of sources holds whole rows, so a
    // run that merely rewrote a row with new values would be noticed too.
    const auto before = treeFiles(dest_);
    const auto sourcesBefore = query(db(), S("SELECT * FROM sources ORDER BY source_id"));

    const auto second = runDriver(src_.root, dest_);
    ASSERT_EQ(second.exitCode, 0) << second.error.toStdString();
    EXPECT_EQ(second.result, (std::vector<qint64>{3, 0, 0}));
    // The two Takeout archives are skipped unread, so only the 7 items of the plain ZIP and the
    // loose files are listed again, and each of them is already known. With no main import there
    // is no loop report.
    EXPECT_EQ(second.reports, (std::vector<Report>{
                                  {33, S("Pulando ZIP já conhecido (1/3)")},
                                  {66, S("Pulando ZIP já conhecido (2/3)")},
                                  {100, S("Indexando ZIP genérico (3/3)")},
                                  {5, S("7 arquivo(s) indexado(s).")},
                                  {100, S("Concluído: 0 arquivo(s) | Já existiam: 7")},
                              }));
    EXPECT_EQ(treeFiles(dest_), before);
    EXPECT_EQ(query(db(), S("SELECT * FROM sources ORDER BY source_id")), sourcesBefore);

    // The user deletes a stored photo; the same content comes back through a new source.
    const QString stored = S("Outras Fotos-Vídeos/2015/Janeiro/IMG_20150101_000000.jpg");
    ASSERT_TRUE(QFile::remove(dest_ + u'/' + stored));
    // Known content under a new path. With the stored file gone, it must return to the recorded
    // place and name instead of becoming copia.jpg or a duplicate.
    source_tree::writeWithTime(src_.root + S("/novo/copia.jpg"), content("J4"));
    const auto third = runDriver(src_.root, dest_);
    ASSERT_EQ(third.exitCode, 0) << third.error.toStdString();
    EXPECT_EQ(third.result, (std::vector<qint64>{3, 1, 0}));
    // Guards the index size() - 2 below, which would wrap round on a shorter list.
    ASSERT_GE(third.reports.size(), 2u);
    // The new file is the fourth of eight items: 10 + 90 * 4 / 8 = 55, with three known items
    // before it. The four after it bring the final count of known items to 7.
    EXPECT_EQ(third.reports[third.reports.size() - 2],
              (Report{55, S("Organizando... 1 arquivo(s) | Já existiam: 3")}));
    EXPECT_EQ(third.reports.back(), (Report{100, S("Concluído: 1 arquivo(s) | Já existiam: 7")}));
    EXPECT_EQ(treeFiles(dest_), before);
    // The same row is used again: the path is unchanged and the new sighting raises the count from
    // 3 to 4.
    EXPECT_EQ(
        query(db(), S("SELECT rel_path, seen_count FROM files WHERE hash='%1'").arg(sha1Hex(content("J4")))),
        (std::vector<index_rows::Row>{{hostSeparators(stored), S("4")}}));
}

TEST_F(RealisticTree, AFailureThatEndsTheRunIsLoggedAndReported) {
    // A file where the quarantine needs its year folder: the move's folder cannot be made.
    test_support::writeFile(dest_ + S("/Danificados/2018"), "in the way");
    // The blocked folder makes the driver end with code 1, an error text and no result. Reports
    // sent before the failure still arrive, but the last one must not be 100.
    const auto run = runDriver(src_.root, dest_);
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_TRUE(run.result.empty());
    EXPECT_FALSE(run.error.isEmpty());
    ASSERT_FALSE(run.reports.empty());
    EXPECT_NE(run.reports.back().pct, 100);
    const QByteArray log = test_support::readFile(dest_ + S("/backup_error.log"));
    // The record opens with an empty line and a rule of 72 '=' signs. Line ends are checked as
    // CRLF bytes on every platform.
    EXPECT_TRUE(log.startsWith("\r\n" + QByteArray(72, '=') + "\r\n")) << log.left(100).toStdString();
    EXPECT_TRUE(log.contains(run.error.toUtf8())) << log.toStdString();
    // What was placed before the failure stays recorded; no archive became known.
    EXPECT_EQ(query(db(), S("SELECT COUNT(*) FROM sources")), (std::vector<index_rows::Row>{{S("1")}}));
    // The archives were listed, but their items were not all dealt with. Marking them as known
    // here would make the next run skip what is still to be imported.
    EXPECT_TRUE(query(db(), S("SELECT * FROM zips")).empty());
}

class Interrupted : public ::testing::Test {
protected:
    TempDir work_;
};

TEST_F(Interrupted, ARunKilledPartWayIsCompletedByTheNextRun) {
    const QString src = work_.file(S("source"));
    // The source has to be large enough for the kill to land while items are still being placed; a
    // small one could be finished first.
    const auto items = source_tree::buildLargeSource(src, work_.file(S("scratch")), 800, 200, 16 * 1024);
    const QString reference = work_.file(S("reference"));
    const QString dest = work_.file(S("destination"));
    // An undisturbed run into a separate library supplies the tree that the interrupted one must
    // reach.
    ASSERT_EQ(runDriver(src, reference).exitCode, 0);
    const auto expected = treeFiles(reference);

    // The first "Organizando" report shows that placing items has begun, so the process dies with
    // part of the library written and the archive not yet finished.
    const auto [killedRun, killed] = driver_runner::runDriverAndKill(
        src, dest, [](const Report &r) { return r.text.startsWith(S("Organizando... ")); });
    EXPECT_TRUE(killed) << "the run ended before it could be interrupted";
    const auto again = runDriver(src, dest);
    ASSERT_EQ(again.exitCode, 0) << again.error.toStdString();

    const auto actual = treeFiles(dest);
    for (auto it = expected.cbegin(); it != expected.cend(); ++it) {
        // value() gives empty bytes for a missing key, so presence is asserted first; a lost file
        // then shows as lost and not as different content.
        ASSERT_TRUE(actual.contains(it.key())) << it.key().toStdString();
        EXPECT_EQ(actual.value(it.key()), it.value()) << it.key().toStdString();
    }
    // Anything more is a copy that the second run set aside as a duplicate (an item
    // written just before the kill, not yet recorded): never a partial or temporary file.
    QSet<QString> itemHashes;
    // Hashes make the check independent of names: an extra file must be a complete copy of some
    // source item, and a cut-off one would match none.
    for (const QByteArray &bytes : items) {
        itemHashes.insert(sha1Hex(bytes));
    }
    QSet<QString> placed;
    for (auto it = actual.cbegin(); it != actual.cend(); ++it) {
        placed.insert(sha1Hex(it.value()));
        if (!expected.contains(it.key())) {
            EXPECT_TRUE(it.key().startsWith(S("Duplicados/"))) << it.key().toStdString();
            EXPECT_TRUE(itemHashes.contains(sha1Hex(it.value()))) << it.key().toStdString();
        }
    }
    // Every archive entry and loose file is in the library.
    for (const QString &hash : itemHashes) {
        EXPECT_TRUE(placed.contains(hash));
    }
    // The archive is known only now that all of it is in.
    EXPECT_EQ(query(index_rows::dbPathOf(dest), S("SELECT COUNT(*) FROM zips")),
              (std::vector<index_rows::Row>{{S("1")}}));
}

class Runs : public ::testing::Test {
protected:
    TempDir work_;
};

// The album's name resembles the library's own "Outras Fotos-Vídeos" folder. Its photos must stay
// under Google Fotos, and the index must be kept from run to run.
TEST_F(Runs, AnAlbumNamedOutrasFotosKeepsTheIndexOverThreeRuns) {
    const QString src = work_.file(S("source"));
    const QString stage = work_.file(S("stage"));
    const QByteArray head = source_tree::jpegHead(work_.file(S("scratch")));
    // One generator with a fixed seed is passed on from photo to photo: the bytes are the same in
    // every test run, yet the three photos differ and none counts as a duplicate.
    QRandomGenerator rng(7);
    for (const char *name : {"IMG_20200505_101010.jpg", "IMG_20200506_101010.jpg"}) {
        source_tree::writeWithTime(stage + S("/Takeout/Google Fotos/Outras fotos/") + S(name),
                                   source_tree::generatedPhoto(head, rng, 2048));
    }
    source_tree::zipFolder(src + S("/takeout-20230101T000000Z-001.zip"), stage,
                           source_tree::ZipTool::InfoZip);
    source_tree::writeWithTime(src + S("/soltas/IMG_20210101_101010.jpg"),
                               source_tree::generatedPhoto(head, rng, 2048));
    const QString dest = work_.file(S("destination"));

    library_state::LibraryState afterFirst;
    for (int n = 1; n <= 3; ++n) {
        SCOPED_TRACE(n);
        const auto run = runDriver(src, dest);
        ASSERT_EQ(run.exitCode, 0) << run.error.toStdString();
        // The first run places the two album photos and the loose one. Later runs still count the
        // archive but place nothing.
        EXPECT_EQ(run.result, (n == 1 ? std::vector<qint64>{1, 3, 0} : std::vector<qint64>{1, 0, 0}));
        // The pattern starts with a dot, so Hidden is needed; without it the list could be empty
        // even when such a backup of the index exists.
        EXPECT_EQ(QDir(dest).entryList({S(".trv-index.bak_*")}, QDir::AllEntries | QDir::Hidden),
                  QStringList{});
        const auto files = treeFiles(dest);
        // If the index were lost between runs, the photos would be unknown again, find their own
        // copies at the target and be set aside here as duplicates.
        EXPECT_EQ(std::count_if(files.keyBegin(), files.keyEnd(),
                                [](const QString &rel) { return rel.startsWith(S("Duplicados/")); }),
                  0);
        EXPECT_EQ(
            std::count_if(files.keyBegin(), files.keyEnd(),
                          [](const QString &rel) { return rel.startsWith(S("Google Fotos/Outras fotos/")); }),
            2);
        if (n == 1) {
            // Later runs are compared with the first and not with the run before, so small changes
            // cannot add up unseen.
            afterFirst = library_state::stateOf(dest);
        } else {
            EXPECT_TRUE(library_state::sameLibrary(afterFirst, library_state::stateOf(dest)));
        }
    }
}

TEST_F(Runs, ASourceThatDoesNotExistIsAnError) {
    QStringList cases = {work_.file(S("fotoss")), work_.file(S("no/such/folder/takeout.zip"))};
#ifndef _WIN32
    // (A link made on Windows is a shortcut file, which exists.)
    const QString brokenLink = work_.file(S("link-to-nothing"));
    // The link itself exists but leads nowhere, so a check that looks only at the link would
    // accept it as a source.
    ASSERT_TRUE(QFile::link(work_.file(S("gone")), brokenLink));
    cases << brokenLink;
#endif
    for (const QString &missing : cases) {
        SCOPED_TRACE(missing.toStdString());
        const QString dest = work_.file(S("destination"));
        // Each case starts with an empty destination, so the listing below shows only what this
        // run created.
        QDir(dest).removeRecursively();
        QDir().mkpath(dest);
        const auto run = runDriver(missing, dest);
        EXPECT_EQ(run.exitCode, 1);
        const QString expected = S("Origem não encontrada: '") + missing + S("'");
        EXPECT_EQ(run.error, expected);
        // The run fails before indexing starts, so there is neither a report nor a result. An
        // empty folder, in contrast, is a valid source.
        EXPECT_TRUE(run.reports.empty());
        EXPECT_TRUE(run.result.empty());
        // Nothing but the record of the failure.
        EXPECT_EQ(QDir(dest).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
                  QStringList{S("backup_error.log")});
        EXPECT_TRUE(test_support::readFile(dest + S("/backup_error.log")).contains(expected.toUtf8()));
    }
}

}  // namespace
