#include "zip_plain.h"

#include <QStringDecoder>
#include <QtEndian>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <filesystem>
#include <limits>

#include "fs_paths.h"
#include "zip_repair.h"

#ifdef _WIN32
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace zip_plain {

using zip_reader::ZipError;

// ---- The file ------------------------------------------------------------------

std::unique_ptr<PositionedFile> PositionedFile::open(const QString &path) {
    const std::filesystem::path native = fs_paths::existingFsPath(path);
    std::unique_ptr<PositionedFile> file(new PositionedFile);
#ifdef _WIN32
    // Others may still delete, rename or replace the archive while a run keeps it open.
    const HANDLE handle = CreateFileW(native.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                      nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        return nullptr;
    }
    file->handle_ = handle;
    LARGE_INTEGER size;
    if (!GetFileSizeEx(handle, &size)) {
        return nullptr;
    }
    file->size_ = size.QuadPart;
#else
    file->fd_ = ::open(native.c_str(), O_RDONLY | O_CLOEXEC);
    if (file->fd_ < 0) {
        return nullptr;
    }
    struct stat st {};
    if (::fstat(file->fd_, &st) != 0 || !S_ISREG(st.st_mode)) {
        return nullptr;
    }
    file->size_ = st.st_size;
#endif
    return file;
}

PositionedFile::~PositionedFile() {
#ifdef _WIN32
    if (handle_ != nullptr) {
        CloseHandle(handle_);
    }
#else
    if (fd_ >= 0) {
        ::close(fd_);
    }
#endif
}

qint64 PositionedFile::readAt(qint64 offset, char *out, qint64 count) const {
    if (offset < 0 || count < 0) {
        return -1;
    }
    qint64 done = 0;
    while (done < count) {
        const qint64 want = std::min<qint64>(count - done, 1 << 30);
#ifdef _WIN32
        OVERLAPPED at{};
        const auto position = static_cast<quint64>(offset + done);
        at.Offset = static_cast<DWORD>(position & 0xFFFFFFFFu);
        at.OffsetHigh = static_cast<DWORD>(position >> 32);
        DWORD got = 0;
        if (!ReadFile(handle_, out + done, static_cast<DWORD>(want), &got, &at)) {
            if (GetLastError() == ERROR_HANDLE_EOF) {
                break;
            }
            return -1;
        }
        const qint64 n = got;
#else
        const ssize_t n = ::pread(fd_, out + done, static_cast<size_t>(want), static_cast<off_t>(offset + done));
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return -1;
        }
#endif
        if (n == 0) {
            break;
        }
        done += n;
    }
    return done;
}

namespace {

constexpr quint32 SIG_RECORD = 0x02014b50u;
constexpr quint32 SIG_END64 = 0x06064b50u;
constexpr quint32 SIG_LOCATOR64 = 0x07064b50u;
constexpr qint64 RECORD_FIXED = 46;
constexpr qint64 END_SIZE = 22;
constexpr qint64 LOCATOR64_SIZE = 20;
constexpr qint64 END64_SIZE = 56;
constexpr qint64 LOCAL_FIXED = 30;
// How far from the end libzip looks for the end record: a full comment and the locator.
constexpr qint64 END_SEARCH = END_SIZE + 0xFFFF + LOCATOR64_SIZE;

constexpr quint16 FLAG_ENCRYPTED = 0x0001;
constexpr quint16 FLAG_STRONG_ENCRYPTION = 0x0040;
constexpr quint16 FLAG_MASKED_HEADERS = 0x2000;
constexpr quint16 METHOD_STORE = 0;
constexpr quint16 METHOD_DEFLATE = 8;

constexpr quint16 EXTRA_ZIP64 = 0x0001;
// Extra fields that make libzip read a record otherwise than as it stands.
constexpr std::array<quint16, 3> EXTRA_REREAD = {0x7075 /* UTF-8 name */, 0x6375 /* UTF-8 comment */,
                                                  0x9901 /* AES */};
constexpr quint32 WIDE32 = 0xFFFFFFFFu;
// Sizes and offsets beyond this are damage that libzip is left to judge.
constexpr quint64 MAX_WIDE_VALUE = quint64(1) << 62;

using zip_central_directory::le16;
using zip_central_directory::le32;
using zip_central_directory::le64;

bool readExactly(const PositionedFile &file, qint64 offset, char *out, qint64 count) {
    return file.readAt(offset, out, count) == count;
}

// ---- Names ----------------------------------------------------------------------

// A byte below the space other than tab, CR and LF: libzip takes no such name for plain
// text, and a NUL would cut libzip's name short.
bool hasControlByte(const QByteArray &bytes) {
    return std::any_of(bytes.begin(), bytes.end(), [](char c) {
        const auto b = quint8(c);
        return b < 0x20 && b != '\t' && b != '\r' && b != '\n';
    });
}

bool isStrictUtf8(const QByteArray &bytes) {
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    const QString ignored = decoder.decode(bytes);
    return !decoder.hasError();
}

bool isAscii(const QByteArray &bytes) {
    return std::all_of(bytes.begin(), bytes.end(), [](char c) { return quint8(c) < 0x80; });
}

// The name as libzip gives it (strict encoding): the bytes when flagged UTF-8, code page
// 437 otherwise. None where libzip's reading is not certain to be this one.
std::optional<QString> listedName(const QByteArray &raw, bool utf8) {
    if (raw.isEmpty() || hasControlByte(raw)) {
        return std::nullopt;
    }
    if (utf8) {
        if (!isStrictUtf8(raw)) {
            return std::nullopt;
        }
        return QString::fromUtf8(raw);
    }
    if (isAscii(raw)) {
        return QString::fromLatin1(raw);
    }
    // libzip gives these bytes the glyphs of code page 437 in a name that is not ASCII.
    if (std::any_of(raw.begin(), raw.end(), [](char c) { return c == '\t' || c == '\r' || c == '\n' || c == 0x7f; })) {
        return std::nullopt;
    }
    return zip_repair::fromCodePage437(raw);
}

// ---- Records --------------------------------------------------------------------

struct ExtraField {
    bool plain = false;
    const char *zip64 = nullptr;  // the data of its ZIP64 block
    qint64 zip64Size = 0;
    int zip64Blocks = 0;
};

ExtraField scanExtraField(const char *p, qint64 length) {
    ExtraField field;
    while (length > 0) {
        if (length < 4) {
            return field;
        }
        const quint16 id = le16(p);
        const qint64 size = le16(p + 2);
        if (size > length - 4 || std::find(EXTRA_REREAD.begin(), EXTRA_REREAD.end(), id) != EXTRA_REREAD.end()) {
            return field;
        }
        if (id == EXTRA_ZIP64) {
            field.zip64 = p + 4;
            field.zip64Size = size;
            ++field.zip64Blocks;
        }
        p += 4 + size;
        length -= 4 + size;
    }
    field.plain = true;
    return field;
}

// The sizes and offset that the record states as all ones, from its one ZIP64 block,
// which must hold exactly those, in the order of the format. False when it does not.
bool widenFromZip64(const ExtraField &field, quint64 &size, quint64 &compressed, quint64 &offset) {
    const int wide = int(size == WIDE32) + int(compressed == WIDE32) + int(offset == WIDE32);
    if (wide == 0) {
        return field.zip64Blocks == 0;
    }
    if (field.zip64Blocks != 1 || field.zip64Size != 8 * wide) {
        return false;
    }
    const char *at = field.zip64;
    for (quint64 *value : {&size, &compressed, &offset}) {
        if (*value == WIDE32) {
            *value = le64(at);
            at += 8;
        }
    }
    return size <= MAX_WIDE_VALUE && compressed <= MAX_WIDE_VALUE && offset <= MAX_WIDE_VALUE;
}

// The record that starts at `p` (with `available` bytes there), or none when it is not
// plain. `length` receives the record's length.
std::optional<Record> parseRecord(const char *p, qint64 available, qint64 &length) {
    if (available < RECORD_FIXED || le32(p) != SIG_RECORD) {
        return std::nullopt;
    }
    const quint16 flags = le16(p + 8);
    const quint16 method = le16(p + 10);
    quint64 compressed = le32(p + 20);
    quint64 size = le32(p + 24);
    const qint64 nameLength = le16(p + 28);
    const qint64 extraLength = le16(p + 30);
    const qint64 commentLength = le16(p + 32);
    const quint16 disk = le16(p + 34);
    quint64 offset = le32(p + 42);
    length = RECORD_FIXED + nameLength + extraLength + commentLength;
    if (available < length) {
        return std::nullopt;
    }
    if ((flags & (FLAG_ENCRYPTED | FLAG_STRONG_ENCRYPTION | FLAG_MASKED_HEADERS)) != 0 ||
        (method != METHOD_STORE && method != METHOD_DEFLATE) || disk != 0) {
        return std::nullopt;
    }
    const bool utf8 = (flags & zip_central_directory::FLAG_UTF8) != 0;
    const char *name = p + RECORD_FIXED;
    const char *extra = name + nameLength;
    const char *comment = extra + extraLength;
    const ExtraField field = scanExtraField(extra, extraLength);
    if (!field.plain || !widenFromZip64(field, size, compressed, offset)) {
        return std::nullopt;
    }
    if (utf8 && commentLength > 0) {
        const QByteArray text(comment, commentLength);
        if (hasControlByte(text) || !isStrictUtf8(text)) {
            return std::nullopt;
        }
    }
    std::optional<QString> listed = listedName(QByteArray(name, nameLength), utf8);
    if (!listed) {
        return std::nullopt;
    }
    Record record;
    record.name = std::move(*listed);
    record.method = method;
    record.crc32 = le32(p + 16);
    record.compressedSize = qint64(compressed);
    record.size = qint64(size);
    record.localOffset = qint64(offset);
    record.stamp = {le16(p + 14), le16(p + 12)};
    return record;
}

// ---- The end records --------------------------------------------------------------

struct Span {
    qint64 start = 0;
    qint64 size = 0;
    quint64 count = 0;
};

bool fitsOrAllOnes(quint64 plain, quint64 wide, quint64 allOnes) {
    return plain == allOnes || plain == wide;
}

// Where the directory lies. None unless the archive ends in its one end record (and
// comment), the directory runs from the offset stated up to it, and nothing of it asks
// for the several disks or the guesses that libzip would take.
std::optional<Span> locateDirectory(const PositionedFile &file) {
    const qint64 fileSize = file.size();
    if (fileSize < END_SIZE) {
        return std::nullopt;
    }
    const qint64 tailStart = std::max<qint64>(0, fileSize - END_SEARCH);
    QByteArray tail(fileSize - tailStart, Qt::Uninitialized);
    if (!readExactly(file, tailStart, tail.data(), tail.size())) {
        return std::nullopt;
    }
    const QByteArray endSignature = QByteArrayLiteral("PK\x05\x06");
    const qsizetype endInTail = tail.indexOf(endSignature);
    if (endInTail < 0 || tail.indexOf(endSignature, endInTail + 1) >= 0 || endInTail + END_SIZE > tail.size()) {
        return std::nullopt;
    }
    const char *end = tail.constData() + endInTail;
    if (endInTail + END_SIZE + le16(end + 20) != tail.size() || le16(end + 4) != 0 || le16(end + 6) != 0 ||
        le16(end + 8) != le16(end + 10)) {
        return std::nullopt;
    }
    const qint64 endPos = tailStart + endInTail;
    const quint64 count = le16(end + 10);
    const quint64 size = le32(end + 12);
    const quint64 offset = le32(end + 16);
    if (endInTail < LOCATOR64_SIZE || le32(end - LOCATOR64_SIZE) != SIG_LOCATOR64) {
        if (offset + size != quint64(endPos)) {
            return std::nullopt;
        }
        return Span{qint64(offset), qint64(size), count};
    }
    const char *locator = end - LOCATOR64_SIZE;
    const qint64 end64Pos = endPos - LOCATOR64_SIZE - END64_SIZE;
    if (le32(locator + 4) != 0 || le64(locator + 8) != quint64(end64Pos) || le32(locator + 16) != 1 || end64Pos < 0) {
        return std::nullopt;
    }
    std::array<char, END64_SIZE> end64{};
    if (!readExactly(file, end64Pos, end64.data(), END64_SIZE)) {
        return std::nullopt;
    }
    const char *e = end64.data();
    const quint64 count64 = le64(e + 32);
    const quint64 size64 = le64(e + 40);
    const quint64 offset64 = le64(e + 48);
    if (le32(e) != SIG_END64 || le64(e + 4) != END64_SIZE - 12 || le32(e + 16) != 0 || le32(e + 20) != 0 ||
        le64(e + 24) != count64 || !fitsOrAllOnes(count, count64, 0xFFFF) || !fitsOrAllOnes(size, size64, 0xFFFFFFFFu) ||
        !fitsOrAllOnes(offset, offset64, 0xFFFFFFFFu) || offset64 > quint64(end64Pos) ||
        size64 != quint64(end64Pos) - offset64) {
        return std::nullopt;
    }
    return Span{qint64(offset64), qint64(size64), count64};
}

// Goes over the directory record by record, reading it a window at a time. Stops at
// the first record that is not plain (false) or when `onRecord` returns false (true).
class RecordWalk {
public:
    RecordWalk(const PositionedFile &file, qint64 start, qint64 size) : file_(file), next_(start), end_(start + size) {}

    // `onRecord(record offset, record)`.
    template <typename F>
    bool run(quint64 expected, F &&onRecord) {
        for (quint64 i = 0; i < expected; ++i) {
            const qint64 at = position();
            if (!fill()) {
                return false;
            }
            qint64 length = 0;
            std::optional<Record> record =
                parseRecord(window_.constData() + used_, window_.size() - used_, length);
            if (!record) {
                return false;
            }
            used_ += length;
            if (!onRecord(at, *record)) {
                return true;
            }
        }
        return position() == end_;
    }

private:
    static constexpr qint64 WINDOW = 1024 * 1024;  // more than the longest record

    qint64 position() const { return next_ - (window_.size() - used_); }

    // Keeps at least one longest record ahead in the window, as far as the directory goes.
    bool fill() {
        const qint64 ahead = window_.size() - used_;
        if (ahead >= RECORD_FIXED + 3 * 0xFFFF || next_ == end_) {
            return true;
        }
        window_.remove(0, used_);
        used_ = 0;
        const qint64 want = std::min(WINDOW - ahead, end_ - next_);
        const qsizetype old = window_.size();
        window_.resize(old + want);
        if (!readExactly(file_, next_, window_.data() + old, want)) {
            return false;
        }
        next_ += want;
        return true;
    }

    const PositionedFile &file_;
    qint64 next_;
    qint64 end_;
    QByteArray window_;
    qint64 used_ = 0;
};

// ---- Entry streams ------------------------------------------------------------

// Stored or deflated bytes of one entry, read where the local header says they begin
// and checked against the directory's size and CRC-32 at the end.
class PlainEntryStream final : public zip_reader::EntryStream {
public:
    PlainEntryStream(std::shared_ptr<const PositionedFile> file, QString path, const Record &record, qint64 dataStart)
        : file_(std::move(file)), path_(std::move(path)), name_(record.name), method_(record.method),
          crc_(record.crc32), size_(record.size), next_(dataStart), left_(record.compressedSize) {
        if (method_ == METHOD_DEFLATE) {
            if (inflateInit2(&zs_, -MAX_WBITS) != Z_OK) {
                throw ZipError(QStringLiteral("cannot read entry '%1' of '%2': the inflater cannot start").arg(name_, path_));
            }
            inflating_ = true;
            input_.resize(INPUT_CHUNK);
        }
    }
    ~PlainEntryStream() override {
        if (inflating_) {
            inflateEnd(&zs_);
        }
    }
    PlainEntryStream(const PlainEntryStream &) = delete;
    PlainEntryStream &operator=(const PlainEntryStream &) = delete;

    std::optional<quint32> checkedCrc() const override { return crc_; }

    qint64 read(char *buffer, qint64 maxSize) override {
        if (maxSize <= 0 || finished_) {
            return 0;
        }
        const qint64 n = method_ == METHOD_STORE ? readStored(buffer, std::min<qint64>(maxSize, 1 << 30))
                                                 : readDeflated(buffer, std::min<qint64>(maxSize, 1 << 30));
        if (n == 0) {
            finish();
            return 0;
        }
        seenCrc_ = quint32(crc32_z(seenCrc_, reinterpret_cast<const Bytef *>(buffer), z_size_t(n)));
        total_ += n;
        if (total_ > size_) {
            throw sizeMismatch();
        }
        return n;
    }

private:
    static constexpr qint64 INPUT_CHUNK = 64 * 1024;

    ZipError failure(const QString &why) const {
        return ZipError(QStringLiteral("cannot read entry '%1' of '%2': %3").arg(name_, path_, why));
    }
    ZipError sizeMismatch() const {
        return ZipError(QStringLiteral("entry '%1' does not hold the %2 bytes that the directory states")
                            .arg(name_)
                            .arg(size_));
    }

    // The next compressed bytes, up to `count`; throws when the file ends before them.
    qint64 take(char *out, qint64 count) {
        const qint64 want = std::min(count, left_);
        if (want == 0) {
            return 0;
        }
        const qint64 got = file_->readAt(next_, out, want);
        if (got < 0) {
            throw failure(QStringLiteral("the archive cannot be read"));
        }
        if (got == 0) {
            throw failure(QStringLiteral("the archive ends inside the entry's data"));
        }
        next_ += got;
        left_ -= got;
        return got;
    }

    qint64 readStored(char *buffer, qint64 maxSize) { return take(buffer, maxSize); }

    qint64 readDeflated(char *buffer, qint64 maxSize) {
        zs_.next_out = reinterpret_cast<Bytef *>(buffer);
        zs_.avail_out = static_cast<uInt>(maxSize);
        while (!streamEnded_) {
            if (zs_.avail_in == 0 && !inputEnded_) {
                const qint64 got = take(input_.data(), INPUT_CHUNK);
                inputEnded_ = got == 0;
                zs_.next_in = reinterpret_cast<Bytef *>(input_.data());
                zs_.avail_in = static_cast<uInt>(got);
            }
            const int ret = inflate(&zs_, Z_SYNC_FLUSH);
            const qint64 produced = maxSize - zs_.avail_out;
            if (ret == Z_STREAM_END) {
                // Bytes after the end of the deflated data are not the entry's.
                streamEnded_ = true;
                return produced;
            }
            if (ret == Z_BUF_ERROR && zs_.avail_in == 0) {
                if (inputEnded_) {
                    // Data that stop short fail the size or CRC-32 check at the end.
                    return produced;
                }
                continue;
            }
            if (ret != Z_OK) {
                throw failure(QStringLiteral("damaged deflated data (%1)").arg(QString::fromUtf8(zs_.msg ? zs_.msg : "")));
            }
            if (produced > 0) {
                return produced;
            }
        }
        return 0;
    }

    void finish() {
        finished_ = true;
        if (seenCrc_ != crc_) {
            throw failure(QStringLiteral("CRC-32 mismatch"));
        }
        if (total_ != size_) {
            throw sizeMismatch();
        }
    }

    std::shared_ptr<const PositionedFile> file_;
    QString path_;
    QString name_;
    quint16 method_;
    quint32 crc_;
    qint64 size_;
    qint64 next_;  // file offset of the next compressed byte
    qint64 left_;  // compressed bytes not yet taken
    z_stream zs_{};
    bool inflating_ = false;
    bool inputEnded_ = false;
    bool streamEnded_ = false;
    bool finished_ = false;
    QByteArray input_;
    quint32 seenCrc_ = 0;
    qint64 total_ = 0;
};

// An entry that states no bytes, stored or compressed: libzip gives it as empty without
// reading its local header or its data, and claims its CRC-32 all the same.
class EmptyEntryStream final : public zip_reader::EntryStream {
public:
    explicit EmptyEntryStream(quint32 crc) : crc_(crc) {}
    qint64 read(char *, qint64) override { return 0; }
    std::optional<quint32> checkedCrc() const override { return crc_; }

private:
    quint32 crc_;
};

}  // namespace

// ---- The directory --------------------------------------------------------------

std::optional<Directory> Directory::open(const QString &path) {
    std::shared_ptr<const PositionedFile> file = PositionedFile::open(path);
    if (!file) {
        return std::nullopt;
    }
    const std::optional<Span> span = locateDirectory(*file);
    // A directory of more records than it has room for is damage, not a reason to reserve.
    if (!span || span->count > quint64(span->size / RECORD_FIXED)) {
        return std::nullopt;
    }
    Directory directory;
    directory.path_ = path;
    directory.file_ = file;
    directory.start_ = span->start;
    directory.size_ = span->size;
    directory.recordOffsets_.reserve(span->count);
    RecordWalk walk(*file, span->start, span->size);
    const bool plain = walk.run(span->count, [&directory](qint64 at, const Record &) {
        directory.recordOffsets_.push_back(at);
        return true;
    });
    if (!plain) {
        return std::nullopt;
    }
    return directory;
}

void Directory::forEach(const std::function<bool(quint64, const Record &)> &visit) const {
    RecordWalk walk(*file_, start_, size_);
    quint64 index = 0;
    const bool read = walk.run(count(), [&](qint64, const Record &record) { return visit(index++, record); });
    if (!read) {
        throw ZipError(QStringLiteral("the directory of '%1' can no longer be read").arg(path_));
    }
}

Record Directory::at(quint64 index) const {
    const qint64 offset = recordOffsets_.at(index);
    std::array<char, RECORD_FIXED> fixed{};
    const auto unreadable = [&] {
        return ZipError(QStringLiteral("record %1 of '%2' can no longer be read").arg(index).arg(path_));
    };
    if (!readExactly(*file_, offset, fixed.data(), RECORD_FIXED)) {
        throw unreadable();
    }
    const qint64 length = RECORD_FIXED + qint64(le16(fixed.data() + 28)) + le16(fixed.data() + 30) + le16(fixed.data() + 32);
    QByteArray bytes(length, Qt::Uninitialized);
    std::copy(fixed.begin(), fixed.end(), bytes.data());
    qint64 parsed = 0;
    std::optional<Record> record;
    if (readExactly(*file_, offset + RECORD_FIXED, bytes.data() + RECORD_FIXED, length - RECORD_FIXED)) {
        record = parseRecord(bytes.constData(), length, parsed);
    }
    if (!record) {
        throw unreadable();
    }
    return std::move(*record);
}

std::unique_ptr<zip_reader::EntryStream> Directory::openStream(const Record &record) const {
    if (record.size == 0 && record.compressedSize == 0) {
        return std::make_unique<EmptyEntryStream>(record.crc32);
    }
    // The data follow the local header, whose name and extra field may differ in length
    // from the directory's.
    std::array<char, 4> lengths{};
    if (!readExactly(*file_, record.localOffset + 26, lengths.data(), 4)) {
        throw ZipError(QStringLiteral("cannot open entry '%1' of '%2': its local header cannot be read")
                           .arg(record.name, path_));
    }
    const qint64 dataStart = record.localOffset + LOCAL_FIXED + le16(lengths.data()) + le16(lengths.data() + 2);
    return std::make_unique<PlainEntryStream>(file_, path_, record, dataStart);
}

}  // namespace zip_plain
