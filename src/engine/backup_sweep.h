#pragma once

#include <QString>

namespace backup_index {
class TrvIndex;
}

namespace backup {

// Removes the temporary files (".trv-<16 hex digits>.part") that writes cut short by
// the end of the process left in the destination tree; a finished write never leaves
// one. Never fails.
void remove_interrupted_writes(const QString &destino) noexcept;

// Finishes the items that a run cut short left between their records and the end of
// their move into the library: an item whose file is at its noted place (with the noted
// content, for an import) keeps (or gets) its records; every other item's records are
// undone with its note, so that its source is processed anew. Index failures are thrown.
void complete_interrupted_items(const QString &destino, backup_index::TrvIndex &trv_index);

}  // namespace backup
