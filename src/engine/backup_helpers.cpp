/*
 * Derives index keys and album names, picks free file names and tidies emptied folders, keeping no
 * state between calls. The key, album and pruning functions swallow every exception and settle for
 * a fallback or an early stop, while the search for a free name lets exceptions through.
 */
#include "backup_helpers.h"

#include <QCryptographicHash>
#include <QHash>
#include <filesystem>
#include <system_error>

#include "backup_io.h"
#include "code_points.h"
#include "fs_paths.h"
#include "pathrules.h"

namespace backup {

namespace {

namespace fs = std::filesystem;
namespace host = pathrules::host;

using fs_paths::toFsPath;

bool isFolder(const fs::path &p) {
    std::error_code ec;
    return fs::is_directory(p, ec) && !ec;
}

// True only when the folder could be listed and holds nothing.
bool isEmptyFolder(const fs::path &p) {
    std::error_code ec;
    fs::directory_iterator it(p, ec);
    // A failed open also yields the end iterator, so without the test of ec an unreadable folder
    // would pass for an empty one.
    return !ec && it == fs::directory_iterator();
}

const QString kDamagedPrefix = QStringLiteral("DAMAGED:");

}  // namespace

QString _damaged_hash_for_source(const QString &source_id) noexcept {
    try {
        const QByteArray digest = QCryptographicHash::hash(
            code_points::utf8_without_lone_surrogates(source_id), QCryptographicHash::Sha1);
        // Eight characters of prefix and 40 hex digits make a key of 48.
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
        return backup_io::_clean_dirname(backup_io::_takeout_album_from_member(item.memberName()));
    } catch (...) {
        return {};
    }
}

QString _unique_conflict_name(const QString &dst_dir, const QString &filename) {
    return _unique_conflict_name(dst_dir, filename,
                                 [](const QString &p) { return fs_paths::somethingExistsAt(p); });
}

QString _unique_conflict_name(const QString &dst_dir, const QString &filename,
                              const std::function<bool(const QString &)> &taken) {
    // The number goes before the extension: for "a.jpg", "a__c1.jpg" is tried first, then
    // "a__c2.jpg". Nothing is reserved, so a second call before the file is created returns the
    // same name.
    const auto [stem, ext] = pathrules::winpath::splitext(filename);
    for (qint64 n = 1;; ++n) {
        const QString candidate = stem + QStringLiteral("__c") + QString::number(n) + ext;
        if (!taken(host::join(dst_dir, candidate))) {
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
        // From /d/a/b with stop /d, b goes first, then a if that left it empty, and the loop ends
        // at /d.
        while (cur != stop) {
            const fs::path p = toFsPath(cur);
            if (!isFolder(p) || !isEmptyFolder(p)) {
                return;
            }
            std::error_code ec;
            // Not recursive: a file that arrives after the emptiness check makes this fail, and
            // the climb ends with the file intact.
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

}  // namespace backup
