#pragma once

// A small tmpfs mounted for one test, to give a destination a full disk or a read-only
// file system. Mounting needs root; tests skip themselves with a message otherwise.

#include <sys/mount.h>
#include <unistd.h>

#include <QDir>
#include <QString>
#include <cerrno>
#include <cstring>
#include <string>

namespace fault_mounts {

inline bool canMount() {
    return geteuid() == 0;
}

class Tmpfs {
public:
    // Mounts a tmpfs of `bytes` at `path` (created when missing).
    Tmpfs(const QString &path, qint64 bytes) : path_(path) {
        QDir().mkpath(path);
        const std::string options = "size=" + std::to_string(bytes) + ",mode=0755";
        if (::mount("tmpfs", path.toLocal8Bit().constData(), "tmpfs", 0, options.c_str()) != 0) {
            error_ = std::strerror(errno);
            return;
        }
        mounted_ = true;
    }
    ~Tmpfs() {
        if (mounted_) {
            ::umount2(path_.toLocal8Bit().constData(), MNT_DETACH);
        }
    }
    Tmpfs(const Tmpfs &) = delete;
    Tmpfs &operator=(const Tmpfs &) = delete;

    bool mounted() const { return mounted_; }
    const std::string &error() const { return error_; }

    // Makes the file system read-only (or writable again).
    bool setReadOnly(bool readOnly) {
        const unsigned long flags = MS_REMOUNT | (readOnly ? MS_RDONLY : 0);
        return ::mount("tmpfs", path_.toLocal8Bit().constData(), "tmpfs", flags, nullptr) == 0;
    }

private:
    QString path_;
    bool mounted_ = false;
    std::string error_;
};

}  // namespace fault_mounts
