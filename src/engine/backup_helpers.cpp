#include "backup_helpers.h"

#include <QCryptographicHash>
#include <QFile>
#include <QHash>
#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "backup_io.h"
#include "pathrules.h"

namespace backup {

namespace {

namespace fs = std::filesystem;
namespace host = pathrules::host;

fs::path fsPath(const QString &p) {
#ifdef Q_OS_WIN
    return fs::path(p.toStdWString());
#else
    return fs::path(QFile::encodeName(p).toStdString());
#endif
}

// UTF-8 of `text` with unpaired surrogates left out.
QByteArray utf8WithoutLoneSurrogates(const QString &text) {
    QString clean;
    clean.reserve(text.size());
    for (qsizetype i = 0; i < text.size(); ++i) {
        const QChar c = text.at(i);
        if (c.isHighSurrogate() && i + 1 < text.size() && text.at(i + 1).isLowSurrogate()) {
            clean.append(c);
            clean.append(text.at(++i));
        } else if (!c.isSurrogate()) {
            clean.append(c);
        }
    }
    return clean.toUtf8();
}

bool isFolder(const fs::path &p) {
    std::error_code ec;
    return fs::is_directory(p, ec) && !ec;
}

// True only when the folder could be listed and holds nothing.
bool isEmptyFolder(const fs::path &p) {
    std::error_code ec;
    fs::directory_iterator it(p, ec);
    return !ec && it == fs::directory_iterator();
}

const QString kDamagedPrefix = QStringLiteral("DAMAGED:");

}  // namespace

QString _damaged_hash_for_source(const QString &source_id) noexcept {
    try {
        const QByteArray digest =
            QCryptographicHash::hash(utf8WithoutLoneSurrogates(source_id), QCryptographicHash::Sha1);
        return kDamagedPrefix + QString::fromLatin1(digest.toHex());
    } catch (...) {
        return kDamagedPrefix + QString::number(qHash(source_id));
    }
}

QString _album_key_for_item(const backup_io::MediaItem &item) noexcept {
    try {
        if (item.source_type != backup_io::SOURCE_TAKEOUT_ZIP) {
            return {};
        }
        return backup_io::_clean_dirname(backup_io::_takeout_album_from_member(item.member));
    } catch (...) {
        return {};
    }
}

QString _unique_conflict_name(const QString &dst_dir, const QString &filename) {
    const auto [stem, ext] = pathrules::winpath::splitext(filename);
    for (qint64 n = 1;; ++n) {
        const QString candidate = stem + QStringLiteral("__c") + QString::number(n) + ext;
        if (!path_taken(host::join(dst_dir, candidate))) {
            return candidate;
        }
    }
}

void _prune_empty_dirs(const QString &start_dir, const QString &stop_dir) noexcept {
    try {
        QString cur = host::abspath(start_dir);
        const QString stop = host::abspath(stop_dir);
        if (!cur.startsWith(stop)) {
            return;
        }
        while (cur != stop) {
            const fs::path p = fsPath(cur);
            if (!isFolder(p) || !isEmptyFolder(p)) {
                return;
            }
            std::error_code ec;
            if (!fs::remove(p, ec) || ec) {
                return;
            }
            const QString parent = host::dirname(cur);
            if (parent.isEmpty() || parent == cur) {
                return;
            }
            cur = parent;
        }
    } catch (...) {
    }
}

bool path_taken(const QString &path) noexcept {
    try {
        std::error_code ec;
        const fs::file_status st = fs::symlink_status(fsPath(path), ec);
        return !ec && fs::exists(st);
    } catch (...) {
        return false;
    }
}

}  // namespace backup
