#pragma once

// Text paths to and from the native form that std::filesystem and the C library take:
// UTF-16 on Windows, the file-name encoding (UTF-8) elsewhere.

#include <QFile>
#include <QString>
#include <QStringDecoder>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <system_error>

#ifndef Q_OS_WIN
#include <fcntl.h>
#include <unistd.h>
#endif

namespace fs_paths {

inline std::filesystem::path toFsPath(const QString &p) {
#ifdef Q_OS_WIN
    return std::filesystem::path(p.toStdWString());
#else
    return std::filesystem::path(QFile::encodeName(p).toStdString());
#endif
}

// Anything at the path, a dangling link included. A test that fails counts as free.
inline bool somethingExistsAt(const QString &p) noexcept {
    try {
        std::error_code ec;
        const auto status = std::filesystem::symlink_status(toFsPath(p), ec);
        return !ec && status.type() != std::filesystem::file_type::not_found;
    } catch (...) {
        return false;
    }
}

inline QString fromFsPath(const std::filesystem::path &p) {
#ifdef Q_OS_WIN
    return QString::fromStdWString(p.native());
#else
    return QFile::decodeName(QByteArray::fromStdString(p.native()));
#endif
}

// The text of one name read from the file system. A POSIX name that is not UTF-8 is
// read as Latin-1, the usual encoding of such names, so that distinct names stay
// distinct texts; its bytes must then be kept to open it (see sourcePath).
inline QString nameFromFs(const std::filesystem::path &name) {
#ifdef Q_OS_WIN
    return QString::fromStdWString(name.native());
#else
    const std::string &bytes = name.native();
    QStringDecoder utf8(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    QString text = utf8.decode(QByteArrayView(bytes.data(), qsizetype(bytes.size())));
    if (utf8.hasError()) {
        text = QString::fromLatin1(bytes.data(), qsizetype(bytes.size()));
    }
    return text;
#endif
}

// The native bytes of `fsPath` where `text` does not encode back to them; empty where
// the text alone reaches the file.
inline QByteArray nativeWhereTextDiffers(const QString &text, const std::filesystem::path &fsPath) {
#ifdef Q_OS_WIN
    Q_UNUSED(text);
    Q_UNUSED(fsPath);
    return {};
#else
    if (toFsPath(text) == fsPath) {
        return {};
    }
    return QByteArray::fromStdString(fsPath.native());
#endif
}

// The path to open: the native bytes when kept, else the text's.
inline std::filesystem::path sourcePath(const QString &text, const QByteArray &native) {
    if (native.isEmpty()) {
        return toFsPath(text);
    }
    return std::filesystem::path(native.toStdString());
}

// The native path of a file that a folder walk named by `text`. Where the text's own
// encoding names nothing, each name of it that is not there is looked for as the Latin-1
// bytes that nameFromFs reads a name that is not UTF-8 from; the text's own encoding
// when that finds nothing either.
inline std::filesystem::path existingFsPath(const QString &text) {
    namespace fs = std::filesystem;
    const fs::path direct = toFsPath(text);
#ifdef Q_OS_WIN
    return direct;
#else
    const auto somethingAt = [](const fs::path &p) {
        std::error_code ec;
        return fs::symlink_status(p, ec).type() != fs::file_type::not_found && !ec;
    };
    if (somethingAt(direct)) {
        return direct;
    }
    fs::path resolved;
    for (const fs::path &part : direct) {
        fs::path next = resolved / part;
        if (!somethingAt(next)) {
            const QString name = QString::fromUtf8(part.native());
            const QByteArray latin1 = name.toLatin1();
            if (QString::fromLatin1(latin1) == name && latin1 != QByteArray::fromStdString(part.native())) {
                fs::path other = resolved / latin1.toStdString();
                if (somethingAt(other)) {
                    next = std::move(other);
                }
            }
        }
        resolved = std::move(next);
    }
    return resolved;
#endif
}

// What tells a changed file from the one seen before: its size and modification time.
struct FileStamp {
    std::uintmax_t size = 0;
    std::filesystem::file_time_type mtime;
    bool operator==(const FileStamp &) const = default;
};

// The stamp of the file at `text` (at `native` when kept, see sourcePath); none when it
// cannot be looked at. Without native bytes, the file is looked for by its name's bytes
// only when its text does not reach it: this runs at every read.
inline std::optional<FileStamp> fileStamp(const QString &text, const QByteArray &native = {}) {
    namespace fs = std::filesystem;
    fs::path p = sourcePath(text, native);
    std::error_code ec;
    std::uintmax_t size = fs::file_size(p, ec);
    if (ec && native.isEmpty()) {
        p = existingFsPath(text);
        size = fs::file_size(p, ec);
    }
    if (ec) {
        return std::nullopt;
    }
    const fs::file_time_type mtime = fs::last_write_time(p, ec);
    if (ec) {
        return std::nullopt;
    }
    return FileStamp{size, mtime};
}

// Opens `file` for reading the file that a folder walk named `path`, by its native path
// (see existingFsPath). False when it cannot be opened.
inline bool openExistingForReading(QFile &file, const QString &path, QIODevice::OpenMode mode) {
    file.setFileName(path);
#ifndef Q_OS_WIN
    const std::filesystem::path native = existingFsPath(path);
    if (native != toFsPath(path)) {
        const int fd = ::open(native.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            return false;
        }
        if (!file.open(fd, mode | QIODevice::ReadOnly, QFileDevice::AutoCloseHandle)) {
            ::close(fd);
            return false;
        }
        return true;
    }
#endif
    return file.open(mode | QIODevice::ReadOnly);
}

}  // namespace fs_paths
