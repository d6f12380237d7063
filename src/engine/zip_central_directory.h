#pragma once

// The central directory of a ZIP archive read by hand, for what libzip does not give:
// the stored MS-DOS date and time fields, and the records themselves when libzip
// refuses the directory because of some of them.

#include <QByteArray>
#include <QString>
#include <QtEndian>
#include <QtGlobal>
#include <functional>
#include <optional>
#include <vector>

namespace zip_central_directory {

// The little-endian fields of ZIP records.
inline quint16 le16(const char *p) {
    return qFromLittleEndian<quint16>(p);
}
inline quint32 le32(const char *p) {
    return qFromLittleEndian<quint32>(p);
}
inline quint64 le64(const char *p) {
    return qFromLittleEndian<quint64>(p);
}

struct DosStamp {
    int date = 0;
    int time = 0;
};

// One record as stored: the fixed 46 bytes, then the name, extra field and comment.
struct Record {
    QByteArray bytes;

    quint16 flags() const;
    void setFlags(quint16 flags);
    QByteArray name() const;
    DosStamp stamp() const;
};

// General-purpose flag: the name and comment are UTF-8.
inline constexpr quint16 FLAG_UTF8 = 0x0800;

struct Location {
    qint64 start = 0;  // where the first record lies in the file
    quint64 count = 0;
    bool atStatedOffset = true;  // false when found only by the directory's size
};

// Calls `onRecord` with every record in directory order. None when the directory
// cannot be found or one of its records cannot be read.
std::optional<Location> forEachRecord(const QString &path, const std::function<void(Record &&)> &onRecord);

// The stored stamps of every entry, in directory order.
std::optional<std::vector<DosStamp>> readDosStamps(const QString &path);

// The end of a directory of `count` records (`size` bytes from `start`): the ZIP64
// end records as well when a count, size or offset does not fit the plain one.
QByteArray endRecords(qint64 start, qint64 size, quint64 count);

}  // namespace zip_central_directory
