#include <zlib.h>

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QRandomGenerator>
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <system_error>
#include <typeinfo>

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include "backup_io.h"
#include "code_points.h"
#include "fs_paths.h"
#include "image_verify.h"
#include "pathrules.h"
#include "sha1.h"
#include "trv_error.h"
#include "zip_archive_cache.h"
#include "zip_reader.h"

#if __has_include(<cxxabi.h>)
#include <cxxabi.h>
#define TRV_HAVE_CXXABI 1
#endif

namespace backup_io {

namespace host = pathrules::host;

namespace {

// Reads at most maxSize bytes into buffer; 0 at the end; throws on failure.
using ReadFn = std::function<qint64(char *buffer, qint64 maxSize)>;

[[noreturn]] void throwFileError(const QString &what, const QFile &file) {
    throw trv::OSError(QStringLiteral("%1 '%2': %3").arg(what, file.fileName(), file.errorString()));
}

void openForReading(QFile &file) {
    // Unbuffered: the chunks go straight from the system into our buffer.
    if (!file.open(QIODevice::ReadOnly | QIODevice::Unbuffered)) {
        throwFileError(QStringLiteral("cannot open"), file);
    }
}

// An item's archive entry opened, with the archive that the stream must not outlive.
struct OpenedEntry {
    std::shared_ptr<const zip_reader::ZipArchive> archive;
    std::unique_ptr<zip_reader::EntryStream> stream;
};

OpenedEntry openItemEntry(const MediaItem &item) {
    OpenedEntry opened{zip_archive_cache::open(item.origin), nullptr};
    const std::optional<quint64> at = item.entry_index == MediaItem::NO_ENTRY_INDEX
                                          ? std::nullopt
                                          : std::optional<quint64>(item.entry_index);
    opened.stream = opened.archive->openEntry(item.memberName(), at);
    return opened;
}

// A loose file opened by the name bytes the scan read, where its text does not give
// them back.
void openLooseForReading(QFile &file, const MediaItem &item) {
    file.setFileName(item.origin);
#ifndef Q_OS_WIN
    if (!item.native_origin.isEmpty()) {
        const int fd = ::open(item.native_origin.constData(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            const int error = errno;
            throw trv::OSError(QStringLiteral("cannot open '%1': %2")
                                   .arg(item.origin, QString::fromLocal8Bit(std::strerror(error))));
        }
        if (!file.open(fd, QIODevice::ReadOnly | QIODevice::Unbuffered, QFileDevice::AutoCloseHandle)) {
            ::close(fd);
            throwFileError(QStringLiteral("cannot open"), file);
        }
        return;
    }
#endif
    openForReading(file);
}

ReadFn fileReader(QFile &file) {
    return [&file](char *buffer, qint64 maxSize) {
        const qint64 n = file.read(buffer, maxSize);
        if (n < 0) {
            throwFileError(QStringLiteral("cannot read"), file);
        }
        return n;
    };
}

ReadFn entryReader(zip_reader::EntryStream &entry) {
    return [&entry](char *buffer, qint64 maxSize) { return entry.read(buffer, maxSize); };
}

// The chunk producer over an open source: one buffer of `buf` bytes, handed over
// again on every call.
ChunkProducer chunksOf(const ReadFn &read, qint64 buf) {
    if (buf <= 0) {
        throw trv::ValueError(QStringLiteral("chunk size must be positive, not %1").arg(buf));
    }
    auto buffer = std::make_shared<QByteArray>();
    return [read, buf, buffer]() -> QByteArray {
        buffer->resize(buf);
        const qint64 n = read(buffer->data(), buf);
        if (n <= 0) {
            return {};
        }
        buffer->resize(n);
        return *buffer;
    };
}

// A failing call on the destination side, with the system's error number.
class DestinationError : public trv::OSError {
public:
    DestinationError(long code, const QString &what, const QString &path)
        : trv::OSError(
              QStringLiteral("%1 '%2': %3")
                  .arg(what, path,
                       code != 0 ? qt_error_string(static_cast<int>(code)) : QStringLiteral("no progress")),
              QStringLiteral("OSError")),
          code_(code) {}
    long code() const { return code_; }

private:
    long code_;
};

long lastSystemError() {
#ifdef _WIN32
    return static_cast<long>(GetLastError());
#else
    return errno;
#endif
}

#ifdef _WIN32
// Absolute paths in the form that is not limited to MAX_PATH characters.
QString win32Name(const QString &path) {
    const QString native = QDir::toNativeSeparators(path);
    if (native.startsWith(u"\\\\?\\") || QDir::isRelativePath(path)) {
        return native;
    }
    if (native.startsWith(u"\\\\")) {
        return QStringLiteral("\\\\?\\UNC\\") + native.mid(2);
    }
    return QStringLiteral("\\\\?\\") + native;
}
#endif

// Moves a file to `to` within one volume, never replacing what lies there. Failures keep
// the system's error number, so that a full or read-only destination is recognised.
void moveNoReplace(const QString &from, const QString &to) {
#ifdef _WIN32
    const bool ok =
        MoveFileExW(reinterpret_cast<LPCWSTR>(win32Name(from).utf16()),
                    reinterpret_cast<LPCWSTR>(win32Name(to).utf16()), MOVEFILE_WRITE_THROUGH) != 0;
#else
    const QByteArray source = QFile::encodeName(from);
    const QByteArray target = QFile::encodeName(to);
    bool ok = ::renameat2(AT_FDCWD, source.constData(), AT_FDCWD, target.constData(), RENAME_NOREPLACE) == 0;
    if (!ok && (errno == EINVAL || errno == ENOSYS)) {
        // A file system without that flag: a second name, then the first one goes.
        ok = ::link(source.constData(), target.constData()) == 0;
        if (ok) {
            ::unlink(source.constData());
        } else if (errno == EPERM || errno == EOPNOTSUPP || errno == ENOSYS) {
            // Nor hard links: a plain rename where nothing lies yet.
            struct stat taken {};
            if (::lstat(target.constData(), &taken) == 0) {
                errno = EEXIST;
            } else {
                ok = ::rename(source.constData(), target.constData()) == 0;
            }
        }
    }
#endif
    if (!ok) {
        throw DestinationError(lastSystemError(), QStringLiteral("cannot move the new file to"), to);
    }
}

// A file created new for writing, unbuffered, closed by its destructor unless closed
// before. Its own system calls, so that a failure keeps the system's error number.
class NewFile {
public:
    // Fails with the system's "exists" error when anything lies at path.
    explicit NewFile(const QString &path) : path_(path) {
#ifdef _WIN32
        handle_ = CreateFileW(reinterpret_cast<LPCWSTR>(win32Name(path).utf16()), GENERIC_WRITE, 0, nullptr,
                              CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (handle_ == INVALID_HANDLE_VALUE) {
            fail(QStringLiteral("cannot create"));
        }
#else
        // The mode follows the user's umask, as for any new file.
        do {
            fd_ = ::open(QFile::encodeName(path).constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        } while (fd_ < 0 && errno == EINTR);
        if (fd_ < 0) {
            fail(QStringLiteral("cannot create"));
        }
#endif
    }
    ~NewFile() {
        closeQuietly();
    }
    NewFile(const NewFile &) = delete;
    NewFile &operator=(const NewFile &) = delete;

    static bool crossDeviceError(long code) {
#ifdef _WIN32
        return code == ERROR_NOT_SAME_DEVICE;
#else
        return code == EXDEV;
#endif
    }

    static bool existsError(long code) {
#ifdef _WIN32
        return code == ERROR_FILE_EXISTS || code == ERROR_ALREADY_EXISTS;
#else
        return code == EEXIST;
#endif
    }

    void write(const char *data, qint64 size) {
        while (size > 0) {
#ifdef _WIN32
            const DWORD want = static_cast<DWORD>(std::min<qint64>(size, 1 << 30));
            DWORD done = 0;
            if (!WriteFile(handle_, data, want, &done, nullptr)) {
                fail(QStringLiteral("cannot write"));
            }
            const qint64 n = done;
#else
            const ssize_t n = ::write(fd_, data, static_cast<size_t>(size));
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n < 0) {
                fail(QStringLiteral("cannot write"));
            }
#endif
            if (n == 0) {
                throw DestinationError(0, QStringLiteral("cannot write"), path_);
            }
            data += n;
            size -= n;
        }
    }

    // Waits until the file's bytes are on the disk.
    void flush() {
#ifdef _WIN32
        const bool ok = FlushFileBuffers(handle_) != 0;
#else
        int rc;
        do {
#ifdef __linux__
            rc = ::fdatasync(fd_);
#else
            rc = ::fsync(fd_);
#endif
        } while (rc != 0 && errno == EINTR);
        const bool ok = rc == 0;
#endif
        if (!ok) {
            fail(QStringLiteral("cannot flush"));
        }
    }

    // Closing can report a write that the system had deferred.
    void close() {
#ifdef _WIN32
        const bool ok = CloseHandle(handle_) != 0;
        handle_ = INVALID_HANDLE_VALUE;
#else
        const bool ok = ::close(fd_) == 0;  // never retried: the descriptor is gone
        fd_ = -1;
#endif
        if (!ok) {
            fail(QStringLiteral("cannot close"));
        }
    }

private:
    [[noreturn]] void fail(const QString &what) const {
        throw DestinationError(lastSystemError(), what, path_);
    }

    void closeQuietly() noexcept {
#ifdef _WIN32
        if (handle_ != INVALID_HANDLE_VALUE) {
            CloseHandle(handle_);
        }
#else
        if (fd_ >= 0) {
            ::close(fd_);
        }
#endif
    }

#ifdef _WIN32
    HANDLE handle_ = INVALID_HANDLE_VALUE;
#else
    int fd_ = -1;
#endif
    QString path_;
};

void ensureFolder(const QString &folder) {
    if (folder.isEmpty()) {
        return;
    }
    // First by hand, for the system's error number; _ensure_dir then adds its checks.
    std::error_code ec;
    std::filesystem::create_directories(fs_paths::toFsPath(folder), ec);
    if (ec) {
        throw DestinationError(ec.value(), QStringLiteral("cannot create folder"), folder);
    }
    _ensure_dir(folder);
}

// Fills `why` from the failure being handled.
void noteWriteFailure(WriteFailure *why) noexcept {
    if (!why) {
        return;
    }
    try {
        *why = WriteFailure{};
        try {
            throw;
        } catch (const DestinationError &e) {
            why->fault = _destination_fault_of(e.code());
            why->code = e.code();
            why->system_message = e.code() != 0 ? qt_error_string(static_cast<int>(e.code())) : QString();
            why->message = e.message();
        } catch (const trv::Error &e) {
            why->message = e.message();
        } catch (const std::exception &e) {
            why->message = QString::fromUtf8(e.what());
        }
    } catch (...) {
        // An unknown failure, or no memory for its text: the bare false says enough.
    }
}

QByteArray readUpTo(const ReadFn &read, qint64 n) {
    QByteArray head;
    if (n <= 0) {
        return head;
    }
    head.resize(n);
    qint64 got = 0;
    while (got < n) {
        const qint64 r = read(head.data() + got, n - got);
        if (r <= 0) {
            break;
        }
        got += r;
    }
    head.resize(got);
    return head;
}

QString kindNameOf(const std::exception &exc) {
    if (const auto *err = dynamic_cast<const trv::Error *>(&exc)) {
        return err->typeName();
    }
    const char *mangled = typeid(exc).name();
#ifdef TRV_HAVE_CXXABI
    int status = 0;
    std::unique_ptr<char, decltype(&std::free)> demangled(
        abi::__cxa_demangle(mangled, nullptr, nullptr, &status), &std::free);
    if (status == 0 && demangled) {
        return QString::fromUtf8(demangled.get());
    }
#endif
    return QString::fromUtf8(mangled);
}

}  // namespace

#ifdef _WIN32
// No call there flushes a whole file system without administrator rights: each file
// goes to the disk before it is moved into the library, and its move is written through.
constexpr bool FLUSH_EACH_FILE = true;
#else
// The library's writes go to the disk together, once per group of items.
constexpr bool FLUSH_EACH_FILE = false;
#endif

// A new file in the destination that becomes a file of the library only when complete.
// Its name starts with "." and ends in ".part", so no folder walk takes it for media; it
// is removed unless moved into place.
class PendingFile {
public:
    explicit PendingFile(const QString &folder) {
        for (int attempt = 0;; ++attempt) {
            path_ = host::join(folder,
                               QStringLiteral(".trv-%1.part")
                                   .arg(QRandomGenerator::global()->generate64(), 16, 16, QLatin1Char('0')));
            try {
                file_.emplace(path_);
                return;
            } catch (const DestinationError &e) {
                if (!NewFile::existsError(e.code()) || attempt == 15) {
                    throw;
                }
            }
        }
    }
    ~PendingFile() {
        if (!committed_) {
            file_.reset();
            QFile::remove(path_);
        }
    }
    PendingFile(const PendingFile &) = delete;
    PendingFile &operator=(const PendingFile &) = delete;

    const QString &path() const noexcept { return path_; }

    // Streams the source in, digesting the bytes on their way, then closes the file;
    // `flushed` waits for its bytes to reach the disk before.
    ContentDigest fill(const ReadFn &read, bool withCrc, bool flushed = FLUSH_EACH_FILE) {
        QByteArray buffer(CHUNK_SIZE, Qt::Uninitialized);
        Sha1 sha1;
        ContentDigest digest;
        uLong crc = ::crc32(0L, Z_NULL, 0);
        for (;;) {
            const qint64 n = read(buffer.data(), CHUNK_SIZE);
            if (n <= 0) {
                break;
            }
            file_->write(buffer.constData(), n);
            sha1.update(buffer.constData(), n);
            if (withCrc) {
                crc = ::crc32(crc, reinterpret_cast<const Bytef *>(buffer.constData()), static_cast<uInt>(n));
            }
            digest.size += n;
        }
        // Otherwise the group's flush writes the bytes out, on a thread of its own: a
        // writeback started here would wait for the disk while that flush runs.
        if (flushed) {
            file_->flush();
        }
        file_->close();
        digest.sha1 = sha1.hexDigest();
        digest.crc32 = static_cast<quint32>(crc);
        return digest;
    }

    // Moves the complete file to target, which must not exist. Where the target lies on
    // another file system, a copy beside it is moved there instead.
    void commit(const QString &target) {
        try {
            moveNoReplace(path_, target);
        } catch (const DestinationError &e) {
            if (!NewFile::crossDeviceError(e.code())) {
                throw;
            }
            PendingFile beside(host::dirname(target));
            QFile staged(path_);
            openForReading(staged);
            // Its name reaches the disk at once: its bytes must be there before.
            beside.fill(fileReader(staged), false, true);
            beside.commit(target);
            file_.reset();
            QFile::remove(path_);
        }
        committed_ = true;
    }

private:
    QString path_;
    std::optional<NewFile> file_;
    bool committed_ = false;
};

// ---- Hashing ----------------------------------------------------------------------

QString _sha1_stream(const ChunkProducer &read_chunks) {
    Sha1 sha1;
    for (;;) {
        const QByteArray chunk = read_chunks();
        if (chunk.isEmpty()) {
            break;
        }
        sha1.update(chunk.constData(), chunk.size());
    }
    return sha1.hexDigest();
}

QString _sha1_file(const QString &path, qint64 buf) {
    QFile file(path);
    openForReading(file);
    return _sha1_stream(chunksOf(fileReader(file), buf));
}

QString _sha1_zip_member(const QString &zip_path, const QString &member, qint64 buf) {
    const auto archive = zip_archive_cache::open(zip_path);
    const std::unique_ptr<zip_reader::EntryStream> entry = archive->openEntry(member);
    return _sha1_stream(chunksOf(entryReader(*entry), buf));
}

QString _hash_for_item(const MediaItem &item) {
    if (item.isArchiveEntry()) {
        const OpenedEntry entry = openItemEntry(item);
        return _sha1_stream(chunksOf(entryReader(*entry.stream), CHUNK_SIZE));
    }
    QFile file;
    openLooseForReading(file, item);
    return _sha1_stream(chunksOf(fileReader(file), CHUNK_SIZE));
}

// ---- Canonical paths and source identifiers ------------------------------------------

QString _canon_path(const QString &p) noexcept {
    if (p.isNull()) {
        return {};
    }
    try {
        return host::normcase(host::abspath(p));
    } catch (...) {
        return p.trimmed();
    }
}

QString _source_id_for_item(const MediaItem &item) noexcept {
    const QString canon = _canon_path(item.origin);
    if (!item.isArchiveEntry()) {
        return canon;
    }
    QString member = item.memberName();
    return canon + QStringLiteral("::") + member.replace(QLatin1Char('\\'), QLatin1Char('/'));
}

// ---- Copy and extraction ----------------------------------------------------------------

DestinationFault _destination_fault_of(long code, ErrorDomain domain) noexcept {
    if (domain == ErrorDomain::Win32) {
        switch (code) {
            case 39:    // ERROR_HANDLE_DISK_FULL
            case 112:   // ERROR_DISK_FULL
            case 1295:  // ERROR_DISK_QUOTA_EXCEEDED
                return DestinationFault::NoSpace;
            case 19:  // ERROR_WRITE_PROTECT
                return DestinationFault::ReadOnly;
            default:
                return DestinationFault::None;
        }
    }
    if (code == ENOSPC) {
        return DestinationFault::NoSpace;
    }
#ifdef EDQUOT
    if (code == EDQUOT) {
        return DestinationFault::NoSpace;
    }
#endif
    if (code == EROFS) {
        return DestinationFault::ReadOnly;
    }
    return DestinationFault::None;
}

StagedContent::StagedContent(std::unique_ptr<PendingFile> file, ContentDigest digest)
    : file_(std::move(file)), digest_(std::move(digest)) {}

StagedContent::~StagedContent() = default;

const QString &StagedContent::path() const noexcept {
    return file_->path();
}

bool StagedContent::moveTo(const QString &dest_path, WriteFailure *why) noexcept {
    try {
        ensureFolder(host::dirname(dest_path));
        file_->commit(dest_path);
        return true;
    } catch (...) {
        noteWriteFailure(why);
        return false;
    }
}

namespace {

// An archive entry's CRC-32 is computed here only where its reader does not check the
// bytes against one.
std::unique_ptr<StagedContent> stageFrom(const ReadFn &read, const QString &folder, bool withCrc,
                                         std::optional<quint32> checkedCrc = std::nullopt) {
    auto file = std::make_unique<PendingFile>(folder.isEmpty() ? QStringLiteral(".") : folder);
    ContentDigest digest = file->fill(read, withCrc && !checkedCrc);
    if (withCrc && checkedCrc) {
        digest.crc32 = *checkedCrc;
    }
    return std::make_unique<StagedContent>(std::move(file), std::move(digest));
}

// Size and modification time of a source file, to tell whether it changed while read.
struct SourceStamp {
    std::uintmax_t size = 0;
    std::filesystem::file_time_type mtime;
    bool operator==(const SourceStamp &) const = default;
};

SourceStamp stampOf(const MediaItem &item) {
    std::error_code ec;
    const QString &path = item.origin;
    const auto native = fs_paths::sourcePath(path, item.native_origin);
    SourceStamp stamp{std::filesystem::file_size(native, ec), {}};
    if (!ec) {
        stamp.mtime = std::filesystem::last_write_time(native, ec);
    }
    if (ec) {
        throw trv::OSError(
            QStringLiteral("cannot stat '%1': %2").arg(path, QString::fromStdString(ec.message())));
    }
    return stamp;
}

}  // namespace

std::unique_ptr<StagedContent> _stage_item_content(const MediaItem &item, const QString &folder,
                                                   WriteFailure *why) noexcept {
    try {
        // An entry is opened before the folder is made, so a missing one creates nothing;
        // a copy makes its folder first.
        if (item.isArchiveEntry()) {
            const OpenedEntry entry = openItemEntry(item);
            ensureFolder(folder);
            return stageFrom(entryReader(*entry.stream), folder, true, entry.stream->checkedCrc());
        }
        ensureFolder(folder);
        const SourceStamp before = stampOf(item);
        QFile source;
        openLooseForReading(source, item);
        auto staged = stageFrom(fileReader(source), folder, false);
        if (stampOf(item) != before) {
            throw trv::OSError(QStringLiteral("o arquivo mudou durante a leitura: '%1'").arg(item.origin));
        }
        return staged;
    } catch (...) {
        noteWriteFailure(why);
        return nullptr;
    }
}

namespace {

// The content staged beside dest_path, then moved there.
bool writeThroughStage(const MediaItem &item, const QString &dest_path, WriteFailure *why) noexcept {
    const std::unique_ptr<StagedContent> staged = _stage_item_content(item, host::dirname(dest_path), why);
    return staged && staged->moveTo(dest_path, why);
}

}  // namespace

bool _write_zip_member_to_path(const QString &zip_path, const QString &member, const QString &dest_path,
                               WriteFailure *why) noexcept {
    return writeThroughStage(MediaItem{SOURCE_TAKEOUT_ZIP, zip_path, member.toUtf8(), 0, 0}, dest_path, why);
}

bool _copy_file_to_path(const QString &src_path, const QString &dest_path, WriteFailure *why) noexcept {
    return writeThroughStage(MediaItem{SOURCE_OUTRAS_FS, src_path, QByteArray(), 0, 0}, dest_path, why);
}

bool _write_new_file(const QString &path, const QByteArray &bytes) noexcept {
    try {
        PendingFile file(host::dirname(path));
        qint64 offset = 0;
        // Flushed: its name may reach the disk before the next flush of the file system.
        file.fill(
            [&bytes, &offset](char *buffer, qint64 maxSize) {
                const qint64 n = std::min(maxSize, bytes.size() - offset);
                std::memcpy(buffer, bytes.constData() + offset, size_t(n));
                offset += n;
                return n;
            },
            false, true);
        file.commit(path);
        return true;
    } catch (...) {
        return false;
    }
}

// ---- Damage checks ------------------------------------------------------------------------

bool _is_supported_image_name(const QString &name) noexcept {
    // Entry names and paths alike: "/" and "\" both separate.
    return _SUPPORTED_IMAGE_EXTS.contains(pathrules::winpath::extension(name.toLower()));
}

QByteArray _read_head_bytes_for_item(const MediaItem &item, qint64 n) noexcept {
    try {
        if (item.isArchiveEntry()) {
            const OpenedEntry entry = openItemEntry(item);
            return readUpTo(entryReader(*entry.stream), n);
        }
        QFile file;
        openLooseForReading(file, item);
        return readUpTo(fileReader(file), n);
    } catch (...) {
        return {};
    }
}

bool _magic_bytes_ok(const QString &ext, const QByteArray &head) noexcept {
    const QString e = ext.toLower();
    if (e == u".jpg" || e == u".jpeg") {
        return head.startsWith("\xFF\xD8");
    }
    if (e == u".png") {
        return head.startsWith("\x89PNG\r\n\x1A\n");
    }
    if (e == u".webp") {
        return head.size() >= 12 && head.startsWith("RIFF") && head.mid(8, 4) == "WEBP";
    }
    if (e == u".tif" || e == u".tiff") {
        return head.startsWith(QByteArrayLiteral("II\x2A\x00")) ||
               head.startsWith(QByteArrayLiteral("MM\x00\x2A"));
    }
    return false;
}

std::pair<bool, QString> _pillow_verify_file(const QString &path) noexcept {
    try {
        image_verify::verifyFile(path);
        return {true, QString()};
    } catch (...) {
        return {false, QStringLiteral("pillow_verify_failed")};
    }
}

// ---- Progress and error log ------------------------------------------------------------------

void _safe_progress(const ProgressCB &cb, double pct, const QString &msg) noexcept {
    if (!cb) {
        return;
    }
    try {
        if (!std::isfinite(pct)) {
            return;
        }
        const int clamped = static_cast<int>(std::clamp(std::trunc(pct), 0.0, 100.0));
        cb(clamped, code_points::left(msg, 220));
    } catch (...) {
        // A failing sink never stops the run.
    }
}

void _write_error_log(const QString &destino_root, const std::exception &exc) noexcept {
    try {
        _ensure_dir(destino_root);
        QFile log(host::join(destino_root, QStringLiteral("backup_error.log")));
        if (!log.open(QIODevice::WriteOnly | QIODevice::Append)) {
            return;
        }
        const QString crlf = QStringLiteral("\r\n");
        const QString kind = kindNameOf(exc);
        const auto *err = dynamic_cast<const trv::Error *>(&exc);
        const QString message = err ? err->message() : QString::fromUtf8(exc.what());
        const QString representation = trv::representation(kind, message);

        // The captured trace lists the outermost call first, as the record wants.
        QStringList frames = err ? err->trace().split(QLatin1Char('\n'), Qt::SkipEmptyParts) : QStringList();
        frames.append(kind + QStringLiteral(": ") + message);
        // Every line end of the record is CR LF, also those inside the message.
        QString trace = frames.join(QLatin1Char('\n'));
        trace.replace(QStringLiteral("\r\n"), QStringLiteral("\n"))
            .replace(QLatin1Char('\r'), QLatin1Char('\n'));
        trace.replace(QLatin1Char('\n'), crlf);

        const QStringList pieces = {
            crlf + QString(72, QLatin1Char('=')) + crlf,
            QDateTime::currentDateTime().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss")) + crlf,
            kind + QStringLiteral(": ") + representation + crlf,
            trace + crlf + crlf,
        };
        for (const QString &piece : pieces) {
            const QByteArray bytes = code_points::utf8_without_lone_surrogates(piece);
            if (log.write(bytes) != bytes.size() || !log.flush()) {
                return;
            }
        }
    } catch (...) {
        // The error log never adds a failure of its own.
    }
}

}  // namespace backup_io
