#pragma once

// A thin RAII layer over the SQLite C API: one owner for a connection, one for a
// prepared statement. Every failure is a trv::DatabaseError naming the database file,
// the statement and SQLite's own message. The C header stays out of this one.

#include <QString>
#include <QtGlobal>
#include <memory>

#include "trv_error.h"

struct sqlite3;
struct sqlite3_stmt;

namespace sqlite_db {

class Statement;
class StatementCache;

class Connection {
public:
    // Opens (creating when missing) the database at `path` for reading and writing,
    // with the given busy time-out. Throws DatabaseError when it cannot be opened.
    Connection(const QString &path, int busyTimeoutMs);
    ~Connection();
    Connection(Connection &&) noexcept;
    Connection &operator=(Connection &&) noexcept;
    Connection(const Connection &) = delete;
    Connection &operator=(const Connection &) = delete;

    const QString &path() const noexcept { return path_; }
    bool isOpen() const noexcept { return db_ != nullptr; }
    // Is a transaction open on this connection.
    bool inTransaction() const noexcept;

    // Prepares one statement, or takes the one of the same text that an earlier call
    // prepared and that is done with. Throws when the connection is closed or SQLite
    // refuses it.
    Statement prepare(const QString &sql);
    // Runs one statement to its end, without parameters; any rows it gives are dropped.
    void exec(const QString &sql);
    // Closes the connection; statements must be gone by then. Never fails; a second
    // call does nothing.
    void close() noexcept;

private:
    QString path_;
    sqlite3 *db_ = nullptr;
    std::shared_ptr<StatementCache> cache_;
};

// One transaction on a connection, begun by the constructor and rolled back by the
// destructor unless committed. IMMEDIATE: a writer elsewhere is waited for (within the
// busy time-out) at the start instead of failing half-way. Inside a transaction already
// open it is a savepoint of that one: its commit then becomes durable with the outer one.
class Transaction {
public:
    explicit Transaction(Connection &conn);
    ~Transaction();
    Transaction(const Transaction &) = delete;
    Transaction &operator=(const Transaction &) = delete;

    void commit();

private:
    Connection &conn_;
    bool nested_;
    bool open_ = true;
};

class Statement {
public:
    ~Statement();
    Statement(Statement &&) noexcept;
    Statement &operator=(Statement &&) = delete;
    Statement(const Statement &) = delete;
    Statement &operator=(const Statement &) = delete;

    // Parameters are numbered from 1. Text is bound as UTF-8 text.
    Statement &bind(int index, const QString &value);
    Statement &bind(int index, qint64 value);

    // Advances to the next row: true when there is one, false at the end.
    bool step();
    // Steps to the end, dropping rows.
    void run();

    QString columnText(int column) const;
    qint64 columnInt64(int column) const;
    bool columnIsNull(int column) const;

private:
    friend class Connection;
    Statement(sqlite3 *db, sqlite3_stmt *stmt, QString path, QString sql, std::shared_ptr<StatementCache> cache);
    [[noreturn]] void fail(int rc) const;

    sqlite3 *db_;
    sqlite3_stmt *stmt_;
    QString path_;
    QString sql_;
    std::shared_ptr<StatementCache> cache_;  // where it goes back once done with
};

}  // namespace sqlite_db
