#include "backup_index.h"

#include <QDateTime>
#include <QFile>
#include <QFileInfo>
#include <filesystem>
#include <system_error>

#include "backup_io.h"
#include "fs_paths.h"
#include "pathrules.h"

namespace backup_index {

namespace {

namespace fs = std::filesystem;

// One row per content. Damaged items get a row here too, under the hash derived from their source
// id.
const QString CREATE_FILES = QStringLiteral(
    "CREATE TABLE IF NOT EXISTS files ("
    "hash TEXT PRIMARY KEY, "
    "size INTEGER NOT NULL, "
    "rel_path TEXT NOT NULL, "
    "source TEXT NOT NULL, "
    "first_seen INTEGER NOT NULL, "
    "last_seen INTEGER NOT NULL, "
    "seen_count INTEGER NOT NULL DEFAULT 1);");
// The hash is deliberately not unique here: several sources may hold the same content, and each
// keeps its own row pointing to it.
const QString CREATE_SOURCES = QStringLiteral(
    "CREATE TABLE IF NOT EXISTS sources ("
    "source_id TEXT PRIMARY KEY, "
    "hash TEXT NOT NULL, "
    "first_seen INTEGER NOT NULL);");
const QString CREATE_DAMAGED = QStringLiteral(
    "CREATE TABLE IF NOT EXISTS damaged ("
    "source_id TEXT PRIMARY KEY, "
    "reason TEXT NOT NULL, "
    "rel_path TEXT NOT NULL, "
    "size INTEGER NOT NULL, "
    "first_seen INTEGER NOT NULL);");
// The signature alone is the key, so an archive found again under another path still counts as
// imported; zip_path is not consulted by has_zip.
const QString CREATE_ZIPS = QStringLiteral(
    "CREATE TABLE IF NOT EXISTS zips ("
    "zip_sig TEXT PRIMARY KEY, "
    "zip_path TEXT NOT NULL, "
    "first_seen INTEGER NOT NULL);");

// Holds every field of ItemRecords, so an interrupted item can be finished from its row alone. A
// new field there needs a column here and a place in add_pending and pending().
const QString CREATE_PENDING = QStringLiteral(
    "CREATE TABLE IF NOT EXISTS pending ("
    "source_id TEXT PRIMARY KEY, "
    "hash TEXT NOT NULL, "
    "size INTEGER NOT NULL, "
    "rel_path TEXT NOT NULL, "
    "source TEXT NOT NULL, "
    "reason TEXT NOT NULL, "
    "first_seen INTEGER NOT NULL, "
    "staged_dir TEXT NOT NULL) WITHOUT ROWID;");

// Beside `sources`, which keeps its columns: older indexes have no stamps.
const QString CREATE_SOURCE_STAMPS = QStringLiteral(
    "CREATE TABLE IF NOT EXISTS source_stamps ("
    "source_id TEXT PRIMARY KEY, "
    "size INTEGER NOT NULL, "
    "mtime INTEGER NOT NULL, "
    "crc32 INTEGER NOT NULL) WITHOUT ROWID;");

using fs_paths::somethingExistsAt;
using fs_paths::toFsPath;

qint64 applicationId(sqlite_db::Connection &conn) {
    auto stmt = conn.prepare(QStringLiteral("PRAGMA application_id;"));
    return stmt.step() ? stmt.columnInt64(0) : 0;
}

// Does the index record a stored copy in the older layout's "Outras fotos" album?
// An index that carries our mark is of the current layout whatever its rows say (an
// album may be named "Outras fotos"). Any failure (locked, no such table, not a
// database) answers no. The connection is closed before the caller moves anything.
bool recordsOlderLayout(const QString &db_path, int busy_timeout_ms) {
    try {
        sqlite_db::Connection conn(db_path, busy_timeout_ms);
        if (applicationId(conn) == INDEX_APPLICATION_ID) {
            return false;
        }
        auto stmt = conn.prepare(
            QStringLiteral("SELECT 1 FROM files WHERE rel_path LIKE ? OR rel_path LIKE ? LIMIT 1;"));
        stmt.bind(1, QStringLiteral("Google Fotos/Outras fotos/%"));
        stmt.bind(2, QStringLiteral("Google Fotos\\Outras fotos\\%"));
        return stmt.step();
    } catch (...) {
        return false;
    }
}

// Moves a folder with everything in it to a free name: a rename, else a copy and a
// removal.
bool moveFolder(const QString &from, const QString &to) {
    // Checked first because a rename may replace an existing file, and because the clean-up after
    // a failed copy deletes whatever is at `to`.
    if (somethingExistsAt(to)) {
        return false;
    }
    std::error_code ec;
    fs::rename(toFsPath(from), toFsPath(to), ec);
    if (!ec) {
        return true;
    }
    // A rename fails across volumes, for instance. Links are copied as links, so the copy does not
    // pull in what they point to.
    fs::copy(toFsPath(from), toFsPath(to), fs::copy_options::recursive | fs::copy_options::copy_symlinks, ec);
    if (ec) {
        std::error_code ignored;
        fs::remove_all(toFsPath(to), ignored);  // nothing stood there before
        return false;
    }
    // A complete copy whose original cannot be wholly removed still answers false, which sends the
    // caller on to renaming the database file.
    fs::remove_all(toFsPath(from), ec);
    return !ec;
}

}  // namespace

// ---- TrvIndex -------------------------------------------------------------------------

TrvIndex::TrvIndex(const QString &index_dir, int busy_timeout_ms)
    : index_dir_(index_dir), owner_(std::this_thread::get_id()) {
    backup_io::_ensure_dir(index_dir_);
    db_path_ = pathrules::host::join(index_dir_, backup_io::INDEX_DB_NAME);
    conn_.emplace(db_path_, busy_timeout_ms);
    conn_->exec(QStringLiteral("PRAGMA journal_mode=WAL;"));
    // A commit is not flushed by itself: a run flushes the log with the library's files
    // before any of them moves into place, and what a power cut takes of the commits
    // after that are records that the next run makes again from its sources.
    conn_->exec(QStringLiteral("PRAGMA synchronous=NORMAL;"));
    // The savepoints inside a run's group of writes keep their undo pages in memory.
    conn_->exec(QStringLiteral("PRAGMA temp_store=MEMORY;"));
    _ensure_schema();
    if (applicationId(*conn_) != INDEX_APPLICATION_ID) {
        conn_->exec(QStringLiteral("PRAGMA application_id=%1;").arg(INDEX_APPLICATION_ID));
    }
}

TrvIndex::~TrvIndex() {
    close();
}

// The one way to the connection for all statements of the class. The owner is the thread that ran
// the constructor, and moving the index to another object does not change it.
sqlite_db::Connection &TrvIndex::connection() {
    if (std::this_thread::get_id() != owner_) {
        throw trv::DatabaseError(
            QStringLiteral("index '%1' used from a thread other than the one that opened it").arg(db_path_));
    }
    if (!conn_ || !conn_->isOpen()) {
        throw trv::DatabaseError(QStringLiteral("index '%1' is closed").arg(db_path_));
    }
    return *conn_;
}

// Goes to conn_ directly instead of through connection(), which would throw on an index already
// closed or on a foreign thread; the destructor relies on this.
void TrvIndex::close() noexcept {
    if (conn_) {
        conn_->close();
    }
}

void TrvIndex::_ensure_schema() {
    auto &conn = connection();
    // The connection stays in autocommit mode: each statement, and each write below,
    // is committed by itself.
    conn.exec(CREATE_FILES);
    conn.exec(QStringLiteral("CREATE INDEX IF NOT EXISTS idx_files_last_seen ON files(last_seen);"));
    conn.exec(CREATE_SOURCES);
    conn.exec(QStringLiteral("CREATE INDEX IF NOT EXISTS idx_sources_hash ON sources(hash);"));
    conn.exec(CREATE_DAMAGED);
    conn.exec(QStringLiteral("CREATE INDEX IF NOT EXISTS idx_damaged_reason ON damaged(reason);"));
    conn.exec(CREATE_ZIPS);
    conn.exec(QStringLiteral("CREATE INDEX IF NOT EXISTS idx_zips_first_seen ON zips(first_seen);"));
    conn.exec(CREATE_PENDING);
    conn.exec(CREATE_SOURCE_STAMPS);
}

// connection() is called inside the try block, so a closed index or a wrong thread also answers
// false instead of ending the program through noexcept.
bool TrvIndex::has_zip(const QString &zip_sig) noexcept {
    try {
        auto stmt = connection().prepare(QStringLiteral("SELECT 1 FROM zips WHERE zip_sig=? LIMIT 1;"));
        stmt.bind(1, zip_sig);
        return stmt.step();
    } catch (...) {
        return false;
    }
}

void TrvIndex::add_zip(const QString &zip_sig, const QString &zip_path, qint64 ts) noexcept {
    try {
        auto stmt = connection().prepare(
            QStringLiteral("INSERT OR IGNORE INTO zips(zip_sig, zip_path, first_seen) VALUES(?,?,?);"));
        stmt.bind(1, zip_sig).bind(2, zip_path).bind(3, ts);
        stmt.run();
    } catch (...) {
        // The archive then counts as new and is read again by the next run.
    }
}

// An empty answer means only that the hash is unknown; a failed query throws, so the caller cannot
// mistake an error for new content.
std::optional<std::pair<QString, qint64>> TrvIndex::get(const QString &h) {
    auto stmt =
        connection().prepare(QStringLiteral("SELECT rel_path, size FROM files WHERE hash=? LIMIT 1;"));
    stmt.bind(1, h);
    if (!stmt.step()) {
        return std::nullopt;
    }
    return std::make_pair(stmt.columnText(0), stmt.columnInt64(1));
}

// On a repeat, size, path, source and first_seen keep their first values. Content seen at ts 100
// and again at ts 200 under another path keeps the first path and first_seen 100, with last_seen
// 200 and seen_count 2.
void TrvIndex::upsert_seen(const QString &h, qint64 size, const QString &rel_path, const QString &source,
                           qint64 ts) {
    auto stmt = connection().prepare(QStringLiteral(
        "INSERT INTO files(hash, size, rel_path, source, first_seen, last_seen, seen_count) "
        "VALUES(?,?,?,?,?,?,?) "
        "ON CONFLICT(hash) DO UPDATE SET last_seen=excluded.last_seen, seen_count=files.seen_count+1;"));
    stmt.bind(1, h)
        .bind(2, size)
        .bind(3, rel_path)
        .bind(4, source)
        .bind(5, ts)
        .bind(6, ts)
        .bind(7, qint64(1));
    stmt.run();
}

bool TrvIndex::has_source(const QString &source_id) {
    auto stmt = connection().prepare(QStringLiteral("SELECT 1 FROM sources WHERE source_id=? LIMIT 1;"));
    stmt.bind(1, source_id);
    return stmt.step();
}

std::optional<RecordedSource> TrvIndex::find_source(const QString &source_id) {
    auto stmt = connection().prepare(QStringLiteral(
        "SELECT s.hash, t.size, t.mtime, t.crc32 FROM sources s "
        "LEFT JOIN source_stamps t ON t.source_id = s.source_id WHERE s.source_id=? LIMIT 1;"));
    stmt.bind(1, source_id);
    if (!stmt.step()) {
        return std::nullopt;
    }
    RecordedSource found{stmt.columnText(0), std::nullopt};
    if (!stmt.columnIsNull(1)) {
        found.stamp = SourceStamp{stmt.columnInt64(1), stmt.columnInt64(2), stmt.columnInt64(3)};
    }
    return found;
}

void TrvIndex::set_stamp(const QString &source_id, const SourceStamp &stamp) {
    auto stmt = connection().prepare(QStringLiteral(
        "INSERT OR REPLACE INTO source_stamps(source_id, size, mtime, crc32) VALUES(?,?,?,?);"));
    stmt.bind(1, source_id).bind(2, stamp.size).bind(3, stamp.mtime).bind(4, stamp.crc32);
    stmt.run();
}

void TrvIndex::record_source(const ItemRecords &r) {
    auto stmt = connection().prepare(
        QStringLiteral("INSERT OR REPLACE INTO sources(source_id, hash, first_seen) VALUES(?,?,?);"));
    stmt.bind(1, r.source_id).bind(2, r.hash).bind(3, r.ts);
    stmt.run();
    if (r.stamp) {
        set_stamp(r.source_id, *r.stamp);
    }
}

void TrvIndex::add_source(const QString &source_id, const QString &h, qint64 ts) {
    auto stmt = connection().prepare(
        QStringLiteral("INSERT OR IGNORE INTO sources(source_id, hash, first_seen) VALUES(?,?,?);"));
    stmt.bind(1, source_id).bind(2, h).bind(3, ts);
    stmt.run();
}

// Unlike add_source, the newest row wins: reason, path and size are replaced, and first_seen
// becomes the time of the latest call.
void TrvIndex::add_damaged(const QString &source_id, const QString &reason, const QString &rel_path,
                           qint64 size, qint64 ts) {
    auto stmt = connection().prepare(QStringLiteral(
        "INSERT OR REPLACE INTO damaged(source_id, reason, rel_path, size, first_seen) VALUES(?,?,?,?,?);"));
    stmt.bind(1, source_id).bind(2, reason).bind(3, rel_path).bind(4, size).bind(5, ts);
    stmt.run();
}

void TrvIndex::add_pending(const ItemRecords &r) {
    auto stmt =
        connection().prepare(QStringLiteral("INSERT OR REPLACE INTO pending(source_id, hash, size, rel_path, "
                                            "source, reason, first_seen, staged_dir) "
                                            "VALUES(?,?,?,?,?,?,?,?);"));
    // An empty damage_reason is stored as the mark of an import, so isDamaged() gives the same
    // answer once pending() has read the row back.
    stmt.bind(1, r.source_id)
        .bind(2, r.hash)
        .bind(3, r.size)
        .bind(4, r.rel_path)
        .bind(5, r.source)
        .bind(6, r.damage_reason)
        .bind(7, r.ts)
        .bind(8, r.staged_dir);
    stmt.run();
}

// Deleting a note that does not exist is no error, so record_item can call this for items that
// never had one.
void TrvIndex::drop_pending(const QString &source_id) {
    auto stmt = connection().prepare(QStringLiteral("DELETE FROM pending WHERE source_id=?;"));
    stmt.bind(1, source_id);
    stmt.run();
}

// Reads all rows before returning, so no query is still stepping through the table when the caller
// finishes items and thereby deletes their notes.
std::vector<ItemRecords> TrvIndex::pending() {
    auto stmt = connection().prepare(QStringLiteral(
        "SELECT source_id, hash, size, rel_path, source, reason, first_seen, staged_dir FROM pending "
        "ORDER BY source_id;"));
    std::vector<ItemRecords> found;
    while (stmt.step()) {
        // Filled by position: the SELECT list and the fields of ItemRecords must stay in the same
        // order. Columns count from 0, bound parameters from 1.
        found.push_back({stmt.columnText(0), stmt.columnText(1), stmt.columnInt64(2), stmt.columnText(3),
                         stmt.columnText(4), stmt.columnText(5), stmt.columnInt64(6), stmt.columnText(7)});
    }
    return found;
}

void TrvIndex::drop_pending(const std::vector<QString> &source_ids) {
    if (source_ids.empty()) {
        return;
    }
    sqlite_db::Transaction tx(connection());
    for (const QString &source_id : source_ids) {
        drop_pending(source_id);
    }
    tx.commit();
}

void TrvIndex::forget_item(const ItemRecords &r) {
    sqlite_db::Transaction tx(connection());
    for (const QString &table : {QStringLiteral("sources"), QStringLiteral("source_stamps"),
                                 QStringLiteral("damaged"), QStringLiteral("pending")}) {
        auto stmt = connection().prepare(QStringLiteral("DELETE FROM %1 WHERE source_id=?;").arg(table));
        stmt.bind(1, r.source_id);
        stmt.run();
    }
    // A content's row that names this item's place names a file that is not there. One
    // that names another place (the item was a further copy of a stored content) stays.
    auto stmt = connection().prepare(QStringLiteral("DELETE FROM files WHERE hash=? AND rel_path=?;"));
    stmt.bind(1, r.hash).bind(2, r.rel_path);
    stmt.run();
    tx.commit();
}

void TrvIndex::begin_group() {
    if (!connection().inTransaction()) {
        connection().exec(QStringLiteral("BEGIN IMMEDIATE;"));
    }
    in_group_ = true;
}

bool TrvIndex::group_lost() {
    return in_group_ && !connection().inTransaction();
}

bool TrvIndex::commit_group() {
    const bool lost = group_lost();
    in_group_ = false;
    if (connection().inTransaction()) {
        connection().exec(QStringLiteral("COMMIT;"));
    }
    return !lost;
}

void TrvIndex::rollback_group() noexcept {
    const bool was_in_group = in_group_;
    in_group_ = false;
    try {
        if (was_in_group && connection().inTransaction()) {
            connection().exec(QStringLiteral("ROLLBACK;"));
        }
    } catch (...) {
        // SQLite may have rolled it back already, after a failed statement.
    }
}

void TrvIndex::make_durable() {
    connection().exec(QStringLiteral("PRAGMA wal_checkpoint(PASSIVE);"));
}

bool TrvIndex::record_item(const ItemRecords &r, PendingNote note) {
    const bool dropNote = note == PendingNote::Drop;
    if (!r.isDamaged()) {
        sqlite_db::Transaction tx(connection());
        upsert_seen(r.hash, r.size, r.rel_path, r.source, r.ts);
        record_source(r);
        if (dropNote) {
            drop_pending(r.source_id);
        }
        tx.commit();
        return true;
    }
    // Each record stands by itself, so that a failing one undoes nothing of the others
    // (one that makes SQLite drop a group's transaction loses the group, see group_lost()). The note goes last: a run
    // cut short in between leaves it for the next run, which tries the records again.
    const auto attempt = [](auto &&write) {
        try {
            write();
            return true;
        } catch (...) {
            return false;
        }
    };
    attempt([&] { upsert_seen(r.hash, r.size, r.rel_path, r.source, r.ts); });
    attempt([&] { add_damaged(r.source_id, r.damage_reason, r.rel_path, r.size, r.ts); });
    const bool source_recorded = attempt([&] { record_source(r); });
    if (dropNote) {
        attempt([&] { drop_pending(r.source_id); });
    }
    return source_recorded;
}

// ---- Reset of an index of the older layout ----------------------------------------------

bool _reset_index_if_layout_changed(const QString &index_dir, int busy_timeout_ms) noexcept {
    try {
        const QString db_path = pathrules::host::join(index_dir, backup_io::INDEX_DB_NAME);
        // Following links: a dangling one is no database, and opening it would create one.
        if (!QFileInfo::exists(db_path)) {
            return false;
        }
        if (!recordsOlderLayout(db_path, busy_timeout_ms)) {
            return false;
        }
        const QString ts = QDateTime::currentDateTime().toString(QStringLiteral("yyyyMMdd_HHmmss"));
        QString aside = index_dir + QStringLiteral(".bak_") + ts;
        if (somethingExistsAt(aside)) {
            aside += QStringLiteral("_%1").arg(QDateTime::currentSecsSinceEpoch());
        }
        if (!moveFolder(index_dir, aside)) {
            // QFile::rename never replaces an existing file.
            QFile::rename(db_path, db_path + QStringLiteral(".bak_") + ts);
            return false;
        }
        std::error_code ignored;
        fs::create_directories(toFsPath(index_dir), ignored);
        return true;
    } catch (...) {
        // Whatever went wrong, the run goes on with the index as it is.
        return false;
    }
}

}  // namespace backup_index
