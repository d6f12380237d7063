#pragma once

// Decoder for ZIP entries compressed with LZMA (method 14), which the libzip of
// our platforms cannot decode. It reads the entry's compressed bytes from a raw
// source and yields the uncompressed content, checking the size and CRC-32 that
// the central directory states.

#include <functional>
#include <memory>

#include "zip_reader.h"

namespace zip_lzma {

// Reads at most `maxSize` compressed bytes; 0 at the end; throws on failure.
using RawSource = std::function<qint64(char *buffer, qint64 maxSize)>;

// `entryName` only labels failures.
std::unique_ptr<zip_reader::EntryStream> openDecoder(RawSource raw, qint64 uncompressedSize,
                                                     quint32 expectedCrc, const QString &entryName);

}  // namespace zip_lzma
