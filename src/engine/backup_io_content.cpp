#include <openssl/evp.h>

#include <QDateTime>
#include <QFile>
#include <QRandomGenerator>
#include <cmath>
#include <memory>
#include <typeinfo>

#include "backup_io.h"
#include "image_verify.h"
#include "pathrules.h"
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

struct MdCtxFree {
    void operator()(EVP_MD_CTX *ctx) const { EVP_MD_CTX_free(ctx); }
};

[[noreturn]] void throwFileError(const QString &what, const QFile &file) {
    throw trv::OSError(QStringLiteral("%1 '%2': %3").arg(what, file.fileName(), file.errorString()));
}

void openForReading(QFile &file) {
    // Unbuffered: the chunks go straight from the system into our buffer.
    if (!file.open(QIODevice::ReadOnly | QIODevice::Unbuffered)) {
        throwFileError(QStringLiteral("cannot open"), file);
    }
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

// A new file beside the target that becomes the target only when complete. Its name
// starts with "." and ends in ".part", so no folder walk takes it for media; it is
// removed unless committed.
class PendingFile {
public:
    explicit PendingFile(const QString &folder) {
        for (int attempt = 0; attempt < 16; ++attempt) {
            const QString name = QStringLiteral(".trv-%1.part")
                                     .arg(QRandomGenerator::global()->generate64(), 16, 16, QLatin1Char('0'));
            file_.setFileName(host::join(folder, name));
            // NewOnly: never opens an existing file; the mode follows the user's umask.
            if (file_.open(QIODevice::WriteOnly | QIODevice::NewOnly | QIODevice::Unbuffered)) {
                return;
            }
            if (!QFile::exists(file_.fileName())) {
                break;
            }
        }
        throwFileError(QStringLiteral("cannot create a temporary file"), file_);
    }
    ~PendingFile() {
        if (!committed_) {
            file_.close();
            QFile::remove(file_.fileName());
        }
    }
    PendingFile(const PendingFile &) = delete;
    PendingFile &operator=(const PendingFile &) = delete;

    void write(const char *data, qint64 size) {
        if (file_.write(data, size) != size) {
            throwFileError(QStringLiteral("cannot write"), file_);
        }
    }

    // Closes the file and moves it to target, which must not exist.
    void commit(const QString &target) {
        if (!file_.flush()) {
            throwFileError(QStringLiteral("cannot write"), file_);
        }
        file_.close();
        if (file_.error() != QFileDevice::NoError) {
            throwFileError(QStringLiteral("cannot close"), file_);
        }
        // QFile::rename never replaces an existing file.
        if (!QFile::rename(file_.fileName(), target)) {
            throw trv::OSError(
                QStringLiteral("cannot move the new file to '%1' (it may exist already)").arg(target));
        }
        committed_ = true;
    }

private:
    QFile file_;
    bool committed_ = false;
};

// Streams the source into a new file at dest_path, whose folder must exist.
void writeNewFile(const ReadFn &read, const QString &dest_path) {
    const QString folder = host::dirname(dest_path);
    PendingFile pending(folder.isEmpty() ? QStringLiteral(".") : folder);
    QByteArray buffer(CHUNK_SIZE, Qt::Uninitialized);
    for (;;) {
        const qint64 n = read(buffer.data(), CHUNK_SIZE);
        if (n <= 0) {
            break;
        }
        pending.write(buffer.constData(), n);
    }
    pending.commit(dest_path);
}

void ensureFolderOf(const QString &path) {
    const QString folder = host::dirname(path);
    if (!folder.isEmpty()) {
        _ensure_dir(folder);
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

// ---- Hashing ----------------------------------------------------------------------

QString _sha1_stream(const ChunkProducer &read_chunks) {
    std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
    if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha1(), nullptr) != 1) {
        throw trv::Error(QStringLiteral("cannot start a SHA-1 computation"));
    }
    for (;;) {
        const QByteArray chunk = read_chunks();
        if (chunk.isEmpty()) {
            break;
        }
        if (EVP_DigestUpdate(ctx.get(), chunk.constData(), static_cast<size_t>(chunk.size())) != 1) {
            throw trv::Error(QStringLiteral("SHA-1 computation failed"));
        }
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(ctx.get(), digest, &length) != 1) {
        throw trv::Error(QStringLiteral("SHA-1 computation failed"));
    }
    return QString::fromLatin1(QByteArray(reinterpret_cast<const char *>(digest), length).toHex());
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
        return _sha1_zip_member(item.origin, item.member);
    }
    return _sha1_file(item.origin);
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
    QString member = item.member;
    return canon + QStringLiteral("::") + member.replace(QLatin1Char('\\'), QLatin1Char('/'));
}

// ---- Copy and extraction ----------------------------------------------------------------

bool _write_zip_member_to_path(const QString &zip_path, const QString &member,
                               const QString &dest_path) noexcept {
    try {
        const auto archive = zip_archive_cache::open(zip_path);
        const std::unique_ptr<zip_reader::EntryStream> entry = archive->openEntry(member);
        ensureFolderOf(dest_path);
        writeNewFile(entryReader(*entry), dest_path);
        return true;
    } catch (...) {
        return false;
    }
}

bool _copy_file_to_path(const QString &src_path, const QString &dest_path) noexcept {
    try {
        ensureFolderOf(dest_path);
        QFile source(src_path);
        openForReading(source);
        writeNewFile(fileReader(source), dest_path);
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
            const auto archive = zip_archive_cache::open(item.origin);
            const std::unique_ptr<zip_reader::EntryStream> entry = archive->openEntry(item.member);
            return readUpTo(entryReader(*entry), n);
        }
        QFile file(item.origin);
        openForReading(file);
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
        // Cut at 220 code points, never inside a surrogate pair.
        qsizetype end = 0;
        for (int points = 0; end < msg.size() && points < 220; ++points) {
            end += (msg.at(end).isHighSurrogate() && end + 1 < msg.size() && msg.at(end + 1).isLowSurrogate())
                       ? 2
                       : 1;
        }
        cb(clamped, msg.left(end));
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
        trace.replace(QStringLiteral("\r\n"), QStringLiteral("\n")).replace(QLatin1Char('\r'), QLatin1Char('\n'));
        trace.replace(QLatin1Char('\n'), crlf);

        const QStringList pieces = {
            crlf + QString(72, QLatin1Char('=')) + crlf,
            QDateTime::currentDateTime().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss")) + crlf,
            kind + QStringLiteral(": ") + representation + crlf,
            trace + crlf + crlf,
        };
        for (const QString &piece : pieces) {
            const QByteArray bytes = _utf8_without_lone_surrogates(piece);
            if (log.write(bytes) != bytes.size() || !log.flush()) {
                return;
            }
        }
    } catch (...) {
        // The error log never adds a failure of its own.
    }
}

QByteArray _utf8_without_lone_surrogates(const QString &text) {
    QString clean;
    clean.reserve(text.size());
    for (qsizetype i = 0; i < text.size(); ++i) {
        const QChar c = text.at(i);
        if (c.isHighSurrogate() && i + 1 < text.size() && text.at(i + 1).isLowSurrogate()) {
            clean += c;
            clean += text.at(++i);
        } else if (!c.isSurrogate()) {
            clean += c;
        }
    }
    return clean.toUtf8();
}

}  // namespace backup_io
