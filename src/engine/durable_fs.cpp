/*
 * Asks the system to write pending changes out to disk: Linux flushes just the file system that
 * holds the folder, other POSIX systems flush every mounted one, and Windows does nothing and
 * answers false.
 */
#include "durable_fs.h"

#include <QFile>

#ifndef _WIN32
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#endif

#include "trv_error.h"

namespace durable_fs {

bool flush_file_system(const QString &folder) {
#if defined(__linux__)
    const int fd = ::open(QFile::encodeName(folder).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        throw trv::OSError(QStringLiteral("cannot open '%1' to flush it: %2")
                               .arg(folder, QString::fromLocal8Bit(std::strerror(errno))));
    }
    const int rc = ::syncfs(fd);
    // Saved at once, since close() may overwrite errno before the message below is built from it.
    const int err = errno;
    ::close(fd);
    if (rc != 0) {
        throw trv::OSError(QStringLiteral("cannot flush the file system of '%1': %2")
                               .arg(folder, QString::fromLocal8Bit(std::strerror(err))));
    }
    return true;
#elif defined(_WIN32)
    // Flushing a whole volume needs administrator rights there: files are flushed one by one.
    Q_UNUSED(folder);
    return false;
#else
    Q_UNUSED(folder);
    ::sync();
    return true;
#endif
}

bool flushes_file_systems() noexcept {
#ifdef _WIN32
    return false;
#else
    return true;
#endif
}

}  // namespace durable_fs
