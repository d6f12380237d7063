/*
 * Exercises TrvIndex, which keeps records of contents, sources, archives, damaged items and
 * pending notes in SQLite, and _reset_index_if_layout_changed, which sets an index aside when it
 * holds paths of an older layout and lacks the mark. Results are mostly checked from outside
 * TrvIndex, through a second connection or a folder listing. Failures are provoked with triggers,
 * tables of other shapes, locks held by another connection, and names that are already taken. The
 * reset tests first fill an index, let it go out of scope, and clear the mark that its constructor
 * set; without that last step the reset would leave the folder alone.
 */
#include <gtest/gtest.h>

#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QRegularExpression>
#include <chrono>
#include <thread>
#include <vector>

#include "backup_index.h"
#include "host_process.h"
#include "sqlite_db.h"
#include "test_support.h"

using backup_index::TrvIndex;
using test_support::TempDir;

namespace {

// For calls that are expected to fail on a lock: the lock outlasts this wait, so the test learns
// of the failure quickly.
constexpr int SHORT_TIMEOUT_MS = 200;

std::string s(const QString &q) {
    return q.toStdString();
}

// Runs SQL through the sqlite3 command-line tool, as another program would.
void sqliteCli(const QString &db, const QString &sql) {
    // A process of its own, so the SQL passes through neither TrvIndex nor sqlite_db and can plant
    // triggers or tables that the index did not make.
    test_support::HostProcess p(QStringLiteral("sqlite3"), {db, sql});
    ASSERT_TRUE(p.waitForFinished(30000));
    ASSERT_EQ(p.exitCode(), 0) << p.output().toStdString();
}

// Reads the first column only, as text, so a count comes back as "0" and a test that needs several
// columns joins them in SQL. Rows keep the order of the query; no rows give an empty list.
QStringList column(sqlite_db::Connection &conn, const QString &sql) {
    QStringList values;
    auto stmt = conn.prepare(sql);
    // Stepping to the end also ends the read transaction of a lone SELECT. A connection kept open
    // across several calls therefore sees what was committed in between.
    while (stmt.step()) {
        values << stmt.columnText(0);
    }
    return values;
}

// "name type notnull dflt pk" for every column of a table, in order.
QStringList tableShape(sqlite_db::Connection &conn, const QString &table) {
    QStringList shape;
    auto stmt = conn.prepare(QStringLiteral("PRAGMA table_info(%1);").arg(table));
    while (stmt.step()) {
        shape << QStringLiteral("%1 %2 %3 %4 %5")
                     .arg(stmt.columnText(1), stmt.columnText(2), stmt.columnText(3), stmt.columnText(4),
                          stmt.columnText(5));
    }
    return shape;
}

// A second connection to the index file, as another process would hold one.
sqlite_db::Connection otherConnection(const QString &db_path) {
    return sqlite_db::Connection(db_path, 0);
}

}  // namespace

// ---- Opening and schema ------------------------------------------------------------------

TEST(TrvIndexOpen, CreatesFolderDatabaseTablesAndIndexesInWalMode) {
    TempDir tmp;
    // Neither dest nor the index folder exists yet, so the constructor has to make both levels.
    const QString dir = tmp.file(QStringLiteral("dest/.trv-index"));
    {
        TrvIndex index(dir);
        EXPECT_EQ(index.index_dir(), dir);
        EXPECT_EQ(index.db_path(), test_support::hostJoin(dir, QStringLiteral("index.sqlite3")));
        EXPECT_TRUE(QFileInfo(index.db_path()).isFile());
        index.close();
    }
    auto conn = otherConnection(dir + QStringLiteral("/index.sqlite3"));
    EXPECT_EQ(column(conn, QStringLiteral("PRAGMA journal_mode;")), QStringList{QStringLiteral("wal")});
    EXPECT_EQ(
        column(conn, QStringLiteral("SELECT name FROM sqlite_master WHERE type='table' ORDER BY name;")),
        (QStringList{u"damaged"_qs, u"files"_qs, u"pending"_qs, u"source_stamps"_qs, u"sources"_qs,
                     u"zips"_qs}));
    // SQLite makes its own index for each TEXT primary key and stores NULL as its SQL; the
    // condition leaves those out and keeps the four declared ones.
    EXPECT_EQ(column(conn, QStringLiteral("SELECT name || ':' || tbl_name FROM sqlite_master "
                                          "WHERE type='index' AND sql IS NOT NULL ORDER BY name;")),
              (QStringList{u"idx_damaged_reason:damaged"_qs, u"idx_files_last_seen:files"_qs,
                           u"idx_sources_hash:sources"_qs, u"idx_zips_first_seen:zips"_qs}));
    EXPECT_EQ(tableShape(conn, QStringLiteral("files")),
              (QStringList{u"hash TEXT 0  1"_qs, u"size INTEGER 1  0"_qs, u"rel_path TEXT 1  0"_qs,
                           u"source TEXT 1  0"_qs, u"first_seen INTEGER 1  0"_qs,
                           u"last_seen INTEGER 1  0"_qs, u"seen_count INTEGER 1 1 0"_qs}));
    EXPECT_EQ(tableShape(conn, QStringLiteral("sources")),
              (QStringList{u"source_id TEXT 0  1"_qs, u"hash TEXT 1  0"_qs, u"first_seen INTEGER 1  0"_qs}));
    EXPECT_EQ(tableShape(conn, QStringLiteral("damaged")),
              (QStringList{u"source_id TEXT 0  1"_qs, u"reason TEXT 1  0"_qs, u"rel_path TEXT 1  0"_qs,
                           u"size INTEGER 1  0"_qs, u"first_seen INTEGER 1  0"_qs}));
    EXPECT_EQ(
        tableShape(conn, QStringLiteral("zips")),
        (QStringList{u"zip_sig TEXT 0  1"_qs, u"zip_path TEXT 1  0"_qs, u"first_seen INTEGER 1  0"_qs}));
    // SQLite lets a primary key that is not an INTEGER one hold NULL unless NOT NULL is declared.
    // Here and in source_stamps the key declares it (1), while the four tables above do not (0).
    EXPECT_EQ(tableShape(conn, QStringLiteral("pending")),
              (QStringList{u"source_id TEXT 1  1"_qs, u"hash TEXT 1  0"_qs, u"size INTEGER 1  0"_qs,
                           u"rel_path TEXT 1  0"_qs, u"source TEXT 1  0"_qs, u"reason TEXT 1  0"_qs,
                           u"first_seen INTEGER 1  0"_qs, u"staged_dir TEXT 1  0"_qs}));
    EXPECT_EQ(tableShape(conn, QStringLiteral("source_stamps")),
              (QStringList{u"source_id TEXT 1  1"_qs, u"size INTEGER 1  0"_qs, u"mtime INTEGER 1  0"_qs,
                           u"crc32 INTEGER 1  0"_qs}));
    for (const char *table : {"files", "sources", "damaged", "zips", "pending", "source_stamps"}) {
        EXPECT_EQ(column(conn, QStringLiteral("SELECT count(*) FROM %1;").arg(QLatin1String(table))),
                  QStringList{QStringLiteral("0")})
            << table;
    }
}

TEST(TrvIndexOpen, ReopeningKeepsEveryRowAndEachWriteIsVisibleAtOnce) {
    TempDir tmp;
    const QString dir = tmp.file(QStringLiteral(".trv-index"));
    {
        TrvIndex index(dir);
        // Opened before the first write and kept throughout, so each count below shows a commit
        // made while both connections were open.
        auto peer = otherConnection(index.db_path());
        index.upsert_seen(u"h1"_qs, 10, u"Google Fotos\\a.jpg"_qs, u"TAKEOUT_ZIP"_qs, 100);
        // Committed before the call returned: another connection already sees it.
        EXPECT_EQ(column(peer, QStringLiteral("SELECT rel_path FROM files;")),
                  QStringList{u"Google Fotos\\a.jpg"_qs});
        index.add_source(u"/src/a.zip::a.jpg"_qs, u"h1"_qs, 100);
        index.add_damaged(u"/src/b.jpg"_qs, u"head"_qs, u"Danificados\\b.jpg"_qs, 5, 101);
        index.add_zip(u"sig"_qs, u"/src/a.zip"_qs, 102);
        EXPECT_EQ(column(peer, QStringLiteral("SELECT count(*) FROM sources;")), QStringList{u"1"_qs});
        EXPECT_EQ(column(peer, QStringLiteral("SELECT count(*) FROM damaged;")), QStringList{u"1"_qs});
        EXPECT_EQ(column(peer, QStringLiteral("SELECT count(*) FROM zips;")), QStringList{u"1"_qs});
        // The object is dropped without close(): nothing may depend on it.
    }
    // Opening runs over tables that already exist, and must neither fail on them nor empty them.
    TrvIndex again(dir);
    EXPECT_EQ(again.get(u"h1"_qs), std::make_pair(u"Google Fotos\\a.jpg"_qs, qint64(10)));
    EXPECT_TRUE(again.has_source(u"/src/a.zip::a.jpg"_qs));
    EXPECT_TRUE(again.has_zip(u"sig"_qs));
    again.close();
    again.close();  // a second close does no harm
}

TEST(TrvIndexOpen, FileThatIsNoDatabaseFailsTheConstructor) {
    TempDir tmp;
    const QString dir = tmp.file(QStringLiteral(".trv-index"));
    // The bytes lack the header that begins an SQLite database, so SQLite refuses the file. The
    // constructor must pass that on, not replace the file with a new database.
    test_support::writeFile(dir + QStringLiteral("/index.sqlite3"), QByteArray(4096, 'x'));
    // The braces matter: as a statement of its own, TrvIndex(dir) would declare a new variable
    // named dir instead of building an index from the path.
    EXPECT_THROW(TrvIndex{dir}, trv::DatabaseError);
    EXPECT_EQ(test_support::readFile(dir + QStringLiteral("/index.sqlite3")), QByteArray(4096, 'x'));
}

TEST(TrvIndexOpen, FolderInTheWayFailsTheConstructor) {
    TempDir tmp;
    const QString dir = tmp.file(QStringLiteral(".trv-index"));
    // With a plain file at the folder's path, neither the folder nor a database inside it can be
    // made. The test asks for trv::Error here, not trv::DatabaseError.
    test_support::writeFile(dir, "a file where the folder should be");
    EXPECT_THROW(TrvIndex{dir}, trv::Error);
}

// ---- Records ---------------------------------------------------------------------------

TEST(TrvIndexRecords, FirstRecordWinsForContentsSourcesAndArchivesWhileDamagedRowsAreReplaced) {
    TempDir tmp;
    TrvIndex index(tmp.file(QStringLiteral(".trv-index")));
    auto peer = otherConnection(index.db_path());

    index.upsert_seen(u"h"_qs, 10, u"a\\x.jpg"_qs, u"OUTRAS_FS"_qs, 100);
    EXPECT_EQ(column(peer,
                     u"SELECT size||' '||rel_path||' '||source||' '||first_seen||' '||last_seen||' '||"
                     "seen_count FROM files;"_qs),
              QStringList{u"10 a\\x.jpg OUTRAS_FS 100 100 1"_qs});
    // Same hash, everything else different: size, place, source and first_seen keep the values of
    // the first call, while last_seen moves to 200 and seen_count to 2.
    index.upsert_seen(u"h"_qs, 99, u"b\\y.jpg"_qs, u"ZIP_GENERIC"_qs, 200);
    EXPECT_EQ(column(peer,
                     u"SELECT size||' '||rel_path||' '||source||' '||first_seen||' '||last_seen||' '||"
                     "seen_count FROM files;"_qs),
              QStringList{u"10 a\\x.jpg OUTRAS_FS 100 200 2"_qs});
    EXPECT_EQ(index.get(u"h"_qs), std::make_pair(u"a\\x.jpg"_qs, qint64(10)));

    index.add_source(u"s"_qs, u"h1"_qs, 100);
    index.add_source(u"s"_qs, u"h2"_qs, 200);
    EXPECT_EQ(column(peer, u"SELECT hash||' '||first_seen FROM sources;"_qs), QStringList{u"h1 100"_qs});

    index.add_damaged(u"d"_qs, u"head"_qs, u"Danificados\\1.jpg"_qs, 1, 100);
    // Here the later call wins in every column, first_seen included: the row goes from 100 to 200
    // and not merely to a new reason.
    index.add_damaged(u"d"_qs, u"structure"_qs, u"Danificados\\2.jpg"_qs, 2, 200);
    EXPECT_EQ(column(peer, u"SELECT reason||' '||rel_path||' '||size||' '||first_seen FROM damaged;"_qs),
              QStringList{u"structure Danificados\\2.jpg 2 200"_qs});

    index.add_zip(u"z"_qs, u"/one/takeout.zip"_qs, 100);
    index.add_zip(u"z"_qs, u"/two/takeout.zip"_qs, 200);
    EXPECT_EQ(column(peer, u"SELECT zip_path||' '||first_seen FROM zips;"_qs),
              QStringList{u"/one/takeout.zip 100"_qs});
}

// ---- Pending items ----------------------------------------------------------------------

TEST(TrvIndexPending, AnItemsRecordsReplaceItsNoteAllOrNothing) {
    TempDir tmp;
    TrvIndex index(tmp.file(QStringLiteral(".trv-index")));
    auto peer = otherConnection(index.db_path());
    // The fields follow the columns of the pending table: source_id, hash, size, rel_path, source,
    // reason, first_seen, staged_dir. The null reason of photo has to come back from a NOT NULL
    // column and still compare equal, which works because QString treats null and empty text as
    // equal.
    const backup_index::ItemRecords photo{u"/src/a.jpg"_qs, u"h1"_qs,  10,  u"Outras\\a.jpg"_qs,
                                          u"OUTRAS_FS"_qs,  QString(), 100, u"Outras"_qs};
    backup_index::ItemRecords damaged{
        u"/src/b.png"_qs,           u"dh"_qs, 5,           u"Danificados\\b.png"_qs, u"DAMAGED"_qs,
        u"pillow_verify_failed"_qs, 101,      u"Outras"_qs};
    index.add_pending(photo);
    index.add_pending(damaged);
    damaged.size = 6;
    index.add_pending(damaged);  // a later note of the same source replaces the first
    // One note per source: damaged was noted twice but appears once, with size 6.
    EXPECT_EQ(index.pending(), (std::vector<backup_index::ItemRecords>{photo, damaged}));

    // A refused source record: the import's failure is thrown and nothing of it is made;
    // the damaged source keeps its other records and loses its note.
    sqliteCli(index.db_path(),
              u"CREATE TRIGGER refuse BEFORE INSERT ON sources "
              "BEGIN SELECT RAISE(ABORT, 'refused'); END;"_qs);
    // RAISE(ABORT) undoes only the failing statement and leaves its transaction open. That h1 is
    // absent from files afterwards shows that record_item takes back the rest of the import
    // itself.
    EXPECT_THROW(index.record_item(photo), trv::DatabaseError);
    EXPECT_FALSE(index.get(u"h1"_qs));
    // A damaged item does not throw: false reports that its source record is missing, while its
    // damaged row, with the later size 6, is kept.
    EXPECT_FALSE(index.record_item(damaged));
    EXPECT_EQ(column(peer, u"SELECT reason||' '||rel_path||' '||size FROM damaged;"_qs),
              QStringList{u"pillow_verify_failed Danificados\\b.png 6"_qs});
    // Only the failed import keeps its note, which is what allows the second attempt below.
    EXPECT_EQ(index.pending(), (std::vector<backup_index::ItemRecords>{photo}));

    sqliteCli(index.db_path(), u"DROP TRIGGER refuse;"_qs);
    // The same records go through once the trigger is gone, and this time the note is removed
    // along with the success.
    EXPECT_TRUE(index.record_item(photo));
    EXPECT_EQ(index.get(u"h1"_qs), std::make_pair(u"Outras\\a.jpg"_qs, qint64(10)));
    EXPECT_TRUE(index.has_source(u"/src/a.jpg"_qs));
    EXPECT_TRUE(index.pending().empty());

    index.add_pending(photo);
    index.drop_pending(photo.source_id);
    EXPECT_TRUE(index.pending().empty());
}

// A refusal that makes SQLite drop the whole transaction, on each of the three tables in
// turn: the other two records of the damaged source are still made.
TEST(TrvIndexPending, EachDamagedRecordStandsByItself) {
    // The refused table is the one that counts 0. With "damaged" refused, for example, the rows
    // are 1, 0, 1.
    const struct {
        const char *table;
        QStringList expected;  // files, damaged, sources rows
    } cases[] = {
        {"files", {u"0"_qs, u"1"_qs, u"1"_qs}},
        {"damaged", {u"1"_qs, u"0"_qs, u"1"_qs}},
        {"sources", {u"1"_qs, u"1"_qs, u"0"_qs}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.table);
        TempDir tmp;
        TrvIndex index(tmp.file(QStringLiteral(".trv-index")));
        const backup_index::ItemRecords damaged{
            u"/src/b.png"_qs,           u"dh"_qs, 5,          u"Danificados\\b.png"_qs, u"DAMAGED"_qs,
            u"pillow_verify_failed"_qs, 101,      u"Outras"_qs};
        index.add_pending(damaged);
        // RAISE(ROLLBACK) throws away the transaction with everything already written in it, not
        // just the refused row. Had the three records shared one transaction without being made
        // again, an earlier one would vanish with the refused one. The trigger comes after
        // add_pending, so the note is already stored.
        sqliteCli(index.db_path(), QStringLiteral("CREATE TRIGGER refuse BEFORE INSERT ON %1 "
                                                  "BEGIN SELECT RAISE(ROLLBACK, 'refused'); END;")
                                       .arg(QLatin1String(c.table)));
        // The result speaks for the source record alone: true when files or damaged is refused,
        // false only when sources is.
        EXPECT_EQ(index.record_item(damaged), c.expected[2] == u"1");
        auto peer = otherConnection(index.db_path());
        QStringList counts;
        for (const char *table : {"files", "damaged", "sources"}) {
            counts << column(peer, QStringLiteral("SELECT count(*) FROM %1;").arg(QLatin1String(table)));
        }
        EXPECT_EQ(counts, c.expected);
        // The note goes in all three cases, even though one record is missing each time.
        EXPECT_TRUE(index.pending().empty());
    }
}

TEST(TrvIndexRecords, MissingKeysAndValuesThatLookLikeSql) {
    TempDir tmp;
    TrvIndex index(tmp.file(QStringLiteral(".trv-index")));
    EXPECT_EQ(index.get(u"nope"_qs), std::nullopt);
    EXPECT_FALSE(index.has_source(u"nope"_qs));
    EXPECT_FALSE(index.has_zip(u"nope"_qs));

    // Values are bound, never spliced: quotes and SQL text are data like any other.
    const QString odd = u"C:\\Fotos\\it's'); DROP TABLE files;-- ção 🙂"_qs;
    index.upsert_seen(odd, 7, odd, u"OUTRAS_FS"_qs, 1);
    index.add_source(odd, odd, 1);
    index.add_zip(odd, odd, 1);
    EXPECT_EQ(index.get(odd), std::make_pair(odd, qint64(7)));
    EXPECT_TRUE(index.has_source(odd));
    EXPECT_TRUE(index.has_zip(odd));
    // This is the text up to the quote. Finding it would mean that the stored value had been cut
    // there.
    EXPECT_FALSE(index.has_source(u"C:\\Fotos\\it"_qs));
}

// ---- Failures ----------------------------------------------------------------------------

// Tables of the right names made by another program with other columns: the index
// opens (existing tables are used unchanged) and then every statement fails.
TEST(TrvIndexFailures, UnusableTablesGuardOnlyHasZipAddZipAndClose) {
    TempDir tmp;
    const QString dir = tmp.file(QStringLiteral(".trv-index"));
    QDir().mkpath(dir);
    // Each table has just the column that the matching index covers, such as last_seen for
    // idx_files_last_seen. Creating the indexes therefore succeeds, and the failures come later,
    // from the statements that need other columns.
    sqliteCli(dir + QStringLiteral("/index.sqlite3"),
              QStringLiteral("CREATE TABLE files(last_seen INTEGER); CREATE TABLE sources(hash TEXT);"
                             "CREATE TABLE damaged(reason TEXT); CREATE TABLE zips(first_seen INTEGER);"));
    TrvIndex index(dir, SHORT_TIMEOUT_MS);
    // The two archive calls hide a database error: has_zip answers false, as for an unknown
    // archive, and add_zip records nothing. The other calls below throw, so a caller cannot take a
    // failed lookup for a missing row.
    EXPECT_FALSE(index.has_zip(u"sig"_qs));
    EXPECT_NO_THROW(index.add_zip(u"sig"_qs, u"/a.zip"_qs, 1));
    EXPECT_THROW(index.get(u"h"_qs), trv::DatabaseError);
    EXPECT_THROW(index.has_source(u"s"_qs), trv::DatabaseError);
    EXPECT_THROW(index.upsert_seen(u"h"_qs, 1, u"r"_qs, u"OUTRAS_FS"_qs, 1), trv::DatabaseError);
    EXPECT_THROW(index.add_source(u"s"_qs, u"h"_qs, 1), trv::DatabaseError);
    EXPECT_THROW(index.add_damaged(u"s"_qs, u"r"_qs, u"p"_qs, 1, 1), trv::DatabaseError);
    EXPECT_NO_THROW(index.close());
}

TEST(TrvIndexFailures, WriteLockHeldElsewhereBeyondTheTimeOut) {
    TempDir tmp;
    TrvIndex index(tmp.file(QStringLiteral(".trv-index")), SHORT_TIMEOUT_MS);
    // Committed before the lock is taken, so it is the row that readers must go on seeing.
    index.add_source(u"old"_qs, u"h"_qs, 1);
    auto holder = otherConnection(index.db_path());
    // IMMEDIATE takes the write lock at once instead of at the first write. SQLite allows one
    // writer at a time, so every write below waits out the time-out and fails.
    holder.exec(QStringLiteral("BEGIN IMMEDIATE;"));
    holder.exec(QStringLiteral("INSERT INTO sources VALUES('held', 'h', 1);"));

    EXPECT_NO_THROW(index.add_zip(u"sig"_qs, u"/a.zip"_qs, 1));
    EXPECT_THROW(index.upsert_seen(u"h"_qs, 1, u"r"_qs, u"OUTRAS_FS"_qs, 1), trv::DatabaseError);
    EXPECT_THROW(index.add_source(u"s"_qs, u"h"_qs, 1), trv::DatabaseError);
    EXPECT_THROW(index.add_damaged(u"s"_qs, u"r"_qs, u"p"_qs, 1, 1), trv::DatabaseError);
    // In write-ahead-log mode a writer does not block readers: the committed state.
    EXPECT_TRUE(index.has_source(u"old"_qs));
    // The row exists, but only inside the holder's open transaction.
    EXPECT_FALSE(index.has_source(u"held"_qs));

    holder.exec(QStringLiteral("COMMIT;"));
    // Visible straight after the commit: the failed writes have left the index usable and not tied
    // to an old view of the data.
    EXPECT_TRUE(index.has_source(u"held"_qs));
    EXPECT_FALSE(index.has_zip(u"sig"_qs));  // the failed record was dropped
}

TEST(TrvIndexFailures, LockReleasedWithinTheTimeOutIsWaitedFor) {
    TempDir tmp;
    TrvIndex index(tmp.file(QStringLiteral(".trv-index")), 10 * 1000);
    std::thread holderThread;
    {
        // The thread's copy of the pointer keeps the connection alive after this block drops the
        // local one. The lock is taken here, before the thread starts, so that add_source meets
        // it; the thread only waits and commits.
        auto holder = std::make_shared<sqlite_db::Connection>(otherConnection(index.db_path()));
        holder->exec(QStringLiteral("BEGIN IMMEDIATE;"));
        holderThread = std::thread([holder] {
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            holder->exec(QStringLiteral("COMMIT;"));
        });
    }
    // 300 ms of lock against a 10 s time-out: the call should wait and then succeed. EXPECT,
    // unlike ASSERT, goes on after a failure and so reaches join(); destroying a thread that was
    // not joined would end the program.
    EXPECT_NO_THROW(index.add_source(u"s"_qs, u"h"_qs, 1));
    holderThread.join();
    EXPECT_TRUE(index.has_source(u"s"_qs));
}

TEST(TrvIndexFailures, ExclusiveLockHeldElsewhereFailsTheConstructor) {
    TempDir tmp;
    const QString dir = tmp.file(QStringLiteral(".trv-index"));
    QDir().mkpath(dir);
    const QString db = dir + QStringLiteral("/index.sqlite3");
    // The journal mode matters: with a rollback journal an EXCLUSIVE transaction shuts out readers
    // as well, whereas in write-ahead-log mode they could go on. A database made by TrvIndex would
    // not give this lock.
    sqliteCli(db, QStringLiteral("CREATE TABLE t(x);"));  // rollback journal, as made elsewhere
    auto holder = otherConnection(db);
    holder.exec(QStringLiteral("BEGIN EXCLUSIVE;"));
    EXPECT_THROW(TrvIndex(dir, SHORT_TIMEOUT_MS), trv::DatabaseError);
}

TEST(TrvIndexFailures, ClosedOrForeignThreadIndexRefusesWork) {
    TempDir tmp;
    TrvIndex index(tmp.file(QStringLiteral(".trv-index")));
    index.add_zip(u"sig"_qs, u"/a.zip"_qs, 1);

    // Both flags start at the value that fails the checks, so a thread that did nothing could not
    // pass.
    bool foreignHasZip = true;
    bool foreignGetThrew = false;
    std::thread([&] {
        foreignHasZip = index.has_zip(u"sig"_qs);
        // Caught inside the thread, because an exception that leaves a thread's function ends the
        // program.
        try {
            index.get(u"h"_qs);
        } catch (const trv::DatabaseError &) {
            foreignGetThrew = true;
        }
    }).join();
    EXPECT_FALSE(foreignHasZip);
    EXPECT_TRUE(foreignGetThrew);
    // The refusal concerns the calling thread only; the thread that made the index can go on using
    // it.
    EXPECT_TRUE(index.has_zip(u"sig"_qs));

    index.close();
    // A closed index splits the same way as a failing one: the archive calls answer false or do
    // nothing, the others throw.
    EXPECT_FALSE(index.has_zip(u"sig"_qs));
    EXPECT_NO_THROW(index.add_zip(u"sig2"_qs, u"/b.zip"_qs, 1));
    EXPECT_THROW(index.get(u"h"_qs), trv::DatabaseError);
    EXPECT_THROW(index.add_source(u"s"_qs, u"h"_qs, 1), trv::DatabaseError);
}

// ---- Reset of an index of the older layout ---------------------------------------------

namespace {

// An index made before indexes carried their mark.
void unmark(const QString &index_dir) {
    // The mark is SQLite's application_id, a number in the database header that is 0 unless set.
    // The connection is a temporary and ends with this statement, so it is gone before the folder
    // is moved.
    sqlite_db::Connection(index_dir + QStringLiteral("/index.sqlite3"), 0)
        .exec(QStringLiteral("PRAGMA application_id=0;"));
}

// Whether makeIndexWith leaves in place the mark that the TrvIndex constructor sets, or clears it.
enum class Mark { Unmarked, Marked };

// An index folder whose files table holds the given stored places.
QString makeIndexWith(const TempDir &tmp, const QStringList &relPaths, Mark mark = Mark::Unmarked) {
    const QString dir = tmp.file(QStringLiteral("dest/.trv-index"));
    {
        // The scope ends the index before the mark is cleared and before the caller's reset tries
        // to move the folder.
        TrvIndex index(dir);
        int n = 0;
        for (const QString &rel : relPaths) {
            // The hashes h1, h2 and so on must differ: a repeated hash would keep the first path
            // and lose the later one.
            index.upsert_seen(QStringLiteral("h%1").arg(++n), 1, rel, u"TAKEOUT_ZIP"_qs, 1);
        }
    }
    if (mark == Mark::Unmarked) {
        unmark(dir);
    }
    return dir;
}

// Every name in `folder`, sorted, for before/after comparisons.
QStringList listing(const QString &folder) {
    // Hidden is needed because .trv-index begins with a dot, and System so that dangling links are
    // listed too. A missing folder gives an empty list, so an empty result alone does not prove
    // that the folder exists.
    QStringList names =
        QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
    names.sort();
    return names;
}

// The local-time stamps that a reset started now may use.
QStringList stampsNearNow() {
    // Covers the current second and the next two, since the clock may tick between this call and
    // the moment the reset forms its own stamp.
    QStringList stamps;
    const QDateTime now = QDateTime::currentDateTime();
    for (int s = 0; s < 3; ++s) {
        stamps << now.addSecs(s).toString(QStringLiteral("yyyyMMdd_HHmmss"));
    }
    return stamps;
}

}  // namespace

TEST(ResetIndex, RelPathsOfTheOlderLayoutSetTheFolderAside) {
    struct Case {
        QString relPath;
        bool older;
    };
    // A path counts as older when it begins with "Google Fotos", a separator, "Outras fotos" and
    // the same separator again, in any letter case. Slash and backslash both serve, but not mixed.
    // The closing separator keeps out "Outras fotos 2", nothing needs to follow it, and a match
    // further inside the path does not count.
    const std::vector<Case> cases = {
        {u"Google Fotos\\Outras fotos\\IMG_1.jpg"_qs, true},
        {u"GOOGLE FOTOS/OUTRAS FOTOS/IMG_1.jpg"_qs, true},
        {u"google fotos/outras fotos/"_qs, true},
        {u"Google Fotos/Outras fotos/2019/x.jpg"_qs, true},
        {u"Google Fotos/Outras fotos 2/x.jpg"_qs, false},
        {u"Google Fotos/Outras fotos\\x.jpg"_qs, false},
        {u"Google Fotos\\Outras fotos/x.jpg"_qs, false},
        {u"Outras Fotos-Vídeos\\2019\\x.jpg"_qs, false},
        {u"x/Google Fotos/Outras fotos/a.jpg"_qs, false},
        {u"Google Fotos_Outras fotos_a.jpg"_qs, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(s(c.relPath));
        TempDir tmp;
        // The first path belongs to the newer layout, so the true cases show that one older path
        // among others is enough.
        const QString dir = makeIndexWith(tmp, {u"Outras Fotos-Vídeos\\a.jpg"_qs, c.relPath});
        const QStringList before = listing(dir);
        EXPECT_EQ(backup_index::_reset_index_if_layout_changed(dir), c.older);
        const QStringList parent = listing(tmp.file(QStringLiteral("dest")));
        if (!c.older) {
            EXPECT_EQ(parent, QStringList{u".trv-index"_qs});
            // The names are the same as before, so reading the database has left no -wal or -shm
            // file behind.
            EXPECT_EQ(listing(dir), before);
            continue;
        }
        ASSERT_EQ(parent.size(), 2);
        EXPECT_EQ(parent.at(0), u".trv-index"_qs);
        EXPECT_TRUE(QRegularExpression(QStringLiteral("^\\.trv-index\\.bak_\\d{8}_\\d{6}$"))
                        .match(parent.at(1))
                        .hasMatch())
            << s(parent.at(1));
        // The parent listing above shows that the folder exists; here it is empty, so the old
        // database was moved and a new folder stands in its place.
        EXPECT_TRUE(listing(dir).isEmpty());
        EXPECT_TRUE(QFileInfo(tmp.file(u"dest/"_qs + parent.at(1) + u"/index.sqlite3"_qs)).isFile());
        // The set-aside database is whole: it still answers.
        auto conn = otherConnection(tmp.file(u"dest/"_qs + parent.at(1) + u"/index.sqlite3"_qs));
        EXPECT_EQ(column(conn, QStringLiteral("SELECT count(*) FROM files;")), QStringList{u"2"_qs});
    }
}

// An album named "Outras fotos" records the older layout's places too: only the mark
// tells the two apart.
TEST(ResetIndex, AnIndexInUseGetsTheMarkAndAMarkedIndexStays) {
    TempDir tmp;
    const QString dir = makeIndexWith(tmp, {u"Google Fotos/Outras fotos/2020/Maio/a.jpg"_qs}, Mark::Marked);
    const QString db = dir + QStringLiteral("/index.sqlite3");
    const QStringList before = listing(dir);
    EXPECT_FALSE(backup_index::_reset_index_if_layout_changed(dir));
    EXPECT_EQ(listing(tmp.file(QStringLiteral("dest"))), QStringList{u".trv-index"_qs});
    EXPECT_EQ(listing(dir), before);

    unmark(dir);
    { TrvIndex inUse(dir); }
    auto conn = otherConnection(db);
    EXPECT_EQ(column(conn, QStringLiteral("PRAGMA application_id;")),
              QStringList{QString::number(backup_index::INDEX_APPLICATION_ID)});
    conn.close();
    EXPECT_FALSE(backup_index::_reset_index_if_layout_changed(dir));
    EXPECT_EQ(listing(tmp.file(QStringLiteral("dest"))), QStringList{u".trv-index"_qs});
}

TEST(ResetIndex, NothingToReadChangesNothing) {
    {
        TempDir tmp;
        backup_index::_reset_index_if_layout_changed(tmp.file(QStringLiteral("dest/.trv-index")));
        // Not even the parent dest was created for a folder that is missing.
        EXPECT_TRUE(listing(tmp.path()).isEmpty());
        QDir().mkpath(tmp.file(QStringLiteral("dest/.trv-index")));
        backup_index::_reset_index_if_layout_changed(tmp.file(QStringLiteral("dest/.trv-index")));
        // SQLite by default creates a database file that it is asked to open; the check must not
        // leave one behind.
        EXPECT_TRUE(listing(tmp.file(QStringLiteral("dest/.trv-index"))).isEmpty());
        EXPECT_EQ(listing(tmp.file(QStringLiteral("dest"))), QStringList{u".trv-index"_qs});
    }
    // An empty file is a valid SQLite database without tables. The other one differs from the real
    // header in one digit; its length is given (16 bytes up to the zero, then 18) because the zero
    // byte would otherwise end the text.
    const std::vector<std::pair<const char *, QByteArray>> files = {
        {"empty file", QByteArray()},
        {"not a database", QByteArray("SQLite format 2\0 and then nonsense", 34) + QByteArray(4000, 'z')},
    };
    for (const auto &[label, content] : files) {
        SCOPED_TRACE(label);
        TempDir tmp;
        const QString db = tmp.file(QStringLiteral("dest/.trv-index/index.sqlite3"));
        test_support::writeFile(db, content);
        backup_index::_reset_index_if_layout_changed(tmp.file(QStringLiteral("dest/.trv-index")));
        EXPECT_EQ(listing(tmp.file(QStringLiteral("dest"))), QStringList{u".trv-index"_qs});
        EXPECT_EQ(listing(tmp.file(QStringLiteral("dest/.trv-index"))), QStringList{u"index.sqlite3"_qs});
        EXPECT_EQ(test_support::readFile(db), content);
    }
    {
        SCOPED_TRACE("no files table");
        TempDir tmp;
        QDir().mkpath(tmp.file(QStringLiteral("dest/.trv-index")));
        // The path would match, but it stands in a table that the check does not read.
        sqliteCli(tmp.file(QStringLiteral("dest/.trv-index/index.sqlite3")),
                  QStringLiteral("CREATE TABLE other(rel_path TEXT); INSERT INTO other "
                                 "VALUES('Google Fotos/Outras fotos/a.jpg');"));
        backup_index::_reset_index_if_layout_changed(tmp.file(QStringLiteral("dest/.trv-index")));
        EXPECT_EQ(listing(tmp.file(QStringLiteral("dest"))), QStringList{u".trv-index"_qs});
    }
}

TEST(ResetIndex, DatabaseLockedBeyondTheTimeOutChangesNothing) {
    TempDir tmp;
    const QString dir = tmp.file(QStringLiteral("dest/.trv-index"));
    QDir().mkpath(dir);
    const QString db = dir + QStringLiteral("/index.sqlite3");
    // Made with the command-line tool and so with a rollback journal, where an EXCLUSIVE lock
    // keeps readers out too. The path is of the older layout, so only the lock can prevent the
    // reset.
    sqliteCli(db, QStringLiteral("CREATE TABLE files(rel_path TEXT); "
                                 "INSERT INTO files VALUES('Google Fotos/Outras fotos/a.jpg');"));
    auto holder = otherConnection(db);
    holder.exec(QStringLiteral("BEGIN EXCLUSIVE;"));
    backup_index::_reset_index_if_layout_changed(dir, SHORT_TIMEOUT_MS);
    EXPECT_EQ(listing(tmp.file(QStringLiteral("dest"))), QStringList{u".trv-index"_qs});
    holder.exec(QStringLiteral("ROLLBACK;"));
    holder.close();
    backup_index::_reset_index_if_layout_changed(dir, SHORT_TIMEOUT_MS);  // now it reads it
    EXPECT_EQ(listing(tmp.file(QStringLiteral("dest"))).size(), 2);
}

TEST(ResetIndex, TakenSetAsideNameGetsTheEpochSeconds) {
    TempDir tmp;
    const QString dir = makeIndexWith(tmp, {u"Google Fotos/Outras fotos/a.jpg"_qs});
    // Occupies each plain stamped name that the reset could choose in the next seconds, which
    // forces the longer form with a second number.
    QStringList taken;
    for (const QString &stamp : stampsNearNow()) {
        taken << u".trv-index.bak_"_qs + stamp;
        test_support::writeFile(tmp.file(u"dest/"_qs + taken.last()), "in the way");
    }
    // The two readings enclose the call, so the number in the new name must lie between them, ends
    // included.
    const qint64 before = QDateTime::currentSecsSinceEpoch();
    backup_index::_reset_index_if_layout_changed(dir);
    const qint64 after = QDateTime::currentSecsSinceEpoch();

    // After the index folder and the three blockers are taken out, only the folder set aside by
    // this call may remain.
    QStringList fresh = listing(tmp.file(QStringLiteral("dest")));
    fresh.removeOne(u".trv-index"_qs);
    for (const QString &t : taken) {
        EXPECT_TRUE(fresh.removeOne(t)) << s(t);
    }
    ASSERT_EQ(fresh.size(), 1);
    const auto m =
        QRegularExpression(QStringLiteral("^\\.trv-index\\.bak_\\d{8}_\\d{6}_(\\d+)$")).match(fresh.at(0));
    ASSERT_TRUE(m.hasMatch()) << s(fresh.at(0));
    EXPECT_GE(m.captured(1).toLongLong(), before);
    EXPECT_LE(m.captured(1).toLongLong(), after);
    EXPECT_TRUE(QFileInfo(tmp.file(u"dest/"_qs + fresh.at(0) + u"/index.sqlite3"_qs)).isFile());
    EXPECT_TRUE(listing(dir).isEmpty());
}

// A folder name so long that no ".bak_" sibling fits the file system's name limit:
// the folder cannot be moved, so the database file alone is set aside inside it.
TEST(ResetIndex, FolderThatCannotBeMovedRenamesTheDatabaseAlone) {
    TempDir tmp;
    // ".bak_" and the 15-character stamp add 20 characters: 240 + 20 = 260, above the 255 that
    // common file systems allow, while 240 alone still fits.
    const QString longName = QString(240, u'i');
    const QString dir = tmp.file(u"dest/"_qs + longName);
    {
        TrvIndex index(dir);
        index.upsert_seen(u"h"_qs, 1, u"Google Fotos\\Outras fotos\\a.jpg"_qs, u"TAKEOUT_ZIP"_qs, 1);
    }
    unmark(dir);
    backup_index::_reset_index_if_layout_changed(dir);
    EXPECT_EQ(listing(tmp.file(QStringLiteral("dest"))), QStringList{longName});
    const QStringList inside = listing(dir);
    // One entry only: the renamed database, with no index.sqlite3 and no side file left for the
    // next index to pick up.
    ASSERT_EQ(inside.size(), 1) << s(inside.join(u' '));
    EXPECT_TRUE(QRegularExpression(QStringLiteral("^index\\.sqlite3\\.bak_\\d{8}_\\d{6}$"))
                    .match(inside.at(0))
                    .hasMatch());

    // The run's index then starts anew beside it.
    TrvIndex fresh(dir);
    EXPECT_EQ(fresh.get(u"h"_qs), std::nullopt);
}

TEST(ResetIndex, FolderThatCannotBeMovedAndTakenBackupNameChangesNothing) {
    TempDir tmp;
    const QString dir = tmp.file(u"dest/"_qs + QString(240, u'i'));
    {
        TrvIndex index(dir);
        index.upsert_seen(u"h"_qs, 1, u"Google Fotos\\Outras fotos\\a.jpg"_qs, u"TAKEOUT_ZIP"_qs, 1);
    }
    unmark(dir);
    // Blocks the stamped names inside the folder. The folder's own name is again too long for a
    // sibling, so both ways of setting the index aside are closed.
    for (const QString &stamp : stampsNearNow()) {
        test_support::writeFile(dir + u"/index.sqlite3.bak_"_qs + stamp, "taken");
    }
    const QStringList before = listing(dir);
    backup_index::_reset_index_if_layout_changed(dir);
    EXPECT_EQ(listing(dir), before);
    // Failing to set the index aside is not an error: the call returns, and the old index still
    // opens with its rows.
    TrvIndex old(dir);
    EXPECT_TRUE(old.get(u"h"_qs).has_value());
}
