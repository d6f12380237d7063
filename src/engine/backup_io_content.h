#pragma once
// Content operations of backup_io: hashing, copy and extraction, damage checks, error log.
#include <QByteArray>
#include <QString>
#include <exception>
#include <functional>
#include <memory>
#include <utility>

#include "backup_io_types.h"

namespace backup_io {

// ---- Content hashing, source identifiers, copy and extraction -------------------

// Produces the next chunk of a content; an empty chunk ends it.
using ChunkProducer = std::function<QByteArray()>;

// SHA-1 of the chunks in order, up to the first empty one: 40 lower-case hex digits.
QString _sha1_stream(const ChunkProducer &read_chunks);
// SHA-1 of a file / of an archive entry's decompressed bytes, read `buf` bytes at a
// time. Every failure (missing file, bad archive, missing, encrypted or damaged entry,
// CRC-32 mismatch) is thrown: trv::OSError or zip_reader::ZipError.
QString _sha1_file(const QString &path, qint64 buf = CHUNK_SIZE);
QString _sha1_zip_member(const QString &zip_path, const QString &member, qint64 buf = CHUNK_SIZE);
// The entry's hash for archive items, the file's hash for every other source type.
QString _hash_for_item(const MediaItem &item);

// Absolute, normalised path, case-folded where the host compares names without regard
// to case. A null text gives the empty text; the empty text names the current folder.
QString _canon_path(const QString &p) noexcept;
// "<canonical archive path>::<entry name with "/" only>" for archive items, the
// canonical path of the file for every other source type.
QString _source_id_for_item(const MediaItem &item) noexcept;

// A failure of the destination whose cause hits every further write, not one name.
enum class DestinationFault {
    None,
    NoSpace,   // disk full or quota exhausted
    ReadOnly,  // read-only file system or write-protected medium
};

// How a system error number is to be read: errno, or a Windows GetLastError value.
enum class ErrorDomain { Posix, Win32 };
#ifdef _WIN32
inline constexpr ErrorDomain HOST_ERROR_DOMAIN = ErrorDomain::Win32;
#else
inline constexpr ErrorDomain HOST_ERROR_DOMAIN = ErrorDomain::Posix;
#endif

DestinationFault _destination_fault_of(long code, ErrorDomain domain = HOST_ERROR_DOMAIN) noexcept;

// Why a copy or an extraction failed.
struct WriteFailure {
    // Set only for a failing call on the destination side (folder, file, write, close).
    DestinationFault fault = DestinationFault::None;
    long code = 0;           // that call's system error number, 0 when none
    QString system_message;  // the system's text for `code`
    QString message;         // what failed and where
};

class PendingFile;

// What a content's bytes came to as they were written.
struct ContentDigest {
    QString sha1;       // 40 lower-case hex digits
    qint64 size = 0;    // bytes
    quint32 crc32 = 0;  // CRC-32, computed for archive entries only
};

// An item's complete content in a new temporary file of the destination, at no place
// of the library yet; removed by the destructor unless moved to one.
class StagedContent {
public:
    StagedContent(std::unique_ptr<PendingFile> file, ContentDigest digest);
    ~StagedContent();
    StagedContent(const StagedContent &) = delete;
    StagedContent &operator=(const StagedContent &) = delete;

    // The temporary file, to be checked before the move.
    const QString &path() const noexcept;
    // The bytes that the temporary file holds, digested as they were written.
    const ContentDigest &digest() const noexcept { return digest_; }
    // Moves the content to dest_path, creating its folder when missing; nothing that lies
    // at dest_path is ever replaced. On failure the result is false and `why` (when given)
    // says why; the content stays staged.
    bool moveTo(const QString &dest_path, WriteFailure *why = nullptr) noexcept;

private:
    std::unique_ptr<PendingFile> file_;
    ContentDigest digest_;
};

// Writes the item's content (the entry's, extracted, for an archive item) to a new
// temporary file in `folder`, which is created when missing, reading the source once and
// digesting the bytes on the way. A loose file whose size or modification time changed
// while it was read fails. Null on any failure, with `why` (when given) saying why;
// nothing is left in `folder` then (created folders stay).
std::unique_ptr<StagedContent> _stage_item_content(const MediaItem &item, const QString &folder,
                                                   WriteFailure *why = nullptr) noexcept;

// Write the entry / the file to dest_path through a temporary file in the target's
// folder, moved to dest_path only once complete; nothing that already lies at
// dest_path is ever replaced. True when the whole content is at dest_path; on any
// failure the result is false, `why` (when given) says why, and nothing new lies at
// dest_path (created folders stay).
bool _write_zip_member_to_path(const QString &zip_path, const QString &member, const QString &dest_path,
                               WriteFailure *why = nullptr) noexcept;
bool _copy_file_to_path(const QString &src_path, const QString &dest_path,
                        WriteFailure *why = nullptr) noexcept;

// Writes `bytes` as a new file at `path` (its folder must exist) through a temporary file
// beside it, whose bytes are on the disk before its name is; nothing that lies at `path`
// is ever replaced. False on any failure, and nothing new at `path` then.
bool _write_new_file(const QString &path, const QByteArray &bytes) noexcept;

// ---- Damage checks, progress wrapper and error log ------------------------------

// Is the extension of the name (entry name or path) one of _SUPPORTED_IMAGE_EXTS.
bool _is_supported_image_name(const QString &name) noexcept;
// The first n bytes of the item's content (fewer when shorter); empty on any failure.
QByteArray _read_head_bytes_for_item(const MediaItem &item, qint64 n = 32) noexcept;
// Does the head carry the signature that the extension (with its dot) promises.
bool _magic_bytes_ok(const QString &ext, const QByteArray &head) noexcept;
// Structural check of a written image: (true, "") or (false, "pillow_verify_failed").
std::pair<bool, QString> _pillow_verify_file(const QString &path) noexcept;
// Calls cb (when set) with pct truncated and clamped to 0..100 and msg cut to 220
// code points; a pct that is not a number, and every failure of the sink, are ignored.
void _safe_progress(const ProgressCB &cb, double pct, const QString &msg) noexcept;
// Appends one record of the failure to "backup_error.log" in destino_root; never fails.
void _write_error_log(const QString &destino_root, const std::exception &exc) noexcept;

}  // namespace backup_io
