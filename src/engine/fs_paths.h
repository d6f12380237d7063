#pragma once

// Text paths to and from the native form that std::filesystem and the C library take:
// UTF-16 on Windows, the file-name encoding (UTF-8) elsewhere.

#include <QFile>
#include <QString>
#include <filesystem>
#include <system_error>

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

}  // namespace fs_paths
