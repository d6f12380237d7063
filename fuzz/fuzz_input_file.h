#pragma once

// The readers under test take file paths: each input is written to one scratch file
// per process, in a private temporary folder, and read back from there.

#include <QString>
#include <cstddef>
#include <cstdint>

namespace fuzz_targets {

// Writes `data` to the scratch file called `name` and returns its path. Aborts when
// the file cannot be written, since no result would then mean anything.
QString writeScratch(const QString &name, const std::uint8_t *data, std::size_t size);

// Path of another scratch file, not written.
QString scratchPath(const QString &name);

// Reports a broken contract and aborts, so that the fuzzer keeps the input.
[[noreturn]] void fail(const char *what, const char *detail = "");

}  // namespace fuzz_targets
