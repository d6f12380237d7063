#pragma once

#include <QString>

namespace backup {

// Removes the temporary files (".trv-<16 hex digits>.part") that writes cut short by
// the end of the process left in the destination tree; a finished write never leaves
// one. Never fails.
void remove_interrupted_writes(const QString &destino) noexcept;

}  // namespace backup
