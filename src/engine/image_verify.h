#pragma once

// Our image structure verifier: recognises JPEG, PNG, WebP and TIFF from the content
// and checks their structure up to the compressed pixel data, without decoding any
// pixel. PNG files are checked further: every chunk's CRC-32 up to the end chunk.

#include <QString>
#include <QtGlobal>

#include "trv_error.h"

namespace image_verify {

// Images with more pixels than this (width and height each counted as at least 1)
// are refused as a decompression-bomb risk.
inline constexpr qint64 MAX_IMAGE_PIXELS = 2 * qint64(89'478'485);

// Unrecognised content, a damaged or cut-short structure, or an image that is too large.
TRV_DECLARE_ERROR(ImageError, trv::Error);

enum class Format { Jpeg, Png, Webp, Tiff };

struct ImageInfo {
    Format format = Format::Jpeg;
    qint64 width = 0;
    qint64 height = 0;
};

// Parses and verifies the file at `path`. Throws ImageError, or trv::OSError when the
// file cannot be opened.
ImageInfo verifyFile(const QString &path);

}  // namespace image_verify
