#pragma once

// The content of a folder tree as relative path -> SHA-1, hidden files included, for
// checking what a run wrote, left or changed.

#include <QCryptographicHash>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QMap>
#include <QString>
#include <QStringList>

namespace tree_snapshot {

using Snapshot = QMap<QString, QString>;

inline QString sha1OfFile(const QString &path) {
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly)) {
        return QStringLiteral("<unreadable>");
    }
    QCryptographicHash hash(QCryptographicHash::Sha1);
    hash.addData(&f);
    return QString::fromLatin1(hash.result().toHex());
}

// Every file below `root` (links not followed), by its path relative to `root`, sorted.
inline QStringList paths(const QString &root) {
    QStringList files;
    const QDir base(root);
    QDirIterator it(root, QDir::Files | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        files.append(base.relativeFilePath(it.next()));
    }
    files.sort();
    return files;
}

inline Snapshot take(const QString &root) {
    Snapshot files;
    const QDir base(root);
    for (const QString &rel : paths(root)) {
        files.insert(rel, sha1OfFile(base.filePath(rel)));
    }
    return files;
}

// The media files of a library: everything but the index and the run's own texts.
inline Snapshot libraryMedia(const QString &destination) {
    Snapshot media;
    const QDir base(destination);
    for (const QString &rel : paths(destination)) {
        if (rel.startsWith(QStringLiteral(".trv-index/")) || rel == QStringLiteral("backup_error.log") ||
            rel.endsWith(QStringLiteral("Explicação.txt"))) {
            continue;
        }
        media.insert(rel, sha1OfFile(base.filePath(rel)));
    }
    return media;
}

}  // namespace tree_snapshot
