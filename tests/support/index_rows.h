/*
 * Opens the database read-only, runs one statement and returns its rows as text. Each call has a
 * connection of its own, and a failed open or prepare fails the test and gives no rows.
 */
#pragma once

// Reads rows of a destination's index straight from its SQLite file.

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <QString>
#include <QStringList>
#include <memory>
#include <vector>

namespace index_rows {

using Row = QStringList;

// Every row of `sql` (columns as text), in the order the query gives them.
inline std::vector<Row> query(const QString &dbPath, const QString &sql) {
    std::vector<Row> rows;
    sqlite3 *raw = nullptr;
    const int rc = sqlite3_open_v2(dbPath.toUtf8().constData(), &raw, SQLITE_OPEN_READONLY, nullptr);
    // Owned before rc is checked, because SQLite usually hands out a connection even when opening
    // fails, and that one must be closed too.
    const std::unique_ptr<sqlite3, decltype(&sqlite3_close)> db(raw, &sqlite3_close);
    if (rc != SQLITE_OK) {
        ADD_FAILURE() << "cannot open " << dbPath.toStdString();
        return rows;
    }
    sqlite3_stmt *rawStmt = nullptr;
    if (sqlite3_prepare_v2(db.get(), sql.toUtf8().constData(), -1, &rawStmt, nullptr) != SQLITE_OK) {
        ADD_FAILURE() << sqlite3_errmsg(db.get());
        return rows;
    }
    // Declared after db, so the statement is finalized before the connection closes.
    const std::unique_ptr<sqlite3_stmt, decltype(&sqlite3_finalize)> stmt(rawStmt, &sqlite3_finalize);
    while (sqlite3_step(stmt.get()) == SQLITE_ROW) {
        Row row;
        for (int c = 0; c < sqlite3_column_count(stmt.get()); ++c) {
            const auto *text = reinterpret_cast<const char *>(sqlite3_column_text(stmt.get(), c));
            // NULL becomes a null QString, which compares equal to empty text.
            row.append(text ? QString::fromUtf8(text) : QString());
        }
        rows.push_back(row);
    }
    return rows;
}

inline QString dbPathOf(const QString &destination) {
    return destination + QStringLiteral("/.trv-index/index.sqlite3");
}

}  // namespace index_rows
