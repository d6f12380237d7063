#include "backup_sweep.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QRegularExpression>
#include <vector>

#include "backup_helpers.h"
#include "backup_index.h"
#include "backup_io.h"
#include "backup_io_content.h"
#include "fs_paths.h"

namespace backup {

void remove_interrupted_writes(const QString &destino, bool whole_library) noexcept {
    try {
        static const QRegularExpression pending(QStringLiteral("^\\.trv-[0-9a-f]{16}\\.part$"));
        QDirIterator it(whole_library ? destino : backup_io::_dest_index_dir(destino),
                        {QStringLiteral(".trv-*.part")}, QDir::Files | QDir::Hidden | QDir::System,
                        whole_library ? QDirIterator::Subdirectories : QDirIterator::NoIteratorFlags);
        while (it.hasNext()) {
            const QString path = it.next();
            if (pending.match(it.fileName()).hasMatch()) {
                QFile::remove(path);
            }
        }
    } catch (...) {
    }
}

UnfinishedRunMark::UnfinishedRunMark(const QString &index_dir)
    : path_(backup_io::_norm_join({index_dir, QStringLiteral("unfinished-run")})),
      was_left_(fs_paths::somethingExistsAt(path_)) {}

void UnfinishedRunMark::set() noexcept {
    // Not flushed: the file systems that journal their changes keep them in order, so a
    // temporary file that outlives a power cut finds the mark made before it; elsewhere
    // the index folder, where nearly all of them are, is cleared at every start anyway.
    QFile mark(path_);
    mark.open(QIODevice::WriteOnly);
}

void UnfinishedRunMark::clear() noexcept { QFile::remove(path_); }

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
    const std::vector<backup_index::ItemRecords> notes = trv_index.pending();
    std::vector<const backup_index::ItemRecords *> missing;
    for (const backup_index::ItemRecords &noted : notes) {
        if (isInPlace(destino, noted)) {
            trv_index.record_item(noted);
        } else {
            missing.push_back(&noted);
        }
    }
    // Undone only once the others are made: a further copy of a content made after the
    // content's own row is gone would take that row's place.
    for (const backup_index::ItemRecords *noted : missing) {
        // The records made before the move stand for nothing: the source is taken afresh.
        trv_index.forget_item(*noted);
    }
    for (const backup_index::ItemRecords &noted : notes) {
        // A folder made for the temporary file and left empty goes, as the item's own
        // run would have removed it.
        _prune_empty_dirs(backup_io::_norm_join({destino, noted.staged_dir}), destino);
    }
}

}  // namespace backup
