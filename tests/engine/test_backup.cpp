// The organiser run in-process: discovery roads, ordering, name clashes, bad input,
// the success callback, album notes and the progress texts.

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <stdexcept>
#include <utility>
#include <vector>

#include "backup.h"
#include "backup_io.h"
#include "backup_report.h"
#include "index_rows.h"
#include "run_counts.h"
#include "source_tree.h"
#include "test_support.h"
#include "trv_error.h"

using backup::RunResult;
using source_tree::sha1Hex;
using source_tree::treeFiles;
using source_tree::writeWithTime;
using test_support::TempDir;
using test_support::S;

namespace {

using Reports = std::vector<std::pair<int, QString>>;

// Runs backup::processar_backups in-process on small sources built for each test, then checks the
// returned counts, the progress reports, the destination tree and the index rows. The fixture
// keeps source, destination and scratch folders apart under one temporary folder, so material made
// while preparing a test is not picked up as input. Runs within a test share the destination, so a
// later one meets the library and index the earlier one left. The closing tests call the
// progress-text and throttling functions directly, without a run.
class Organiser : public ::testing::Test {
protected:
    QString src(const char *rel = "") const { return work_.file(S("src/") + S(rel)); }
    QString dest() const { return work_.file(S("dest")); }
    QString scratch() const { return work_.file(S("scratch")); }

    // Reports are cleared first, so reports_ describes the latest run only, while the library in
    // dest() carries over. If the run throws, the reports made up to then stay readable.
    RunResult run(const QString &origem, const std::function<void()> &onSuccess = {}) {
        reports_.clear();
        return backup::processar_backups(
            origem, dest(), [this](int pct, const QString &text) { reports_.emplace_back(pct, text); },
            onSuccess);
    }

    // The image is made under scratch(), so its bytes can be put into a source under another name.
    // Tests pass different colours where they need different content.
    QByteArray jpeg(const char *name, const char *from, const char *to) const {
        return source_tree::makeImage(scratch() + u'/' + S(name), 24, 16, S(from), S(to));
    }

    // A Takeout archive (7z-made) from entry name -> bytes.
    void takeoutZip(const QString &zipPath, const QMap<QString, QByteArray> &entries,
                    const char *stage) const {
        // The stage folder is not emptied first. Two archives built in one test therefore need
        // different stage names, or the second would also pack the entries of the first.
        const QString dir = scratch() + u'/' + S(stage);
        for (auto it = entries.cbegin(); it != entries.cend(); ++it) {
            writeWithTime(dir + u'/' + it.key(), it.value());
        }
        source_tree::zipFolder(zipPath, dir, source_tree::ZipTool::SevenZip);
    }

    TempDir work_;
    Reports reports_;
};

TEST_F(Organiser, FindingNothingReportsItAndLeavesTheBaseFolders) {
    QDir().mkpath(src("empty"));
    // An empty path and an empty folder are both a normal run with nothing to do, not an error.
    // The second pass also shows that a library already set up gives the same answer.
    for (const QString &origem : {QString(), src("empty")}) {
        EXPECT_EQ(run(origem), (RunResult{0, 0, 0}));
        EXPECT_EQ(reports_, (Reports{{100, S("Nenhuma mídia encontrada.")}}));
    }
    for (const char *folder :
         {"Outras Fotos-Vídeos", "Duplicados", "Danificados", ".trv-index/index.sqlite3"}) {
        EXPECT_TRUE(QFileInfo::exists(dest() + u'/' + S(folder))) << folder;
    }
    // The album root is not one of the base folders, so a run that finds nothing does not create
    // it.
    EXPECT_FALSE(QFileInfo::exists(dest() + S("/Google Fotos")));
}

TEST_F(Organiser, ASingleChosenFileIsReadByItsName) {
    // Any other file is one loose item, whatever its extension.
    writeWithTime(src("notas.txt"), "some notes");
    // The values of a RunResult are, in order, archives found, items placed and items damaged.
    // Items placed include duplicates; a loose file leaves the archive count at 0.
    EXPECT_EQ(run(src("notas.txt")), (RunResult{0, 1, 0}));
    // This name holds no date, so the year and month folders follow the file's own time. The
    // archive entry below has 20200101 in its name and goes to 2020/Janeiro.
    EXPECT_EQ(test_support::readFile(dest() + S("/Outras Fotos-Vídeos/2022/Maio/notas.txt")), "some notes");

    // ".zip" in any case makes an archive; without media it finds nothing.
    const QByteArray photo = jpeg("p.jpg", "red", "blue");
    takeoutZip(src("FERIAS.ZIP"), {{S("fotos/IMG_20200101_000000.jpg"), photo}}, "ferias");
    EXPECT_EQ(run(src("FERIAS.ZIP")), (RunResult{1, 1, 0}));
    EXPECT_EQ(test_support::readFile(dest() + S("/Outras Fotos-Vídeos/2020/Janeiro/IMG_20200101_000000.jpg")),
              photo);
    // A .json entry is not media: the archive still counts as one found, but no item comes from
    // it.
    takeoutZip(src("vazio.zip"), {{S("leia.json"), "{}"}}, "vazio");
    EXPECT_EQ(run(src("vazio.zip")), (RunResult{1, 0, 0}));
    EXPECT_EQ(reports_.back(), std::make_pair(100, S("Nenhuma mídia encontrada.")));

    // A folder named like an archive is walked as a folder.
    writeWithTime(src("fotos.zip/IMG_20210101_000000.jpg"), jpeg("q.jpg", "green", "white"));
    EXPECT_EQ(run(src("fotos.zip")), (RunResult{0, 1, 0}));
    EXPECT_TRUE(QFileInfo::exists(dest() + S("/Outras Fotos-Vídeos/2021/Janeiro/IMG_20210101_000000.jpg")));
}

TEST_F(Organiser, ATakeoutArchiveWithoutMediaBecomesKnown) {
    takeoutZip(src("takeout-20240101T000000Z-001.zip"), {{S("Takeout/Google Fotos/A/meta.json"), "{}"}},
               "sem-midia");
    EXPECT_EQ(run(src()), (RunResult{1, 0, 0}));
    EXPECT_EQ(reports_, (Reports{{100, S("Indexando Takeout (1/1)")}, {100, S("Nenhuma mídia encontrada.")}}));
    // Being known does not take an archive out of the count: the second result is the same, and
    // only the first report shows that the archive was skipped.
    EXPECT_EQ(run(src()), (RunResult{1, 0, 0}));
    EXPECT_EQ(reports_.front(), std::make_pair(100, S("Pulando ZIP já conhecido (1/1)")));
}

TEST_F(Organiser, ItemsGoInCodePointOrderArchivesFirst) {
    // Equal content: whichever comes first is the main import, the rest duplicates.
    const QByteArray photo = jpeg("same.jpg", "red", "blue");
    takeoutZip(src("takeout-20240101T000000Z-001.zip"),
               {{S("Takeout/Google Fotos/A/abc_20200101.jpg"), photo},
                {S("Takeout/Google Fotos/A/Zoo_20200101.jpg"), photo},
                {S("Takeout/Google Fotos/A/IMG_9_20200101.jpg"), photo},
                {S("Takeout/Google Fotos/A/IMG_10_20200101.jpg"), photo}},
               "a");
    writeWithTime(src("aaa_20200101.jpg"), photo);
    // One main import and four duplicates make five items placed. The loose aaa_ file would sort
    // ahead of Zoo and abc by name, yet it comes after the archive's entries.
    EXPECT_EQ(run(src()), (RunResult{1, 5, 0}));
    const QString h = sha1Hex(photo).left(10);
    QStringList dups;
    // By code point '1' < '9' and 'I' < 'Z' < 'a', so IMG_10 is first, ahead of IMG_9, Zoo and
    // abc. Each duplicate takes the name of the stored original, not its own, and the counter at
    // the end keeps the four apart.
    for (int n = 1; n <= 4; ++n) {
        dups << S("Duplicados/2020/Janeiro/IMG_10_20200101__dup_%1_%2.jpg").arg(h).arg(n);
    }
    EXPECT_EQ(treeFiles(dest()).keys(), (QStringList{dups[0], dups[1], dups[2], dups[3],
                                                     S("Google Fotos/A/2020/Janeiro/IMG_10_20200101.jpg")}));
}

// UTF-16 puts U+1F600 (a surrogate pair) before U+FF41; code points, and so the names'
// UTF-8 bytes, do not.
TEST_F(Organiser, EntriesGoInCodePointOrderAboveTheBasicPlane) {
    // With equal content, the name left in the album folder tells which entry came first. U+FF41
    // is EF BD 81 in UTF-8 and U+1F600 is F0 9F 98 80, so U+FF41 must win; by UTF-16 units, 0xD83D
    // would come before 0xFF41.
    const QByteArray photo = jpeg("same.jpg", "red", "blue");
    takeoutZip(src("takeout-20240101T000000Z-001.zip"),
               {{S("Takeout/Google Fotos/A/\U0001F600_20200101.jpg"), photo},
                {S("Takeout/Google Fotos/A/\uFF41_20200101.jpg"), photo}},
               "a");
    EXPECT_EQ(run(src()), (RunResult{1, 2, 0}));
    EXPECT_TRUE(treeFiles(dest()).contains(S("Google Fotos/A/2020/Janeiro/\uFF41_20200101.jpg")))
        << treeFiles(dest()).keys().join(u' ').toStdString();
}

// One state of the target path and where the photo must then end up. In expectedPath, %1 stands
// for the first ten hex digits of the photo's SHA-1.
struct ClashCase {
    const char *name;
    const char *existing;  // what lies at the target before the run: "same", "other", "folder"
    const char *expectedPath;
};

TEST_F(Organiser, ATakenTargetGivesASamePlaceDuplicateOrASuffixedImport) {
    const QByteArray photo = jpeg("photo.jpg", "red", "blue");
    const QByteArray other = jpeg("other.jpg", "green", "blue");
    writeWithTime(src("IMG_20200101_000000.jpg"), photo);
    const QString target = dest() + S("/Outras Fotos-Vídeos/2020/Janeiro/IMG_20200101_000000.jpg");
    const QString h = sha1Hex(photo).left(10);
    const ClashCase cases[] = {
        {"same content", "same",
         "Duplicados/Mesmo lugar na pasta/2020/Janeiro/IMG_20200101_000000__dup_%1_1.jpg"},
        {"a folder", "folder",
         "Duplicados/Mesmo lugar na pasta/2020/Janeiro/IMG_20200101_000000__dup_%1_1.jpg"},
        {"other content", "other", "Outras Fotos-Vídeos/2020/Janeiro/IMG_20200101_000000__c1.jpg"},
    };
    for (const ClashCase &c : cases) {
        // This removes the index along with the files. Otherwise the photo would already be known
        // from the previous case and the run would skip it instead of meeting the occupied target.
        QDir(dest()).removeRecursively();
        if (S(c.existing) == S("folder")) {
            QDir().mkpath(target);
        } else {
            // The file is put there by hand and has no index row, so the run can learn of the
            // clash only from the disk.
            test_support::writeFile(target, S(c.existing) == S("same") ? photo : other);
        }
        EXPECT_EQ(run(src()), (RunResult{0, 1, 0})) << c.name;
        const QString placed = S(c.expectedPath).replace(S("%1"), h);
        EXPECT_EQ(test_support::readFile(dest() + u'/' + placed), photo) << c.name;
        // The index must hold the path really used, not the one first wanted. The file or folder
        // that was in the way gets no row, so exactly one row is expected.
        EXPECT_EQ(index_rows::query(index_rows::dbPathOf(dest()), S("SELECT rel_path FROM files")),
                  (std::vector<index_rows::Row>{{test_support::hostSeparators(placed)}}))
            << c.name;
        // No main import: nothing between the report at 5 and the final one.
        EXPECT_EQ(reports_.size(), 2u) << c.name;
    }
}

TEST_F(Organiser, BadInputIsNeverFatal) {
    const QByteArray photo = jpeg("ok.jpg", "red", "blue");
    // Not a ZIP archive at all, under a Takeout name.
    const QString notArchive = src("takeout-20240101T000000Z-001.zip");
    writeWithTime(notArchive, "not an archive");
    // A stored entry whose bytes no longer match its CRC-32.
    const QString stage = scratch() + S("/crc");
    writeWithTime(stage + S("/Takeout/Google Fotos/V/VID_20200101_000000.mp4"), QByteArray(4096, 'v'));
    writeWithTime(stage + S("/Takeout/Google Fotos/V/IMG_20200101_000000.jpg"), photo);
    const QString damaged = src("takeout-20240101T000000Z-002.zip");
    // With -0 the entries are stored uncompressed, so the run of 'v' bytes appears as it is in the
    // archive and can be found there.
    source_tree::runTool(S("zip"), {S("-q"), S("-0"), S("-r"), damaged, S(".")}, stage);
    QByteArray bytes = test_support::readFile(damaged);
    // Offset 100 lies well inside the 4096 data bytes. Changing one byte in place keeps all sizes
    // and offsets, so the archive can still be listed and only reading this entry fails.
    bytes[bytes.indexOf(QByteArray(64, 'v')) + 100] = 'X';
    test_support::writeFile(damaged, bytes);
    writeWithTime(src("solta_20200101.jpg"), jpeg("loose.jpg", "white", "black"));

    // What cannot be listed at all is told on every run, before the entry that failed.
    const auto expectCounts = [&](const RunResult &result, qint64 placed) {
        // The four counts are archives, items placed, damaged and not copied. The two failures are
        // told again on the second run, when nothing new is placed.
        EXPECT_EQ(run_counts::countsOf(result), (run_counts::RunCounts{2, placed, 0, 2}));
        // An ASSERT inside a lambda leaves only the lambda, not the test, so the test checks the
        // size again before it uses index 1.
        ASSERT_FALSE(result.nao_copiados.empty());
        EXPECT_EQ(result.nao_copiados[0].source_id, backup_io::_canon_path(notArchive));
        EXPECT_FALSE(result.nao_copiados[0].reason.isEmpty());
    };
    const RunResult first = run(src());
    expectCounts(first, 2);
    // The Takeout name alone does not decide the kind: the file that cannot be opened is announced
    // as a plain ZIP. It is the first of two, hence 50.
    EXPECT_EQ(reports_[0], std::make_pair(50, S("Indexando ZIP genérico (1/2)")));
    const QString db = index_rows::dbPathOf(dest());
    // The unreadable entry left nothing: no file, no record; its archive stays unknown.
    // It is told as not copied, with the reason its read failed.
    ASSERT_EQ(first.nao_copiados.size(), 2u);
    EXPECT_EQ(first.nao_copiados[1].source_id.toStdString(),
              (backup_io::_canon_path(damaged) + S("::Takeout/Google Fotos/V/VID_20200101_000000.mp4"))
                  .toStdString());
    EXPECT_TRUE(first.nao_copiados[1].reason.contains(S("CRC"), Qt::CaseInsensitive))
        << first.nao_copiados[1].reason.toStdString();
    // The two sources are the intact photo of the damaged archive and the loose file, so one bad
    // entry does not hold back its neighbours.
    EXPECT_EQ(index_rows::query(db, S("SELECT COUNT(*) FROM sources")),
              (std::vector<index_rows::Row>{{S("2")}}));
    EXPECT_TRUE(index_rows::query(db, S("SELECT * FROM zips")).empty());
    EXPECT_FALSE(QFileInfo::exists(dest() + S("/Google Fotos/V/2020/Janeiro/VID_20200101_000000.mp4")));
    // The next run lists the archive again and skips what it already took.
    expectCounts(run(src()), 0);
    EXPECT_EQ(reports_.back(),
              std::make_pair(100, S("Concluído: 0 arquivo(s) | Já existiam: 2 | Não copiados: 2")));
}

TEST_F(Organiser, TemporaryFilesOfAnInterruptedWriteAreCleared) {
    const QString leftover = dest() + S("/Outras Fotos-Vídeos/2020/Janeiro/.trv-0123456789abcdef.part");
    // Same prefix and suffix as a temporary file, but "notas" is not sixteen hex digits as in the
    // two others, so the clean-up must leave it alone.
    const QString usersFile = dest() + S("/Outras Fotos-Vídeos/2020/Janeiro/.trv-notas.part");
    // Where a run reads each source into before it has a place.
    const QString staged = dest() + S("/.trv-index/.trv-fedcba9876543210.part");
    // As a run cut short leaves it.
    const QString mark = dest() + S("/.trv-index/unfinished-run");
    test_support::writeFile(leftover, "half a photo");
    test_support::writeFile(usersFile, "kept");
    test_support::writeFile(staged, "half a video");
    test_support::writeFile(mark, "");
    // The source is empty, which shows that the clean-up and the removal of the mark do not depend
    // on there being something to import.
    QDir().mkpath(src());
    EXPECT_EQ(run(src()), (RunResult{0, 0, 0}));
    EXPECT_FALSE(QFileInfo::exists(leftover));
    EXPECT_FALSE(QFileInfo::exists(staged));
    EXPECT_TRUE(QFileInfo::exists(usersFile));
    EXPECT_FALSE(QFileInfo::exists(mark));
}

TEST_F(Organiser, ARunMarksTheLibraryAsUnfinishedUntilItsEnd) {
    const QString mark = dest() + S("/.trv-index/unfinished-run");
    writeWithTime(src("IMG_20200101_000000.jpg"), "a photo");
    bool markedMeanwhile = false;
    // Called directly rather than through run(), because the progress callback is the test's way
    // to look at the disk while the run is still going. One sighting of the mark is enough.
    backup::processar_backups(src(), dest(), [&](int, const QString &) {
        markedMeanwhile = markedMeanwhile || QFileInfo::exists(mark);
    });
    EXPECT_TRUE(markedMeanwhile);
    EXPECT_FALSE(QFileInfo::exists(mark));
}

TEST_F(Organiser, AFailureReachesTheCallerUnchangedAfterItsLogRecord) {
    // The quarantine's year folder is taken by a file: the move's folder cannot be made.
    const QByteArray png = source_tree::makeImage(scratch() + S("/x.png"), 8, 8, S("red"), S("blue"));
    // The damaged PNG is bound for Danificados/2018/Março. That folder cannot be made while 2018
    // is a file, and this turns an ordinary quarantine into a failure that ends the run.
    writeWithTime(src("IMG_20180308_150000.png"), source_tree::withBadPngCrc(png));
    test_support::writeFile(dest() + S("/Danificados/2018"), "in the way");
    bool called = false;
    try {
        run(src(), [&called] { called = true; });
        ADD_FAILURE() << "the run did not fail";
    } catch (const trv::OSError &e) {
        EXPECT_TRUE(test_support::readFile(dest() + S("/backup_error.log")).contains(e.message().toUtf8()));
    }
    EXPECT_FALSE(called);
    // The run may have left a temporary file anywhere: the next one looks everywhere.
    EXPECT_TRUE(QFileInfo::exists(dest() + S("/.trv-index/unfinished-run")));
    // The reports stop after indexing: no closing text and no 100, so a caller cannot take the
    // failed run for a finished one.
    EXPECT_EQ(reports_, (Reports{{5, S("1 arquivo(s) indexado(s).")}}));
}

TEST_F(Organiser, TheSuccessCallbackComesOnlyWhenSomethingWasDone) {
    writeWithTime(src("IMG_20200101_000000.jpg"), jpeg("a.jpg", "red", "blue"));
    int calls = 0;
    const auto count = [&calls] { ++calls; };
    run(src(), count);
    EXPECT_EQ(calls, 1);
    run(src(), count);  // everything already known
    EXPECT_EQ(calls, 1);
    writeWithTime(src("IMG_20200102_000000.jpg"), jpeg("b.jpg", "green", "blue"));
    // A new photo is needed here, since the callback is not called when nothing was done. Its
    // exception must not spoil a run whose files are already placed: the normal result still comes
    // back.
    EXPECT_EQ(run(src(), [] { throw std::runtime_error("callback failed"); }), (RunResult{0, 1, 0}));
}

TEST_F(Organiser, AlbumNotesGoOnlyWhereEverythingWasADuplicate) {
    const QByteArray a = jpeg("a.jpg", "red", "blue");
    const QByteArray b = jpeg("b.jpg", "green", "blue");
    // Base sorts before the other albums, so its two photos become the main imports. The later
    // copies of the same bytes in Misto, Só cópias and Tem nota are then duplicates.
    takeoutZip(src("takeout-20240101T000000Z-001.zip"),
               {{S("Takeout/Google Fotos/Base/IMG_20200101_000001.jpg"), a},
                {S("Takeout/Google Fotos/Base/IMG_20200101_000002.jpg"), b},
                // one main import and a duplicate: no note
                {S("Takeout/Google Fotos/Misto/IMG_20200101_000003.jpg"), jpeg("c.jpg", "white", "blue")},
                {S("Takeout/Google Fotos/Misto/IMG_20200101_000004.jpg"), a},
                // only duplicates, but a note of the user's is there already
                {S("Takeout/Google Fotos/Tem nota/IMG_20200101_000005.jpg"), b},
                // only duplicates
                {S("Takeout/Google Fotos/Só cópias/IMG_20200101_000006.jpg"), a}},
               "a");
    test_support::writeFile(dest() + S("/Google Fotos/Tem nota/Explicação.txt"), "minha nota");
    run(src());
    const QString note = S("/Explicação.txt");
    EXPECT_EQ(test_support::readFile(dest() + S("/Google Fotos/Só cópias") + note),
              backup::ALBUM_NOTE_TEXT.toUtf8());
    EXPECT_EQ(test_support::readFile(dest() + S("/Google Fotos/Tem nota") + note), "minha nota");
    EXPECT_FALSE(QFileInfo::exists(dest() + S("/Google Fotos/Misto") + note));
    EXPECT_FALSE(QFileInfo::exists(dest() + S("/Google Fotos/Base") + note));
}

// The percentages fit 10 + 90 * position / total, cut to a whole number. For 7 of 10 that is 73 on
// paper, but 0.7 * 90 in doubles falls just below 63, which gives 72. Reordering the arithmetic
// could change such values.
TEST(ProgressTexts, PercentagesAndCountsAreAsShown) {
    const std::pair<std::pair<qint64, qint64>, int> percents[] = {
        {{1, 3}, 40}, {{2, 3}, 70}, {{3, 3}, 100}, {{1, 1000}, 10}, {{7, 10}, 72},
    };
    for (const auto &[position, pct] : percents) {
        EXPECT_EQ(backup::loop_percent(position.first, position.second), pct) << position.first;
    }
    backup::RunCounters c;
    c.importados_ok = 3;
    c.enviados_duplicados = 2;
    c.pulados_ja_existe = 5;
    // The total is passed in by the caller, here 3 imports + 2 duplicates = 5. Counters at zero
    // are left out of the text, so no damaged part appears until one is set below.
    EXPECT_EQ(backup::counts_text(S("Organizando... "), 5, c),
              S("Organizando... 5 arquivo(s) | Duplicados: 2 | Já existiam: 5"));
    c.danificados = 1;
    EXPECT_EQ(backup::counts_text(S("Concluído: "), 5, c),
              S("Concluído: 5 arquivo(s) | Duplicados: 2 | Danificados: 1 | Já existiam: 5"));
    EXPECT_EQ(backup::counts_text(S("Concluído: "), 0, backup::RunCounters{}), S("Concluído: 0 arquivo(s)"));
    EXPECT_EQ(backup::final_text(5, c),
              S("Concluído: 5 arquivo(s) | Duplicados: 2 | Danificados: 1 | Já existiam: 5"));
    c.nao_copiados = {{S("a.jpg"), S("unreadable")}, {S("b.jpg"), S("unreadable")}};
    EXPECT_EQ(
        backup::final_text(5, c),
        S("Concluído: 5 arquivo(s) | Duplicados: 2 | Danificados: 1 | Já existiam: 5 | Não copiados: 2"));
    EXPECT_EQ(backup::nothing_found_text(backup::RunCounters{}), S("Nenhuma mídia encontrada."));
    // The other counters of c are still set, but this text adds only the items not copied.
    EXPECT_EQ(backup::nothing_found_text(c), S("Nenhuma mídia encontrada. | Não copiados: 2"));
    EXPECT_EQ(backup::indexed_text(12), S("12 arquivo(s) indexado(s)."));
}

TEST(ProgressTexts, LoopReportsAreThrottled) {
    const qint64 t = 1700000000000;         // ms since 1970
    EXPECT_TRUE(backup::report_due(t, 0));  // the first one always reports
    EXPECT_FALSE(backup::report_due(t + 100, t));
    // Exactly 150 ms later: not yet (10.15 s - 10.0 s as doubles is above 0.15).
    EXPECT_FALSE(backup::report_due(t + 150, t));
    EXPECT_FALSE(backup::report_due(10150, 10000));
    // The gap must be more than 150 ms, so 151 is the first whole millisecond that reports.
    EXPECT_TRUE(backup::report_due(t + 151, t));
    // A negative gap counts as too short, so after the clock steps back, reports wait until it has
    // passed the last report time again.
    EXPECT_FALSE(backup::report_due(t - 1000, t));  // a clock that went back
}

}  // namespace
