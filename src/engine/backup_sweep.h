#pragma once

#include <QString>

namespace backup_index {
class TrvIndex;
}

namespace backup {

// Removes the temporary files (".trv-<16 hex digits>.part") that writes cut short by
// the end of the process left in the destination: always those of the index folder,
// where the run writes the contents it reads; those of the whole tree only when
// `whole_library` (an earlier run did not end). A finished write never leaves one.
// Never fails.
void remove_interrupted_writes(const QString &destino, bool whole_library) noexcept;

// A mark in the index folder that stands while a run may have temporary files anywhere
// in the library. A run that comes to its end has removed every file it began, so the
// mark survives only a run that was cut short: killed, failed, or stopped by a power
// cut. Only then must the next run look through the whole library for leftovers, which
// on a large library would take much of a run with nothing new.
class UnfinishedRunMark {
public:
    explicit UnfinishedRunMark(const QString &index_dir);

    // Did an earlier run leave the mark.
    bool was_left() const noexcept { return was_left_; }
    // Before the run's first temporary file. A mark that cannot be made is left out:
    // a folder that refuses it refuses the run's writes too.
    void set() noexcept;
    // Once the run has come to its end.
    void clear() noexcept;

private:
    QString path_;
    bool was_left_ = false;
};

// Finishes the items that a run cut short left between their records and the end of
// their move into the library: an item whose file is at its noted place (with the noted
// content, for an import) keeps (or gets) its records; every other item's records are
// undone with its note, so that its source is processed anew. Index failures are thrown.
void complete_interrupted_items(const QString &destino, backup_index::TrvIndex &trv_index);

}  // namespace backup
