#pragma once

// Getting writes onto the disk. A file is only safe once its bytes and its name are
// there; the system otherwise keeps both in memory for seconds, and a power cut or a
// pulled disk loses them.

#include <QString>

namespace durable_fs {

// Writes out every change made so far on the file system that holds `folder` (file
// bytes, names, folders) and waits until the disk has it. False where the system has no
// such call; each file is then flushed on its own as it is written and moved. Throws
// trv::OSError when the flush fails.
bool flush_file_system(const QString &folder);

// Whether flush_file_system() flushes anything on this system.
bool flushes_file_systems() noexcept;

}  // namespace durable_fs
