// A recorded source is trusted while its stamp (size and modification time of a file,
// size and CRC-32 of an archive entry) is unchanged; a changed stamp makes the run
// look at its content again.

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <vector>

#include "backup.h"
#include "backup_io.h"
#include "index_rows.h"
#include "source_tree.h"
#include "test_support.h"

using backup::RunResult;
using index_rows::Row;
using source_tree::sha1Hex;
using source_tree::treeFiles;
using source_tree::writeWithTime;
using test_support::TempDir;
using test_support::S;

namespace {

QDateTime later() {
    return source_tree::fixedTime().addDays(3);
}

class SourceStamps : public ::testing::Test {
protected:
    QString src(const char *rel = "") const { return work_.file(S("src/") + S(rel)); }
    QString dest() const { return work_.file(S("dest")); }
    QString db() const { return index_rows::dbPathOf(dest()); }

    RunResult run(const QString &origem) {
        lastReport_.clear();
        return backup::processar_backups(origem, dest(),
                                         [this](int, const QString &text) { lastReport_ = text; });
    }

    QByteArray jpeg(const char *name, const char *from, const char *to) const {
        return source_tree::makeImage(work_.file(S("scratch/") + S(name)), 24, 16, S(from), S(to));
    }

    std::vector<Row> rows(const char *sql) const { return index_rows::query(db(), S(sql)); }

    QString sourceHash(const QString &source_id) const {
        const auto found =
            index_rows::query(db(), S("SELECT hash FROM sources WHERE source_id='%1'").arg(source_id));
        return found.empty() ? QString() : found.front().front();
    }

    TempDir work_;
    QString lastReport_;
};

TEST_F(SourceStamps, ACardFolderRefilledBringsTheNewPhotoIn) {
    const QByteArray first = jpeg("first.jpg", "red", "blue");
    const QByteArray second = jpeg("second.jpg", "green", "white");
    writeWithTime(src("DCIM/IMG_0001.JPG"), first);
    EXPECT_EQ(run(src()), (RunResult{0, 1, 0}));

    writeWithTime(src("DCIM/IMG_0001.JPG"), second, later());
    EXPECT_EQ(run(src()), (RunResult{0, 1, 0}));
    EXPECT_EQ(lastReport_, S("Concluído: 1 arquivo(s)"));
    // The first photo keeps its place, the new one goes beside it.
    EXPECT_EQ(treeFiles(dest()), (QMap<QString, QByteArray>{
                                     {S("Outras Fotos-Vídeos/2022/Maio/IMG_0001.JPG"), first},
                                     {S("Outras Fotos-Vídeos/2022/Maio/IMG_0001__c1.JPG"), second},
                                 }));
    EXPECT_EQ(sourceHash(backup_io::_canon_path(src("DCIM/IMG_0001.JPG"))), sha1Hex(second));
    EXPECT_EQ(rows("SELECT count(*) FROM sources"), (std::vector<Row>{{S("1")}}));

    // Refilled again with the first photo: its content is stored, so a duplicate.
    writeWithTime(src("DCIM/IMG_0001.JPG"), first);
    EXPECT_EQ(run(src()), (RunResult{0, 1, 0}));
    EXPECT_EQ(lastReport_, S("Concluído: 1 arquivo(s) | Duplicados: 1"));
    EXPECT_EQ(sourceHash(backup_io::_canon_path(src("DCIM/IMG_0001.JPG"))), sha1Hex(first));
}

TEST_F(SourceStamps, ATouchedFileMakesNoCopy) {
    writeWithTime(src("IMG_20200101_000000.jpg"), jpeg("a.jpg", "red", "blue"));
    // Set aside as damaged by its head: it has no content hash of its own in the index.
    writeWithTime(src("IMG_20200102_000000.jpg"), "no JPEG at all");
    EXPECT_EQ(run(src()), (RunResult{0, 1, 1}));
    const auto library = treeFiles(dest());

    source_tree::setMtime(src("IMG_20200101_000000.jpg"), later());
    source_tree::setMtime(src("IMG_20200102_000000.jpg"), later());
    EXPECT_EQ(run(src()), (RunResult{0, 0, 0}));
    EXPECT_EQ(lastReport_, S("Concluído: 0 arquivo(s) | Já existiam: 2"));
    EXPECT_EQ(treeFiles(dest()), library);
    // The stamps now hold the new time: the next run trusts them without a read.
    const QString t = QString::number(later().toSecsSinceEpoch());
    EXPECT_EQ(rows("SELECT mtime FROM source_stamps"), (std::vector<Row>{{t}, {t}}));
}

TEST_F(SourceStamps, APlainArchiveExportedAgainWithAChangedEntry) {
    const QByteArray keep = jpeg("keep.jpg", "red", "blue");
    const QString stage = work_.file(S("stage"));
    writeWithTime(stage + S("/IMG_20200101_000000.jpg"), keep);
    writeWithTime(stage + S("/IMG_20200102_000000.jpg"), jpeg("old.jpg", "green", "blue"));
    source_tree::zipFolder(src("export.zip"), stage, source_tree::ZipTool::InfoZip);
    EXPECT_EQ(run(src("export.zip")), (RunResult{1, 2, 0}));

    const QByteArray edited = jpeg("new.jpg", "white", "black");
    writeWithTime(stage + S("/IMG_20200102_000000.jpg"), edited);
    QFile::remove(src("export.zip"));
    source_tree::zipFolder(src("export.zip"), stage, source_tree::ZipTool::InfoZip);
    EXPECT_EQ(run(src("export.zip")), (RunResult{1, 1, 0}));
    EXPECT_EQ(lastReport_, S("Concluído: 1 arquivo(s) | Já existiam: 1"));
    EXPECT_EQ(test_support::readFile(dest() + S("/Outras Fotos-Vídeos/2020/Janeiro/IMG_20200102_000000__c1.jpg")),
              edited);
    EXPECT_EQ(sourceHash(backup_io::_canon_path(src("export.zip")) + S("::IMG_20200102_000000.jpg")),
              sha1Hex(edited));
}

TEST_F(SourceStamps, AnIndexWithoutStampsIsTrustedAndGetsThem) {
    writeWithTime(src("IMG_20200101_000000.jpg"), jpeg("a.jpg", "red", "blue"));
    EXPECT_EQ(run(src()), (RunResult{0, 1, 0}));
    source_tree::runTool(S("sqlite3"), {db(), S("DROP TABLE source_stamps;")});

    // Changed since, but recorded by an index that kept no stamps: trusted as before.
    writeWithTime(src("IMG_20200101_000000.jpg"), jpeg("b.jpg", "green", "blue"), later());
    EXPECT_EQ(run(src()), (RunResult{0, 0, 0}));
    EXPECT_EQ(lastReport_, S("Concluído: 0 arquivo(s) | Já existiam: 1"));
    const qint64 size = QFileInfo(src("IMG_20200101_000000.jpg")).size();
    EXPECT_EQ(rows("SELECT size, mtime, crc32 FROM source_stamps"),
              (std::vector<Row>{{QString::number(size), QString::number(later().toSecsSinceEpoch()), S("0")}}));
}

}  // namespace
