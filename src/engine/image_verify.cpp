/*
 * Recognises a JPEG, PNG, WebP or TIFF by its leading bytes, then walks that format's structure
 * without decoding pixels and returns the format with its width and height. verifyFile opens the
 * file and passes one Reader to the matching walker, which moves through the file by that Reader's
 * position. Structural defects, short reads and oversized images end the walk with an ImageError,
 * whereas a file that cannot be opened gives trv::OSError. Sizes taken from the file are held in
 * 64 bits and checked against its length before they are used to move on.
 */
#include "image_verify.h"

#include <zlib.h>

#include <QFile>
#include <algorithm>
#include <array>
#include <cstring>
#include <vector>

#include "backup_io_types.h"

namespace image_verify {

namespace {

// Reader over the file with bounds checks; every shortfall is a failure. It reads
// through a window of its own, so that the many small reads and short seeks of a walk
// over segments cost no system call each.
class Reader {
public:
    explicit Reader(QFile &file) : file_(file), size_(file.size()) {}

    qint64 size() const { return size_; }
    qint64 pos() const { return pos_; }

    void read(char *out, qint64 count) {
        // Written as a subtraction because pos_ never exceeds size_, so the right side cannot go
        // negative, while pos_ + count could overflow.
        if (count < 0 || count > size_ - pos_) {
            throw ImageError(QStringLiteral("file cut short at byte %1").arg(pos_));
        }
        while (count > 0) {
            // What the window still holds is used up first. With 10 KiB left in it, a 100 KiB read
            // copies those 10 and then takes the other 90 directly, leaving the window as it was.
            if (count >= WINDOW && !inWindow()) {
                // A long run goes straight from the file.
                readFile(out, count);
                return;
            }
            // The length was checked above, so this happens when the file has shrunk since size_
            // was taken or the disk read fails.
            if (!fill()) {
                throw ImageError(QStringLiteral("file cut short at byte %1").arg(pos_));
            }
            const qint64 n = std::min(count, windowStart_ + windowLength_ - pos_);
            std::memcpy(out, window_.data() + (pos_ - windowStart_), size_t(n));
            out += n;
            pos_ += n;
            count -= n;
        }
    }
    void seek(qint64 offset) {
        // An offset equal to the size is accepted: a last segment may end exactly there, and the
        // next read then reports the shortfall.
        if (offset < 0 || offset > size_) {
            throw ImageError(QStringLiteral("offset %1 lies outside the file").arg(offset));
        }
        // The file itself is not moved here; readFile() and fill() seek it when they need bytes,
        // so a hop inside the window costs nothing.
        pos_ = offset;
    }

    // Moves to the next byte of the given value; false at the end of the file.
    bool seekToByte(char value) {
        // Stops on the found byte without consuming it. When a window holds no match, pos_ lands
        // just past its end, which makes the next fill() load the following part.
        while (fill()) {
            const char *begin = window_.data() + (pos_ - windowStart_);
            const char *end = window_.data() + windowLength_;
            const char *found = std::find(begin, end, value);
            pos_ += found - begin;
            if (found != end) {
                return true;
            }
        }
        return false;
    }

    quint8 u8() {
        char c = 0;
        read(&c, 1);
        return quint8(c);
    }
    quint16 u16(bool bigEndian) {
        std::array<char, 2> b{};
        read(b.data(), 2);
        // The casts to quint8 matter where char is signed: a byte such as 0xFF would otherwise be
        // extended to a negative number and spoil the upper half.
        return bigEndian ? quint16((quint8(b[0]) << 8) | quint8(b[1]))
                         : quint16((quint8(b[1]) << 8) | quint8(b[0]));
    }
    quint32 u32(bool bigEndian) {
        // Two statements fix the order of the reads, which one expression would leave open. Bytes
        // 00 00 01 02 give 0x00000102 in big-endian order and 0x02010000 in little-endian order.
        const quint32 first = u16(bigEndian);
        const quint32 second = u16(bigEndian);
        return bigEndian ? (first << 16) | second : (second << 16) | first;
    }

private:
    static constexpr qint64 WINDOW = 64 * 1024;

    // With the initial length of 0 this is false for every position, so the first access loads the
    // window.
    bool inWindow() const { return pos_ >= windowStart_ && pos_ < windowStart_ + windowLength_; }

    void readFile(char *out, qint64 count) {
        if (!file_.seek(pos_) || file_.read(out, count) != count) {
            throw ImageError(QStringLiteral("file cut short at byte %1").arg(pos_));
        }
        pos_ += count;
    }

    // Makes the window hold the byte at the current position; false at the end.
    bool fill() {
        if (inWindow()) {
            return true;
        }
        if (pos_ >= size_ || !file_.seek(pos_)) {
            return false;
        }
        // The window starts at the wanted byte, not at an aligned offset, and may come back
        // shorter than WINDOW near the end of the file.
        const qint64 got = file_.read(window_.data(), WINDOW);
        if (got <= 0) {
            return false;
        }
        windowStart_ = pos_;
        windowLength_ = got;
        return true;
    }

    QFile &file_;
    qint64 size_;
    qint64 pos_ = 0;
    std::vector<char> window_ = std::vector<char>(size_t(WINDOW));
    qint64 windowStart_ = 0;
    qint64 windowLength_ = 0;
};

// Integer division gives the same answer as the product would: with a limit of 100 and a height of
// 30 the quotient is 3, so a width of 3 (90 pixels) passes and 4 (120) is refused. A side of 0
// counts as 1, which keeps the divisor from being zero.
void checkPixelCount(qint64 width, qint64 height) {
    // Compared by division: two 32-bit sides can overflow a 64-bit product.
    if (std::max<qint64>(width, 1) > MAX_IMAGE_PIXELS / std::max<qint64>(height, 1)) {
        throw ImageError(QStringLiteral("image of %1 x %2 pixels exceeds the limit of %3 pixels")
                             .arg(width)
                             .arg(height)
                             .arg(MAX_IMAGE_PIXELS));
    }
}

// ---- JPEG: marker segments from SOI to the first scan header ---------------------

bool isStartOfFrame(quint8 marker) {
    // C4, C8 and CC lie inside the range but are no frame headers: they stand for Huffman tables,
    // a reserved extension and arithmetic coding conditions.
    return marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
}

// Hops from segment to segment by their stated lengths, so markers inside a segment, such as those
// of an embedded thumbnail, are not taken for the image's own. It ends at the first scan header,
// by which time a frame header must have given the size.
ImageInfo verifyJpeg(Reader &in) {
    in.seek(2);
    ImageInfo info{Format::Jpeg, 0, 0};
    bool haveFrame = false;
    for (;;) {
        // Stray bytes between segments are skipped, as decoders do: such files display.
        if (!in.seekToByte(char(0xFF))) {
            throw ImageError(QStringLiteral("JPEG: the file ends before the scan"));
        }
        in.u8();
        quint8 marker = in.u8();
        while (marker == 0xFF) {  // fill bytes
            marker = in.u8();
        }
        if (marker == 0x00 || marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7)) {
            continue;  // a stuffed 0xFF among stray bytes, or markers without a segment
        }
        if (marker == 0xD8 || marker == 0xD9) {
            throw ImageError(QStringLiteral("JPEG: unexpected marker %1 before the scan").arg(marker, 2, 16));
        }
        const qint64 length = in.u16(true);
        if (length < 2) {
            throw ImageError(QStringLiteral("JPEG: segment length %1 is too short").arg(length));
        }
        // The stated length includes its own two bytes, which are already read: a length of 17
        // leaves 15 bytes to pass.
        const qint64 segmentEnd = in.pos() + length - 2;
        if (segmentEnd > in.size()) {
            throw ImageError(QStringLiteral("JPEG: segment runs past the end of the file"));
        }
        if (isStartOfFrame(marker)) {
            // Two length bytes, one of precision, two each for height and width and one component
            // count make 8.
            if (length < 8) {
                throw ImageError(QStringLiteral("JPEG: frame header too short"));
            }
            in.u8();  // sample precision
            info.height = in.u16(true);
            info.width = in.u16(true);
            checkPixelCount(info.width, info.height);
            haveFrame = true;
        } else if (marker == 0xDA) {
            if (!haveFrame) {
                throw ImageError(QStringLiteral("JPEG: scan before any frame header"));
            }
            return info;  // the compressed data follows; it is not decoded
        }
        // Jumps from the segment's start values, not from where reading stopped, so the unread
        // rest of a frame header is passed too.
        in.seek(segmentEnd);
    }
}

// ---- PNG: every chunk with its CRC-32 up to IEND --------------------------------

bool isChunkLetter(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

// Reads chunk after chunk from behind the 8-byte signature, each as length, type, data and CRC.
// The order of the tests matters: the header chunk is required before anything else is
// interpreted.
ImageInfo verifyPng(Reader &in) {
    in.seek(8);
    ImageInfo info{Format::Png, 0, 0};
    bool first = true;
    bool haveData = false;
    std::vector<char> buffer;
    for (;;) {
        const qint64 length = in.u32(true);
        if (length > 0x7FFFFFFF) {
            throw ImageError(QStringLiteral("PNG: chunk length %1 out of range").arg(length));
        }
        std::array<char, 4> type{};
        in.read(type.data(), 4);
        if (!std::all_of(type.begin(), type.end(), isChunkLetter)) {
            throw ImageError(QStringLiteral("PNG: bad chunk type at byte %1").arg(in.pos() - 4));
        }
        const QByteArray name(type.data(), 4);
        // One comparison covers both faults: a first chunk that is not IHDR, and an IHDR that
        // comes later.
        if (first != (name == "IHDR")) {
            throw ImageError(QStringLiteral("PNG: the header chunk must come first, and only once"));
        }
        if (name == "IEND") {
            if (!haveData) {
                throw ImageError(QStringLiteral("PNG: no image data before the end chunk"));
            }
            // The walk stops at the end chunk's name; its CRC and any bytes behind it are not
            // read.
            return info;
        }
        if (first && length != 13) {
            throw ImageError(QStringLiteral("PNG: header chunk of %1 bytes").arg(length));
        }
        haveData = haveData || name == "IDAT";
        // The CRC covers the type and the data but not the length, so it starts with the four type
        // bytes.
        uLong crc = crc32_z(0L, reinterpret_cast<const Bytef *>(type.data()), 4);
        for (qint64 left = length; left > 0;) {
            // Working in pieces keeps the buffer at CHUNK_SIZE or less, even when a damaged length
            // claims up to 2 GiB.
            const qint64 piece = std::min(left, backup_io::CHUNK_SIZE);
            buffer.resize(static_cast<size_t>(piece));
            in.read(buffer.data(), piece);
            if (first && left == length) {
                const auto be32 = [&](int at) {
                    // The top byte is widened before its shift, because moving a value of 0x80 or
                    // more by 24 does not fit a 32-bit int.
                    return (qint64(quint8(buffer[at])) << 24) | (quint8(buffer[at + 1]) << 16) |
                           (quint8(buffer[at + 2]) << 8) | quint8(buffer[at + 3]);
                };
                info.width = be32(0);
                info.height = be32(4);
                checkPixelCount(info.width, info.height);
            }
            crc = crc32_z(crc, reinterpret_cast<const Bytef *>(buffer.data()), static_cast<z_size_t>(piece));
            left -= piece;
        }
        if (in.u32(true) != static_cast<quint32>(crc)) {
            throw ImageError(
                QStringLiteral("PNG: CRC-32 mismatch in chunk %1").arg(QString::fromLatin1(name)));
        }
        first = false;
    }
}

// ---- WebP: RIFF chunk layout and the image header of the first chunk -------------

void readWebpFirstChunk(Reader &in, const QByteArray &fourcc, qint64 size, ImageInfo &info) {
    // Takes the canvas or frame size from the first chunk, whose position must be just behind its
    // 8-byte header. The last branch can assume VP8X because verifyFile lets no other tag through.
    std::array<char, 10> b{};
    const auto u = [&](int i) { return qint64(quint8(b[i])); };
    if (fourcc == "VP8 ") {
        if (size < 10) {
            throw ImageError(QStringLiteral("WebP: VP8 chunk too short"));
        }
        in.read(b.data(), 10);
        // A clear lowest bit marks a key frame, and 9D 01 2A is the start code that follows the
        // three-byte frame tag.
        if ((u(0) & 1) != 0 || u(3) != 0x9D || u(4) != 0x01 || u(5) != 0x2A) {
            throw ImageError(QStringLiteral("WebP: VP8 data does not open with a key frame"));
        }
        // The low 14 bits are the size and the top two a scaling hint. Bytes 80 47 read as 0x4780,
        // and the mask leaves 0x0780, which is 1920.
        info.width = (u(6) | (u(7) << 8)) & 0x3FFF;
        info.height = (u(8) | (u(9) << 8)) & 0x3FFF;
    } else if (fourcc == "VP8L") {
        if (size < 5) {
            throw ImageError(QStringLiteral("WebP: VP8L chunk too short"));
        }
        in.read(b.data(), 5);
        if (u(0) != 0x2F) {
            throw ImageError(QStringLiteral("WebP: bad VP8L signature"));
        }
        // Both sides are packed as 14 bits each, less one. Bytes 7F C7 0D 01 make 0x010DC77F: the
        // low 14 bits are 1919 and the next 14 are 1079, hence 1920 x 1080.
        const qint64 bits = u(1) | (u(2) << 8) | (u(3) << 16) | (u(4) << 24);
        info.width = (bits & 0x3FFF) + 1;
        info.height = ((bits >> 14) & 0x3FFF) + 1;
    } else {  // VP8X
        if (size < 10) {
            throw ImageError(QStringLiteral("WebP: VP8X chunk too short"));
        }
        in.read(b.data(), 10);
        // Four bytes of flags and reserved space come first, then each side in three bytes, less
        // one: 7F 07 00 is 1919, so the width is 1920.
        info.width = (u(4) | (u(5) << 8) | (u(6) << 16)) + 1;
        info.height = (u(7) | (u(8) << 8) | (u(9) << 16)) + 1;
    }
    checkPixelCount(info.width, info.height);
}

ImageInfo verifyWebp(Reader &in) {
    in.seek(4);
    // The RIFF size counts from byte 8, after the tag and the size field. Bytes behind that end
    // are tolerated and not looked at.
    const qint64 riffEnd = 8 + qint64(in.u32(false));
    if (riffEnd > in.size()) {
        throw ImageError(
            QStringLiteral("WebP: file cut short (RIFF size %1, file %2)").arg(riffEnd).arg(in.size()));
    }
    ImageInfo info{Format::Webp, 0, 0};
    bool haveImage = false;
    qint64 at = 12;
    // Fewer than 8 bytes left cannot hold a chunk header, so they end the walk without an error.
    while (at + 8 <= riffEnd) {
        in.seek(at);
        std::array<char, 4> tag{};
        in.read(tag.data(), 4);
        const QByteArray fourcc(tag.data(), 4);
        const qint64 size = in.u32(false);
        const qint64 dataEnd = at + 8 + size;
        if (dataEnd > riffEnd) {
            throw ImageError(
                QStringLiteral("WebP: chunk %1 runs past the end").arg(QString::fromLatin1(fourcc)));
        }
        if (at == 12) {
            readWebpFirstChunk(in, fourcc, size, info);
        }
        // VP8X only describes the canvas, so it does not count as image data; a still image chunk
        // or an animation frame must follow.
        haveImage = haveImage || fourcc == "VP8 " || fourcc == "VP8L" || fourcc == "ANMF";
        // A chunk at 12 with 5 bytes of data ends at 25, and the next starts at 26. The padding is
        // left out of the bounds check above, so a last chunk without it still passes.
        at = dataEnd + (size & 1);  // chunks are padded to an even size
    }
    if (!haveImage) {
        throw ImageError(QStringLiteral("WebP: no image data"));
    }
    return info;
}

// ---- TIFF: header and first image directory --------------------------------------

qint64 tiffTypeSize(quint16 type) {
    // Bytes taken by one value of each field type. The 0 for an unknown type makes verifyTiff see
    // no outside values and step over the entry.
    switch (type) {
        case 1:
        case 2:
        case 6:
        case 7:
            return 1;
        case 3:
        case 8:
            return 2;
        case 4:
        case 9:
        case 11:
        case 13:
            return 4;
        case 5:
        case 10:
        case 12:
            return 8;
        default:
            return 0;  // unknown types are skipped, as readers do
    }
}

ImageInfo verifyTiff(Reader &in, bool bigEndian) {
    in.seek(4);
    const qint64 ifd = in.u32(bigEndian);
    // The header itself fills the first 8 bytes, so a directory cannot begin inside it.
    if (ifd < 8) {
        throw ImageError(QStringLiteral("TIFF: first directory at offset %1").arg(ifd));
    }
    in.seek(ifd);
    const quint16 count = in.u16(bigEndian);
    if (count == 0) {
        throw ImageError(QStringLiteral("TIFF: empty first directory"));
    }
    ImageInfo info{Format::Tiff, 0, 0};
    bool haveWidth = false, haveHeight = false, haveData = false;
    for (quint16 i = 0; i < count; ++i) {
        const quint16 tag = in.u16(bigEndian);
        const quint16 type = in.u16(bigEndian);
        const qint64 n = in.u32(bigEndian);
        const qint64 fieldPos = in.pos();
        // Computed in 64 bits: a count near 2^32 times 8 still fits.
        const qint64 bytes = n * tiffTypeSize(type);
        // Up to four bytes sit in the entry itself; more are stored elsewhere and the field holds
        // their offset. Two 16-bit values (4 bytes) stay in place, one rational (8 bytes) does
        // not.
        if (bytes > 4) {
            const qint64 offset = in.u32(bigEndian);
            if (offset + bytes > in.size()) {
                throw ImageError(QStringLiteral("TIFF: values of tag %1 lie outside the file").arg(tag));
            }
        } else if (n >= 1 && (type == 3 || type == 4)) {
            // A 16-bit value occupies the first two bytes of the field in either byte order, so it
            // is read from there and not cut out of a 32-bit number.
            const qint64 value = type == 3 ? qint64(in.u16(bigEndian)) : qint64(in.u32(bigEndian));
            if (tag == 256) {
                info.width = value;
                haveWidth = true;
            } else if (tag == 257) {
                info.height = value;
                haveHeight = true;
            }
        }
        haveData = haveData || tag == 273 || tag == 324;  // strip or tile offsets
        // Each entry is 12 bytes, the last four being this field. Seeking from its start lines up
        // the next entry whether 0, 2 or 4 bytes of it were read.
        in.seek(fieldPos + 4);
    }
    in.u32(bigEndian);  // offset of the next directory: must be present
    if (!haveWidth || !haveHeight || !haveData) {
        throw ImageError(QStringLiteral("TIFF: first directory lacks the image size or data offsets"));
    }
    checkPixelCount(info.width, info.height);
    return info;
}

}  // namespace

ImageInfo verifyFile(const QString &path) {
    QFile file(path);
    // The reader keeps a window of its own.
    if (!file.open(QIODevice::ReadOnly | QIODevice::Unbuffered)) {
        throw trv::OSError(QStringLiteral("cannot open '%1': %2").arg(path, file.errorString()));
    }
    Reader in(file);
    std::array<char, 16> head{};
    // Moves the file but not the Reader, which seeks before each of its own file reads and so
    // still starts at 0.
    const qint64 got = file.read(head.data(), head.size());
    // A failed read returns -1 and is treated as an empty head, which matches no format and ends
    // in the last error.
    const QByteArray h(head.data(), std::max<qint64>(got, 0));
    if (h.startsWith("\xFF\xD8\xFF")) {
        return verifyJpeg(in);
    }
    if (h.startsWith("\x89PNG\r\n\x1A\n")) {
        return verifyPng(in);
    }
    // All 16 bytes are needed because the first chunk's tag lies at 12 to 15. Any other tag there
    // falls through to the error at the end.
    if (h.size() >= 16 && h.startsWith("RIFF") && h.mid(8, 4) == "WEBP") {
        const QByteArray chunk = h.mid(12, 4);
        if (chunk == "VP8 " || chunk == "VP8L" || chunk == "VP8X") {
            return verifyWebp(in);
        }
    }
    // The literal keeps its length, zero byte included; as a plain C string the pattern would end
    // at the zero, and the big-endian one below would match on "MM" alone.
    if (h.startsWith(QByteArrayLiteral("II\x2A\x00"))) {
        return verifyTiff(in, false);
    }
    if (h.startsWith(QByteArrayLiteral("MM\x00\x2A"))) {
        return verifyTiff(in, true);
    }
    throw ImageError(QStringLiteral("'%1' holds no image format that is known here").arg(path));
}

}  // namespace image_verify
