#pragma once

// Small helpers of the organiser's per-item pipeline.

#include <QString>
#include <functional>

#include "backup_io_types.h"

namespace backup {

// "DAMAGED:" and the SHA-1 of the source identifier: the index key of a quarantined
// item, unique per source and never equal to a content hash. Never fails.
QString _damaged_hash_for_source(const QString &source_id) noexcept;

// The album of a Takeout entry as the destination tree spells it; empty for every
// other item and for an entry without an album. Never fails.
QString _album_key_for_item(const backup_io::MediaItem &item) noexcept;

// The first name stem + "__c" + n + extension (n = 1, 2, ...) that no entry of
// `dst_dir` bears. Failures of the file system reach the caller.
QString _unique_conflict_name(const QString &dst_dir, const QString &filename);
// The same, with `taken` telling whether a path is in use.
QString _unique_conflict_name(const QString &dst_dir, const QString &filename,
                              const std::function<bool(const QString &)> &taken);

// Removes empty folders from `start_dir` upward, never `stop_dir` itself nor anything
// outside it. Never fails.
void _prune_empty_dirs(const QString &start_dir, const QString &stop_dir) noexcept;

}  // namespace backup
