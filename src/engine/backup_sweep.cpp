#include "backup_sweep.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QRegularExpression>

#include "backup_helpers.h"
#include "backup_index.h"
#include "backup_io.h"
#include "backup_io_content.h"
#include "fs_paths.h"

namespace backup {

void remove_interrupted_writes(const QString &destino) noexcept {
    try {
        static const QRegularExpression pending(QStringLiteral("^\\.trv-[0-9a-f]{16}\\.part$"));
        QDirIterator it(destino, {QStringLiteral(".trv-*.part")}, QDir::Files | QDir::Hidden | QDir::System,
                        QDirIterator::Subdirectories);
        while (it.hasNext()) {
            const QString path = it.next();
            if (pending.match(it.fileName()).hasMatch()) {
                QFile::remove(path);
            }
        }
    } catch (...) {
    }
}

namespace {

bool isInPlace(const QString &destino, const backup_index::ItemRecords &noted) {
    const QString path = backup_io::_norm_join({destino, noted.rel_path});
    if (noted.isDamaged()) {
        // A damaged source's content has no hash of its own to compare.
        return fs_paths::somethingExistsAt(path);
    }
    try {
        return backup_io::_sha1_file(path) == noted.hash;
    } catch (...) {
        return false;
    }
}

}  // namespace

void complete_interrupted_items(const QString &destino, backup_index::TrvIndex &trv_index) {
    for (const backup_index::ItemRecords &noted : trv_index.pending()) {
        if (isInPlace(destino, noted)) {
            trv_index.record_item(noted);
        } else {
            // The records made before the move stand for nothing: the source is taken afresh.
            trv_index.forget_item(noted);
        }
        // A folder made for the temporary file and left empty goes, as the item's own
        // run would have removed it.
        _prune_empty_dirs(backup_io::_norm_join({destino, noted.staged_dir}), destino);
    }
}

}  // namespace backup
