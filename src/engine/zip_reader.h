#pragma once

// Our ZIP layer: entry list and streamed reading of one entry. Every failure is a
// zip_reader::ZipError (or an OSError for a file that cannot be opened).

#include <QByteArray>
#include <QString>
#include <QtGlobal>
#include <functional>
#include <cstddef>
#include <memory>
#include <optional>
#include <vector>

#include "trv_error.h"

namespace zip_reader {

// A file that is not a readable ZIP archive, or an entry that cannot be read
// (encrypted, unsupported method, damaged data, CRC-32 mismatch).
TRV_DECLARE_ERROR(ZipError, trv::Error);

struct ZipEntry {
    QString name;          // UTF-8 when flagged and valid, else decoded as code page 437
    qint64 size = 0;       // uncompressed size as the central directory states it
    int dosDate = 0;       // stored MS-DOS date field (bits: year-1980 | month | day)
    int dosTime = 0;       // stored MS-DOS time field (bits: hour | minute | seconds/2)
    quint32 crc32 = 0;     // CRC-32 of the uncompressed bytes as the central directory states it
    quint64 index = 0;     // its place in the archive's directory
    bool isDirectory() const { return name.endsWith(QLatin1Char('/')) || name.endsWith(QLatin1Char('\\')); }
};

// An entry that could not be listed: its place in the directory, its name when it can
// be read (else empty), and why.
struct UnlistedEntry {
    qint64 index = 0;
    QString name;
    QString reason;
};

// Streams the uncompressed bytes of one entry. read() returns 0 at the end; it
// throws ZipError on damaged data, and on a CRC-32 mismatch at the latest at the end.
class EntryStream {
public:
    virtual ~EntryStream() = default;
    virtual qint64 read(char *buffer, qint64 maxSize) = 0;
    // The CRC-32 that the bytes are checked against as they are read (a read that ends
    // on other bytes fails); none when they are not checked.
    virtual std::optional<quint32> checkedCrc() const = 0;
};

class ZipArchive {
public:
    // How an archive is read: without libzip where the archive is wholly of the plain
    // kind, through libzip otherwise; or through libzip always, the reference that the
    // other reading is checked against.
    enum class Reading { Automatic, LibzipOnly };

    // Opens the archive at `path`; throws when it is missing or not a ZIP archive.
    explicit ZipArchive(const QString &path, Reading reading = Reading::Automatic);
    ~ZipArchive();
    ZipArchive(ZipArchive &&) noexcept;
    ZipArchive &operator=(ZipArchive &&) noexcept;
    ZipArchive(const ZipArchive &) = delete;
    ZipArchive &operator=(const ZipArchive &) = delete;

    const QString &path() const;
    // Entries in central-directory order, listed on the first call. An entry that cannot
    // be listed is left out by itself (see unlisted()); a name flagged UTF-8 that is not
    // UTF-8 is read by code page 437.
    const std::vector<ZipEntry> &entries() const;
    // The entries that entries() lists, one at a time and none kept, until `visit`
    // returns false: for a large archive, a listing held beside what is made of it
    // would take as much again.
    void forEachEntry(const std::function<bool(const ZipEntry &)> &visit) const;
    // The number of records in the archive's directory, listed or not; lists nothing.
    std::size_t recordCount() const;
    // The entries left out of entries(), in directory order.
    const std::vector<UnlistedEntry> &unlisted() const;
    // Opens the entry whose listed name is exactly `name`, the first of a repeated name
    // (never with a password); throws ZipError when there is none or it cannot be read.
    // `at`, where known, is that entry's index: used while the entry there bears the
    // name, which spares the lookup by name and the listing it needs. The stream must
    // not outlive the archive.
    std::unique_ptr<EntryStream> openEntry(const QString &name,
                                           std::optional<quint64> at = std::nullopt) const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace zip_reader
