// A group of decided items moves into the library together. Each decision must still see
// the items decided before it in the group (their places, names and contents), so that a
// group ends exactly as the same items moved one at a time.

#include <gtest/gtest.h>

#include <QDir>
#include <QRandomGenerator>

#include "backup_index.h"
#include "backup_io.h"
#include "backup_placement.h"
#include "grouped_run.h"
#include "library_state.h"
#include "sqlite_db.h"
#include "source_tree.h"
#include "test_support.h"

namespace {

using grouped_run::organise;
using test_support::TempDir;

// Runs one source twice, with a group limit of 1 and with the largest limit, and compares the two
// libraries. The fixed counts further down keep the comparison from passing when both runs go
// wrong in the same way.
TEST(PlacementGroups, AGroupEndsAsItsItemsMovedOneAtATime) {
    TempDir work;
    const QString src = work.file(QStringLiteral("src"));
    const QByteArray head = source_tree::jpegHead(work.file(QStringLiteral("scratch")));
    // A constant seed repeats the same random sequence on each run. The three photos are drawn one
    // after another from this one generator, which is what makes their contents differ.
    QRandomGenerator rng(5);
    const QByteArray photo = source_tree::generatedPhoto(head, rng, 3000);
    const QByteArray other = source_tree::generatedPhoto(head, rng, 3000);
    const QByteArray third = source_tree::generatedPhoto(head, rng, 3000);
    const QByteArray png = source_tree::makeImage(work.file(QStringLiteral("p.png")), 16, 16,
                                                  QStringLiteral("red"), QStringLiteral("blue"));
    const QString name = QStringLiteral("/IMG_20210301_090000.jpg");
    // One place wanted by three contents, one content three times, two damaged images.
    source_tree::writeWithTime(src + QStringLiteral("/a") + name, photo);
    // Read in folder order, /a, /b and /e bring new contents, while /c and /d repeat /a, and /f
    // repeats /b. They share one file name, so each new content after the first also meets an
    // occupied place.
    source_tree::writeWithTime(src + QStringLiteral("/b") + name, other);
    source_tree::writeWithTime(src + QStringLiteral("/c") + name, photo);
    source_tree::writeWithTime(src + QStringLiteral("/d") + name, photo);
    source_tree::writeWithTime(src + QStringLiteral("/e") + name, third);
    source_tree::writeWithTime(src + QStringLiteral("/f") + name, other);
    // Both damaged images have the same bytes and the same name, yet both are expected under
    // damaged items and neither under duplicates.
    source_tree::writeWithTime(src + QStringLiteral("/g/crc.png"), source_tree::withBadPngCrc(png));
    source_tree::writeWithTime(src + QStringLiteral("/h/crc.png"), source_tree::withBadPngCrc(png));
    source_tree::writeWithTime(src + QStringLiteral("/i/cabeca.jpg"), "not a JPEG at all");

    const QString oneByOne = work.file(QStringLiteral("one by one"));
    // With a limit of 1 no item shares its group with another, so this run is the reference. The
    // second run reads the same folder, so the comparison needs the source files to be still there
    // after this one.
    const backup::RunCounters single = organise(src, oneByOne, 1);
    const QString grouped = work.file(QStringLiteral("grouped"));
    const backup::RunCounters together = organise(src, grouped, backup::PlacementBatch::MAX_ITEMS);

    const library_state::LibraryState expected = library_state::stateOf(oneByOne);
    EXPECT_TRUE(library_state::sameLibrary(expected, library_state::stateOf(grouped)));
    EXPECT_EQ(together.importados_ok, single.importados_ok);
    EXPECT_EQ(together.enviados_duplicados, single.enviados_duplicados);
    EXPECT_EQ(together.danificados, single.danificados);
    // The decisions that depend on earlier items of the group.
    EXPECT_EQ(single.importados_ok, 3);
    // Three new contents (/a, /b, /e), three repeats (/c, /d, /f) and three damaged files (/g, /h,
    // /i) account for the nine source files.
    EXPECT_EQ(single.enviados_duplicados, 3);
    EXPECT_EQ(single.danificados, 3);
    const QStringList media = expected.media.keys();
    // Each of these names can arise only if an earlier item is seen: "__c2" when another content
    // already holds the plain name, and "(1)" when the first crc.png is already in place.
    for (const QString &place : {QStringLiteral("Outras Fotos-Vídeos/2021/Março/IMG_20210301_090000__c2.jpg"),
                                 QStringLiteral("Danificados/2022/Maio/crc (1).png")}) {
        EXPECT_TRUE(media.contains(place))
            << place.toStdString() << " not in " << media.join(u' ').toStdString();
    }
    EXPECT_EQ(media.filter(QStringLiteral("__dup_")).size(), 3) << media.join(u' ').toStdString();
    // The filter looks for the text anywhere in the path. "__c2.jpg" does not match, because a "c"
    // stands between the underscore and the 2, so the conflicting photo is not counted here.
    EXPECT_EQ(media.filter(QStringLiteral("_2.jpg")).size(), 1) << media.join(u' ').toStdString();
    EXPECT_TRUE(library_state::noLeftovers(grouped));
}

// A refused write that makes SQLite drop the group's transaction takes the records of
// the items before it along: none of those items may reach the library, and the next
// run takes them in as if nothing had happened.
TEST(PlacementGroups, AGroupWhoseRecordsSQLiteDroppedMovesNothing) {
    TempDir work;
    const QString src = work.file(QStringLiteral("src"));
    const QByteArray head = source_tree::jpegHead(work.file(QStringLiteral("scratch")));
    QRandomGenerator rng(7);
    const QByteArray png = source_tree::makeImage(work.file(QStringLiteral("p.png")), 16, 16,
                                                  QStringLiteral("red"), QStringLiteral("blue"));
    source_tree::writeWithTime(src + QStringLiteral("/a/IMG_20210301_090000.jpg"),
                               source_tree::generatedPhoto(head, rng, 3000));
    source_tree::writeWithTime(src + QStringLiteral("/b/crc.png"), source_tree::withBadPngCrc(png));
    source_tree::writeWithTime(src + QStringLiteral("/c/IMG_20210302_090000.jpg"),
                               source_tree::generatedPhoto(head, rng, 3000));

    const QString dest = work.file(QStringLiteral("dest"));
    // The index is opened once and closed again at the end of its block, so that the database and
    // its table "damaged" exist. SQLite refuses to create a trigger on a table that is not there.
    backup_io::_ensure_dir(dest);
    { backup_index::TrvIndex made(backup_io::_dest_index_dir(dest)); }
    const QString db = index_rows::dbPathOf(dest);
    // Each call opens a connection of its own that ends with the statement, so the test holds none
    // while a run is working on the database.
    const auto exec = [&db](const QString &sql) { sqlite_db::Connection(db, 1000).exec(sql); };
    // RAISE(ROLLBACK) ends the whole open transaction, where ABORT would undo just the failing
    // statement. The trigger is stored in the database, so it also fires for the connections of
    // the run.
    exec(QStringLiteral("CREATE TRIGGER refuse BEFORE INSERT ON damaged BEGIN SELECT RAISE(ROLLBACK, 'x'); END;"));
    const backup::RunCounters refused = organise(src, dest, backup::PlacementBatch::MAX_ITEMS);

    QStringList notCopied;
    // The order in which the refused items are reported is not under test, so the identifiers are
    // sorted before they are compared.
    for (const backup::NotCopied &item : refused.nao_copiados) {
        notCopied << item.source_id;
    }
    notCopied.sort();
    EXPECT_EQ(notCopied, (QStringList{backup_io::_canon_path(src + QStringLiteral("/a/IMG_20210301_090000.jpg")),
                                      backup_io::_canon_path(src + QStringLiteral("/b/crc.png"))}));
    // /a was decided before the refused /b and loses its record with it. /c comes after them and
    // still goes in, which gives one import and no damaged item.
    EXPECT_EQ(refused.importados_ok, 1);
    EXPECT_EQ(refused.danificados, 0);
    EXPECT_EQ(library_state::stateOf(dest).media.keys().join(u' ').toStdString(),
              "Outras Fotos-Vídeos/2021/Março/IMG_20210302_090000.jpg");

    // The same destination now takes the two items left out, while /c is already there. The result
    // has to equal a library filled in one go, so /c must not turn up a second time as a
    // duplicate.
    exec(QStringLiteral("DROP TRIGGER refuse;"));
    organise(src, dest, backup::PlacementBatch::MAX_ITEMS);
    const QString uninterrupted = work.file(QStringLiteral("uninterrupted"));
    organise(src, uninterrupted, backup::PlacementBatch::MAX_ITEMS);
    EXPECT_TRUE(library_state::sameLibrary(library_state::stateOf(uninterrupted), library_state::stateOf(dest)));
    EXPECT_TRUE(library_state::noLeftovers(dest));
}

}  // namespace
