#pragma once

// What a destination holds, for comparing the library that a run left with another:
// its media files by content, its folders and every index row that says what it holds. Time stamps
// and seen counts are left out: they tell when and how often, not what is there. The
// pending notes are in: a finished run leaves none.

#include <gtest/gtest.h>

#include <QDir>
#include <QDirIterator>
#include <QString>
#include <QStringList>
#include <string>
#include <vector>

#include "index_rows.h"
#include "tree_snapshot.h"

namespace library_state {

// Every folder below the destination but the index's own, by relative path.
inline QStringList foldersOf(const QString &destination) {
    QStringList folders;
    const QDir base(destination);
    QDirIterator it(destination, QDir::Dirs | QDir::Hidden | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString rel = base.relativeFilePath(it.next());
        if (rel != QStringLiteral(".trv-index") && !rel.startsWith(QStringLiteral(".trv-index/"))) {
            folders.append(rel);
        }
    }
    folders.sort();
    return folders;
}

struct LibraryState {
    tree_snapshot::Snapshot media;
    QStringList folders;
    std::vector<index_rows::Row> files, sources, damaged, zips, pending;
    bool operator==(const LibraryState &) const = default;
};

inline LibraryState stateOf(const QString &destination) {
    const QString db = index_rows::dbPathOf(destination);
    return {
        tree_snapshot::libraryMedia(destination),
        foldersOf(destination),
        index_rows::query(db, QStringLiteral("SELECT hash, size, rel_path, source FROM files ORDER BY hash")),
        index_rows::query(db, QStringLiteral("SELECT source_id, hash FROM sources ORDER BY source_id")),
        index_rows::query(db, QStringLiteral("SELECT source_id, reason, rel_path, size FROM damaged "
                                             "ORDER BY source_id")),
        index_rows::query(db, QStringLiteral("SELECT zip_sig, zip_path FROM zips ORDER BY zip_sig")),
        index_rows::query(db, QStringLiteral("SELECT source_id, rel_path FROM pending ORDER BY source_id"))};
}

// What differs, one line each, for failure messages.
inline std::string describeDifference(const LibraryState &expected, const LibraryState &actual) {
    std::string text;
    for (auto it = expected.media.cbegin(); it != expected.media.cend(); ++it) {
        if (actual.media.value(it.key()) != it.value()) {
            text += "  missing or changed: " + it.key().toStdString() + "\n";
        }
    }
    for (auto it = actual.media.cbegin(); it != actual.media.cend(); ++it) {
        if (!expected.media.contains(it.key())) {
            text += "  extra: " + it.key().toStdString() + "\n";
        }
    }
    for (const QString &folder : expected.folders) {
        if (!actual.folders.contains(folder)) {
            text += "  missing folder: " + folder.toStdString() + "\n";
        }
    }
    for (const QString &folder : actual.folders) {
        if (!expected.folders.contains(folder)) {
            text += "  extra folder: " + folder.toStdString() + "\n";
        }
    }
    const auto rows = [&text](const char *table, const std::vector<index_rows::Row> &a,
                              const std::vector<index_rows::Row> &b) {
        if (a == b) {
            return;
        }
        text += std::string("  table ") + table + " differs:\n";
        for (const auto &row : a) {
            text += "    expected " + row.join(u" | ").toStdString() + "\n";
        }
        for (const auto &row : b) {
            text += "    actual   " + row.join(u" | ").toStdString() + "\n";
        }
    };
    rows("files", expected.files, actual.files);
    rows("sources", expected.sources, actual.sources);
    rows("damaged", expected.damaged, actual.damaged);
    rows("zips", expected.zips, actual.zips);
    rows("pending", expected.pending, actual.pending);
    return text;
}

// Whether `actual` is the library `expected` is; when not, says what differs.
inline ::testing::AssertionResult sameLibrary(const LibraryState &expected, const LibraryState &actual) {
    if (actual == expected) {
        return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure() << describeDifference(expected, actual);
}

// Whether every `files` row names a library file that holds the bytes of its hash.
inline ::testing::AssertionResult everyFilesRowTrue(const QString &dest) {
    const auto rows =
        index_rows::query(index_rows::dbPathOf(dest), QStringLiteral("SELECT hash, rel_path FROM files"));
    std::string wrong;
    for (const index_rows::Row &row : rows) {
        if (tree_snapshot::sha1OfFile(dest + u'/' + row[1]) != row[0]) {
            wrong += "  " + row[1].toStdString() + " does not hold " + row[0].toStdString() + "\n";
        }
    }
    if (rows.empty()) {
        return ::testing::AssertionFailure() << "no files rows";
    }
    return wrong.empty() ? ::testing::AssertionSuccess() : ::testing::AssertionFailure() << wrong;
}

// Every file anywhere under the destination whose name marks an unfinished write.
inline QStringList leftovers(const QString &destination) {
    QStringList found;
    for (const QString &rel : tree_snapshot::paths(destination)) {
        const QString name = rel.section(u'/', -1);
        if (name.endsWith(QStringLiteral(".part")) || name.endsWith(QStringLiteral(".tmp"))) {
            found.append(rel);
        }
    }
    return found;
}

// Whether no unfinished write is left under the destination; when one is, names them all.
inline ::testing::AssertionResult noLeftovers(const QString &destination) {
    const QStringList found = leftovers(destination);
    if (found.isEmpty()) {
        return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure() << found.join(u' ').toStdString();
}

}  // namespace library_state
