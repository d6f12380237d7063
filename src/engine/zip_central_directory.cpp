/*
 * Finds a ZIP's central directory from the end of the file, walks its records, and builds the
 * closing records for a directory. forEachRecord has locate work out the start and count, then
 * hands each record on as raw bytes; readDosStamps is built on it. A file that cannot be opened,
 * located or read gives an empty optional. endRecords touches no file and works from numbers
 * alone.
 */
#include "zip_central_directory.h"

#include <QFile>
#include <QtEndian>
#include <algorithm>
#include <array>

#include "fs_paths.h"

namespace zip_central_directory {

namespace {

constexpr quint32 SIG_RECORD = 0x02014b50u;
constexpr quint32 SIG_END = 0x06054b50u;
constexpr quint32 SIG_END64 = 0x06064b50u;
constexpr quint32 SIG_LOCATOR64 = 0x07064b50u;
constexpr qint64 RECORD_FIXED = 46;
constexpr qint64 END_SIZE = 22;

// Succeeds only when all `count` bytes were read; a negative offset, as a damaged 64-bit field can
// give after its cast, is refused. It moves the file position, so forEachRecord seeks again after
// locate.
bool readAt(QFile &file, qint64 offset, char *out, qint64 count) {
    return offset >= 0 && file.seek(offset) && file.read(out, count) == count;
}

// The type given at the call fixes the field's width: append<quint16>(out, 45) writes the two
// bytes 2D 00.
template <typename T>
void append(QByteArray &out, T value) {
    char bytes[sizeof(T)];
    qToLittleEndian<T>(value, bytes);
    out.append(bytes, sizeof(T));
}

// Where the records lie, from the end record (and its ZIP64 form when present).
std::optional<Location> locate(QFile &file) {
    const qint64 fileSize = file.size();
    if (fileSize < END_SIZE) {
        return std::nullopt;
    }
    // The end record lies within the last 22 + 65535 (comment) bytes.
    const qint64 tailStart = std::max<qint64>(0, fileSize - END_SIZE - 0xFFFF);
    if (!file.seek(tailStart)) {
        return std::nullopt;
    }
    const QByteArray tail = file.read(fileSize - tailStart);
    // Searched backwards from the last place where a whole 22-byte end record still fits, so the
    // fields read below lie inside the tail.
    const qsizetype endInTail = tail.lastIndexOf(QByteArrayLiteral("PK\x05\x06"), tail.size() - END_SIZE);
    if (endInTail < 0) {
        return std::nullopt;
    }
    const char *end = tail.constData() + endInTail;
    const qint64 endPos = tailStart + endInTail;
    quint64 count = le16(end + 10);
    quint64 size = le32(end + 12);
    quint64 offset = le32(end + 16);
    qint64 recordsEnd = endPos;

    std::array<char, 56> z64{};
    // The ZIP64 locator is 20 bytes long and sits directly before the end record; its field at 8
    // holds the position of the ZIP64 end record. If either signature is missing, the plain values
    // stay in force.
    if (readAt(file, endPos - 20, z64.data(), 20) && le32(z64.data()) == SIG_LOCATOR64) {
        const auto z64Pos = static_cast<qint64>(le64(z64.data() + 8));
        if (readAt(file, z64Pos, z64.data(), 56) && le32(z64.data()) == SIG_END64) {
            count = le64(z64.data() + 32);
            size = le64(z64.data() + 40);
            offset = le64(z64.data() + 48);
            recordsEnd = z64Pos;
        }
    }
    // Data prepended to the archive shifts every stored offset by the same amount.
    qint64 start = static_cast<qint64>(offset);
    bool stated = true;
    std::array<char, 4> sig{};
    if (!readAt(file, start, sig.data(), 4) || le32(sig.data()) != SIG_RECORD) {
        // The directory ends where the end records begin, so its size leads back to its start.
        // With 100 bytes prepended, a stated offset of 1000, a size of 500 and the end record at
        // 1600, the start is 1600 - 500 = 1100. An empty directory has no signature to check and
        // is accepted as it is.
        start = recordsEnd - static_cast<qint64>(size);
        stated = false;
        if (count > 0 && (!readAt(file, start, sig.data(), 4) || le32(sig.data()) != SIG_RECORD)) {
            return std::nullopt;
        }
    }
    return Location{start, count, stated};
}

}  // namespace

quint16 Record::flags() const {
    return le16(bytes.constData() + 8);
}

void Record::setFlags(quint16 flags) {
    qToLittleEndian<quint16>(flags, bytes.data() + 8);
}

QByteArray Record::name() const {
    return bytes.mid(RECORD_FIXED, le16(bytes.constData() + 28));
}

// The time is stored at 12 and the date at 14, while DosStamp takes the date first.
DosStamp Record::stamp() const {
    return {le16(bytes.constData() + 14), le16(bytes.constData() + 12)};
}

std::optional<Location> forEachRecord(const QString &path, const std::function<void(Record &&)> &onRecord) {
    QFile file;
    if (!fs_paths::openExistingForReading(file, path, QIODevice::ReadOnly)) {
        return std::nullopt;
    }
    const std::optional<Location> where = locate(file);
    if (!where || !file.seek(where->start)) {
        return std::nullopt;
    }
    // The count comes from the file, but the first short or foreign record ends the walk. Records
    // before it have already gone to the callback, so a caller must discard what it gathered when
    // the result is empty.
    for (quint64 i = 0; i < where->count; ++i) {
        Record record{file.read(RECORD_FIXED)};
        if (record.bytes.size() != RECORD_FIXED || le32(record.bytes.constData()) != SIG_RECORD) {
            return std::nullopt;
        }
        // Lengths of the name, extra field and comment, 16 bits each, so at most 196605 bytes are
        // asked for.
        const qint64 rest = qint64(le16(record.bytes.constData() + 28)) +
                            le16(record.bytes.constData() + 30) + le16(record.bytes.constData() + 32);
        const QByteArray variable = file.read(rest);
        if (variable.size() != rest) {
            return std::nullopt;
        }
        record.bytes += variable;
        onRecord(std::move(record));
    }
    return where;
}

std::optional<std::vector<DosStamp>> readDosStamps(const QString &path) {
    std::vector<DosStamp> stamps;
    if (!forEachRecord(path, [&stamps](Record &&record) { stamps.push_back(record.stamp()); })) {
        return std::nullopt;
    }
    return stamps;
}

QByteArray endRecords(qint64 start, qint64 size, quint64 count) {
    QByteArray out;
    // The largest value of a plain field is itself the mark for "see ZIP64", so it cannot stand
    // for a real number: 65534 entries still fit, 65535 do not.
    const bool wide = count >= 0xFFFF || quint64(size) >= 0xFFFFFFFFu || quint64(start) >= 0xFFFFFFFFu;
    if (wide) {
        append<quint32>(out, SIG_END64);
        // The record is 56 bytes; less the signature (4) and this field (8), 44 remain.
        append<quint64>(out, 44);  // size of the rest of this record
        append<quint16>(out, 45);  // version made by
        append<quint16>(out, 45);  // version needed
        append<quint32>(out, 0);   // this disk
        append<quint32>(out, 0);   // disk of the directory
        append<quint64>(out, count);
        append<quint64>(out, count);
        append<quint64>(out, quint64(size));
        append<quint64>(out, quint64(start));
        append<quint32>(out, SIG_LOCATOR64);
        append<quint32>(out, 0);
        // Position of the ZIP64 end record, which holds only if these bytes are written directly
        // after the directory.
        append<quint64>(out, quint64(start + size));
        append<quint32>(out, 1);  // disks in all
    }
    append<quint32>(out, SIG_END);
    append<quint16>(out, 0);
    append<quint16>(out, 0);
    append<quint16>(out, wide ? quint16(0xFFFF) : quint16(count));
    append<quint16>(out, wide ? quint16(0xFFFF) : quint16(count));
    append<quint32>(out, wide ? 0xFFFFFFFFu : quint32(size));
    append<quint32>(out, wide ? 0xFFFFFFFFu : quint32(start));
    append<quint16>(out, 0);  // comment length
    return out;
}

}  // namespace zip_central_directory
