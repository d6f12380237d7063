#pragma once

// An archive read without libzip when every part of it is of the plain kind that makes
// up nearly every archive (stored or deflated entries, no encryption, ZIP64 fields only
// where a size or offset needs one, one end record at the end). libzip keeps some
// hundred bytes per entry
// while the archive is open; this keeps eight. Anything else is left to libzip, which
// stays the reference for what an archive holds: what this accepts, libzip lists and
// reads alike.

#include <QByteArray>
#include <QString>
#include <QtGlobal>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "zip_central_directory.h"
#include "zip_reader.h"

namespace zip_plain {

// One file read at given offsets, shared by every stream of an archive.
class PositionedFile {
public:
    // None when the file cannot be opened.
    static std::unique_ptr<PositionedFile> open(const QString &path);
    ~PositionedFile();
    PositionedFile(const PositionedFile &) = delete;
    PositionedFile &operator=(const PositionedFile &) = delete;

    qint64 size() const { return size_; }
    // Reads up to `count` bytes at `offset`; fewer only at the end of the file, -1 on failure.
    qint64 readAt(qint64 offset, char *out, qint64 count) const;

private:
    PositionedFile() = default;
#ifdef _WIN32
    void *handle_ = nullptr;
#else
    int fd_ = -1;
#endif
    qint64 size_ = 0;
};

struct Record {
    QString name;  // as libzip gives it: UTF-8 when flagged, else code page 437
    quint16 method = 0;
    quint32 crc32 = 0;
    qint64 compressedSize = 0;
    qint64 size = 0;
    qint64 localOffset = 0;
    zip_central_directory::DosStamp stamp;
};

class Directory {
public:
    // None when the archive is not wholly plain or cannot be read.
    static std::optional<Directory> open(const QString &path);

    quint64 count() const { return recordOffsets_.size(); }
    // Every record in directory order until `visit` returns false. Throws ZipError when
    // the file can no longer be read.
    void forEach(const std::function<bool(quint64 index, const Record &)> &visit) const;
    // The record at `index` (below count()); throws ZipError when it cannot be read.
    Record at(quint64 index) const;
    // Streams the uncompressed bytes of `record`, checked against its size and CRC-32.
    std::unique_ptr<zip_reader::EntryStream> openStream(const Record &record) const;

private:
    Directory() = default;
    QString path_;
    std::shared_ptr<const PositionedFile> file_;
    qint64 start_ = 0;
    qint64 size_ = 0;
    std::vector<qint64> recordOffsets_;  // from the file's start
};

}  // namespace zip_plain
