/*
 * Wraps SQLite connections, transactions and prepared statements in owning objects and turns
 * SQLite failures into exceptions that name the database and, where there is one, the statement.
 * Preparing a statement first looks for an idle one with the same text; when the statement object
 * dies, it hands its native statement back for reuse. The store of idle statements is shared
 * between a connection and its statements, so a statement may outlive the connection's closing.
 * Transactions run their control statements through the same path and roll back on destruction
 * unless committed.
 */
#include "sqlite_db.h"

#include <sqlite3.h>

#include <QHash>
#include <utility>

namespace sqlite_db {

namespace {

QString describe(sqlite3 *db, int rc) {
    // The connection's message is more precise than the code's generic text, but
    // only when it belongs to this failure.
    if (db != nullptr && sqlite3_errcode(db) == rc) {
        return QString::fromUtf8(sqlite3_errmsg(db));
    }
    return QString::fromUtf8(sqlite3_errstr(rc));
}

[[noreturn]] void throwFailure(sqlite3 *db, int rc, const QString &path, const QString &sql) {
    QString message = QStringLiteral("SQLite database '%1': %2").arg(path, describe(db, rc));
    if (!sql.isEmpty()) {
        message += QStringLiteral(" (statement: %1)").arg(sql);
    }
    throw trv::DatabaseError(message);
}

}  // namespace

// Statements done with, kept by their text for the next use: preparing one costs more
// than running the short statements that a run makes for every item. Once the
// connection closes, a statement given back is finalized instead.
class StatementCache {
public:
    StatementCache() = default;
    StatementCache(const StatementCache &) = delete;
    StatementCache &operator=(const StatementCache &) = delete;
    ~StatementCache() { close(); }

    // Removes the statement from the store while it is in use, so two live statements with the
    // same text never share one native statement and its bindings. The caller becomes responsible
    // for giving it back.
    sqlite3_stmt *take(const QString &sql) {
        const auto it = idle_.constFind(sql);
        if (it == idle_.constEnd()) {
            return nullptr;
        }
        sqlite3_stmt *stmt = it.value();
        idle_.erase(it);
        return stmt;
    }

    void giveBack(const QString &sql, sqlite3_stmt *stmt) noexcept {
        try {
            // One idle statement is kept per text. If two with the same text were alive at once,
            // the second to come back is finalized below, as is one whose insertion throws.
            if (!closed_ && !idle_.contains(sql)) {
                // Reset, it holds no read of the database any more.
                sqlite3_reset(stmt);
                sqlite3_clear_bindings(stmt);
                idle_.insert(sql, stmt);
                return;
            }
        } catch (...) {
        }
        // After the connection's close, this is what lets SQLite free it.
        sqlite3_finalize(stmt);
    }

    void close() noexcept {
        for (sqlite3_stmt *stmt : std::as_const(idle_)) {
            sqlite3_finalize(stmt);
        }
        idle_.clear();
        // Statements still in use are not in idle_; this flag makes giveBack finalize them when
        // they return.
        closed_ = true;
    }

private:
    QHash<QString, sqlite3_stmt *> idle_;
    bool closed_ = false;
};

// ---- Connection ---------------------------------------------------------------------

Connection::Connection(const QString &path, int busyTimeoutMs)
    : path_(path), cache_(std::make_shared<StatementCache>()) {
    const QByteArray utf8 = path.toUtf8();
    const int rc =
        sqlite3_open_v2(utf8.constData(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
    if (rc != SQLITE_OK) {
        // sqlite3_open_v2 hands out a handle even on failure; it must still be closed.
        const QString reason = describe(db_, rc);
        close();
        throw trv::DatabaseError(QStringLiteral("cannot open SQLite database '%1': %2").arg(path, reason));
    }
    sqlite3_busy_timeout(db_, busyTimeoutMs);
}

Connection::~Connection() {
    close();
}

bool Connection::inTransaction() const noexcept {
    // SQLite switches autocommit off for the length of a transaction, so 0 means that one is open.
    return db_ != nullptr && sqlite3_get_autocommit(db_) == 0;
}

Connection::Connection(Connection &&other) noexcept
    : path_(std::move(other.path_)), db_(std::exchange(other.db_, nullptr)), cache_(std::move(other.cache_)) {}

Connection &Connection::operator=(Connection &&other) noexcept {
    if (this != &other) {
        // Lets go of this object's own database first; the moved-from connection is left with a
        // null db_ and reports itself as closed when used.
        close();
        path_ = std::move(other.path_);
        db_ = std::exchange(other.db_, nullptr);
        cache_ = std::move(other.cache_);
    }
    return *this;
}

Statement Connection::prepare(const QString &sql) {
    if (db_ == nullptr) {
        throw trv::DatabaseError(
            QStringLiteral("SQLite database '%1' is closed (statement: %2)").arg(path_, sql));
    }
    // A kept statement comes back reset and without bindings. If the schema has changed meanwhile,
    // SQLite recompiles it by itself on the next step.
    if (sqlite3_stmt *kept = cache_->take(sql)) {
        return Statement(db_, kept, path_, sql, cache_);
    }
    const QByteArray utf8 = sql.toUtf8();
    sqlite3_stmt *stmt = nullptr;
    // The last argument would receive the text after the first statement. It is null here, so only
    // the first statement in sql is compiled.
    const int rc = sqlite3_prepare_v2(db_, utf8.constData(), int(utf8.size()), &stmt, nullptr);
    if (rc != SQLITE_OK) {
        sqlite3_finalize(stmt);
        throwFailure(db_, rc, path_, sql);
    }
    // SQLite reports success with no statement for text that holds only blanks or comments.
    if (stmt == nullptr) {
        throw trv::DatabaseError(
            QStringLiteral("SQLite database '%1': empty statement '%2'").arg(path_, sql));
    }
    return Statement(db_, stmt, path_, sql, cache_);
}

void Connection::exec(const QString &sql) {
    // The temporary statement goes back to the cache at the end of this line, so repeated commands
    // such as BEGIN and COMMIT are prepared once.
    prepare(sql).run();
}

void Connection::close() noexcept {
    // Idle statements are finalized before the handle closes, so that they do not keep it alive. A
    // moved-from connection has no cache, and a second call finds nothing left to do.
    if (cache_) {
        cache_->close();
    }
    if (db_ != nullptr) {
        // close_v2 never leaves the handle half-open, even with a statement still alive.
        sqlite3_close_v2(db_);
        db_ = nullptr;
    }
}

// ---- Transaction --------------------------------------------------------------------

Transaction::Transaction(Connection &conn) : conn_(conn), nested_(conn.inTransaction()) {
    // BEGIN IMMEDIATE takes the write lock at once, so waiting for another writer happens here,
    // within the busy timeout, and not at a later write. Inside an open transaction a savepoint is
    // used, as SQLite does not nest BEGIN. Savepoints may share a name: the innermost one is
    // meant.
    conn_.exec(nested_ ? QStringLiteral("SAVEPOINT trv_nested;") : QStringLiteral("BEGIN IMMEDIATE;"));
}

Transaction::~Transaction() {
    if (open_) {
        try {
            if (nested_) {
                // ROLLBACK TO undoes the changes but leaves the savepoint in place; RELEASE then
                // removes it, and the outer transaction carries on.
                conn_.exec(QStringLiteral("ROLLBACK TO trv_nested;"));
                conn_.exec(QStringLiteral("RELEASE trv_nested;"));
            } else {
                conn_.exec(QStringLiteral("ROLLBACK;"));
            }
        } catch (...) {
            // SQLite may have rolled it back already, after a failed statement.
        }
    }
}

void Transaction::commit() {
    // Releasing a nested savepoint only merges its changes into the outer transaction, whose
    // rollback would still undo them. If the command throws, open_ is not cleared and the
    // destructor rolls back.
    conn_.exec(nested_ ? QStringLiteral("RELEASE trv_nested;") : QStringLiteral("COMMIT;"));
    open_ = false;
}

// ---- Statement ----------------------------------------------------------------------

Statement::Statement(sqlite3 *db, sqlite3_stmt *stmt, QString path, QString sql,
                     std::shared_ptr<StatementCache> cache)
    : db_(db), stmt_(stmt), path_(std::move(path)), sql_(std::move(sql)), cache_(std::move(cache)) {}

Statement::~Statement() {
    // A moved-from statement has nothing to give back.
    if (stmt_ == nullptr) {
        return;
    }
    if (cache_) {
        cache_->giveBack(sql_, stmt_);
    } else {
        sqlite3_finalize(stmt_);
    }
}

Statement::Statement(Statement &&other) noexcept
    : db_(other.db_),
      stmt_(std::exchange(other.stmt_, nullptr)),
      path_(std::move(other.path_)),
      sql_(std::move(other.sql_)),
      cache_(std::move(other.cache_)) {}

void Statement::fail(int rc) const {
    throwFailure(db_, rc, path_, sql_);
}

Statement &Statement::bind(int index, const QString &value) {
    const QByteArray utf8 = value.toUtf8();
    // SQLite counts parameters from 1. SQLITE_TRANSIENT makes it copy the bytes, which is needed
    // because utf8 is gone when this function returns.
    const int rc = sqlite3_bind_text64(stmt_, index, utf8.constData(), sqlite3_uint64(utf8.size()),
                                       SQLITE_TRANSIENT, SQLITE_UTF8);
    if (rc != SQLITE_OK) {
        fail(rc);
    }
    return *this;
}

Statement &Statement::bind(int index, qint64 value) {
    const int rc = sqlite3_bind_int64(stmt_, index, sqlite3_int64(value));
    if (rc != SQLITE_OK) {
        fail(rc);
    }
    return *this;
}

bool Statement::step() {
    const int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) {
        return true;
    }
    if (rc == SQLITE_DONE) {
        return false;
    }
    fail(rc);
}

void Statement::run() {
    // Rows are discarded; stepping on to the end makes sure the statement completes.
    while (step()) {
    }
}

QString Statement::columnText(int column) const {
    // The text is fetched before its length, because the fetch may convert the value to UTF-8 and
    // so change the byte count. A NULL column gives a null QString.
    const auto *text = reinterpret_cast<const char *>(sqlite3_column_text(stmt_, column));
    const int bytes = sqlite3_column_bytes(stmt_, column);
    return text == nullptr ? QString() : QString::fromUtf8(text, bytes);
}

qint64 Statement::columnInt64(int column) const {
    // A NULL column reads as 0 here; columnIsNull tells the two apart.
    return qint64(sqlite3_column_int64(stmt_, column));
}

bool Statement::columnIsNull(int column) const {
    // Ask this before reading the value: SQLite leaves the reported type undefined once a read has
    // converted the column.
    return sqlite3_column_type(stmt_, column) == SQLITE_NULL;
}

}  // namespace sqlite_db
