#pragma once

// One function per fuzzed reader. Each takes arbitrary bytes, runs the reader the way
// the program does, and aborts when the reader breaks its contract (a crash, a failure
// of a kind it never throws, or a result that contradicts itself). Failures that the
// reader documents for bad input are expected and ignored.

#include <cstddef>
#include <cstdint>

namespace fuzz_targets {

// ZIP archive: entry list, then every entry read to its end.
int zip_archive(const std::uint8_t *data, std::size_t size);
// Image structure verifier over one file.
int image_structure(const std::uint8_t *data, std::size_t size);
// Settings document: load, and the language read; a loaded document survives a rewrite.
int settings_document(const std::uint8_t *data, std::size_t size);
// Update-policy response body: decoding, JSON, the announced version and download address.
int policy_response(const std::uint8_t *data, std::size_t size);

}  // namespace fuzz_targets
