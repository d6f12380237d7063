#pragma once

// The content of a folder tree as relative path -> SHA-1, hidden files included, for
// checking what a run wrote, left or changed.

#include <QCryptographicHash>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QMap>
#include <QString>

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

// Every file below `root` (links not followed), by its path relative to `root`.
inline Snapshot take(const QString &root) {
    Snapshot files;
    const QDir base(root);
    QDirIterator it(root, QDir::Files | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        files.insert(base.relativeFilePath(path), sha1OfFile(path));
    }
    return files;
}

// The media files of a library: everything but the index and the run's own texts.
inline Snapshot libraryMedia(const QString &destination) {
    Snapshot media;
    const Snapshot all = take(destination);
    for (auto it = all.cbegin(); it != all.cend(); ++it) {
        const QString &rel = it.key();
        if (rel.startsWith(QStringLiteral(".trv-index/")) || rel == QStringLiteral("backup_error.log") ||
            rel.endsWith(QStringLiteral("Explicação.txt"))) {
            continue;
        }
        media.insert(rel, it.value());
    }
    return media;
}

}  // namespace tree_snapshot
