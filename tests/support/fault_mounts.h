#pragma once

// File systems mounted for one test: a small tmpfs, to give a destination a full disk or
// a read-only file system, a read-only bind mount of a folder, and a file-backed ext4
// that can be stopped as by a power cut. Mounting needs Linux and root; tests skip
// themselves with `whyNoMount()` otherwise.

#ifndef _WIN32
#include <fcntl.h>
#include <linux/loop.h>
#include <linux/types.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <unistd.h>
#endif

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QString>
#include <cerrno>
#include <cstring>
#include <string>
#include <utility>

namespace fault_mounts {

inline bool canMount() {
#ifdef _WIN32
    return false;
#else
    return geteuid() == 0;
#endif
}

// Why canMount() is false, for the skip message of a test that needs `what`.
inline std::string whyNoMount(const std::string &what) {
#ifdef _WIN32
    return what + " needs a Linux mount (tmpfs or bind), which Windows has not";
#else
    return what + " needs root to mount; running as another user";
#endif
}

#ifndef _WIN32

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

// The kernel's ext4 interface, which the C library's headers do not carry.
#ifndef EXT4_IOC_SHUTDOWN
#define EXT4_IOC_SHUTDOWN _IOR('X', 125, __u32)
#endif
constexpr __u32 EXT4_GOING_FLAGS_NOLOGFLUSH = 0x2;  // drop all that is not on the device yet

class FileDescriptor {
public:
    explicit FileDescriptor(int fd = -1) : fd_(fd) {}
    ~FileDescriptor() { reset(); }
    FileDescriptor(FileDescriptor &&other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    FileDescriptor &operator=(FileDescriptor &&other) noexcept {
        reset(std::exchange(other.fd_, -1));
        return *this;
    }
    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    void reset(int fd = -1) {
        if (fd_ >= 0) {
            ::close(fd_);
        }
        fd_ = fd;
    }

private:
    int fd_;
};

// An ext4 file system in a sparse image file of `bytes`, on a loop device, mounted at
// `mountPoint`. Its mounts live in a mount namespace of this process's own and the loop
// device clears itself when its last user closes it, so that even a test that dies leaves
// neither behind. When set-up fails, ready() is false and error() says why.
class Ext4Loop {
public:
    Ext4Loop(const QString &image, const QString &mountPoint, qint64 bytes)
        : mountPoint_(mountPoint.toLocal8Bit().toStdString()) {
        if (!canMount()) {
            error_ = "needs root";
            return;
        }
        if (!QFile::exists(QStringLiteral("/dev/loop-control"))) {
            error_ = "no loop devices (/dev/loop-control is missing)";
            return;
        }
        if (::unshare(CLONE_NEWNS) != 0 ||
            ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
            error_ = std::string("no mount namespace of our own: ") + std::strerror(errno);
            return;
        }
        if (!makeFileSystem(image, bytes) || !attach(image.toLocal8Bit().toStdString())) {
            return;
        }
        QDir().mkpath(mountPoint);
        mounted_ = mountNow();
    }
    ~Ext4Loop() {
        if (mounted_ && ::umount2(mountPoint_.c_str(), 0) != 0) {
            ::umount2(mountPoint_.c_str(), MNT_DETACH);
        }
    }  // closing the device then detaches it
    Ext4Loop(const Ext4Loop &) = delete;
    Ext4Loop &operator=(const Ext4Loop &) = delete;

    bool ready() const { return mounted_; }
    const std::string &error() const { return error_; }
    QString mountPoint() const { return QString::fromLocal8Bit(mountPoint_.c_str()); }

    // Stops the file system at once: every write that has not reached the device is lost.
    bool cut() {
        const FileDescriptor root(::open(mountPoint_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        __u32 flags = EXT4_GOING_FLAGS_NOLOGFLUSH;
        if (!root.valid() || ::ioctl(root.get(), EXT4_IOC_SHUTDOWN, &flags) != 0) {
            error_ = std::string("shutdown of ") + mountPoint_ + ": " + std::strerror(errno);
            return false;
        }
        return true;
    }

    // Unmounts and mounts again, which replays the journal as after a restart. A run just
    // killed may leave the mount busy for a moment after it is gone.
    bool remount() {
        int rc;
        for (int attempt = 0; (rc = ::umount2(mountPoint_.c_str(), 0)) != 0 && errno == EBUSY && attempt < 100;
             ++attempt) {
            ::usleep(20 * 1000);
        }
        if (rc != 0) {
            error_ = std::string("umount of ") + mountPoint_ + ": " + std::strerror(errno);
            return false;
        }
        mounted_ = mountNow();
        return mounted_;
    }

private:
    bool makeFileSystem(const QString &image, qint64 bytes) {
        const QString mkfs = QStandardPaths::findExecutable(QStringLiteral("mkfs.ext4"));
        QFile file(image);
        if (mkfs.isEmpty()) {
            error_ = "mkfs.ext4 is not installed";
            return false;
        }
        if (!file.open(QIODevice::WriteOnly) || !file.resize(bytes)) {
            error_ = "cannot make the image " + image.toStdString();
            return false;
        }
        file.close();
        QProcess p;
        p.setProcessChannelMode(QProcess::MergedChannels);
        p.start(mkfs, {QStringLiteral("-q"), QStringLiteral("-F"), image});
        if (!p.waitForFinished(60000) || p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0) {
            error_ = "mkfs.ext4 failed: " + p.readAll().toStdString();
            return false;
        }
        return true;
    }

    // Takes a free loop device for `image`; another process may take the same one first.
    bool attach(const std::string &image) {
        const FileDescriptor control(::open("/dev/loop-control", O_RDWR | O_CLOEXEC));
        const FileDescriptor backing(::open(image.c_str(), O_RDWR | O_CLOEXEC));
        if (!control.valid() || !backing.valid()) {
            error_ = std::string("cannot open /dev/loop-control or the image: ") + std::strerror(errno);
            return false;
        }
        for (int attempt = 0; attempt < 20; ++attempt) {
            const int number = ::ioctl(control.get(), LOOP_CTL_GET_FREE);
            if (number < 0) {
                break;
            }
            std::string path = "/dev/loop" + std::to_string(number);
            const FileDescriptor device(::open(path.c_str(), O_RDWR | O_CLOEXEC));
            loop_config config{};
            config.fd = __u32(backing.get());
            config.info.lo_flags = LO_FLAGS_AUTOCLEAR;
            if (device.valid() && ::ioctl(device.get(), LOOP_CONFIGURE, &config) == 0) {
                // Held read-only: a device open for writing may keep the kernel from mounting it.
                device_.reset(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
                devicePath_ = std::move(path);
                return device_.valid();
            }
            if (errno != EBUSY) {
                break;
            }
        }
        error_ = std::string("no loop device: ") + std::strerror(errno);
        return false;
    }

    bool mountNow() {
        if (::mount(devicePath_.c_str(), mountPoint_.c_str(), "ext4", 0, nullptr) != 0) {
            error_ = "mount of " + devicePath_ + " at " + mountPoint_ + ": " + std::strerror(errno);
            return false;
        }
        return true;
    }

    std::string mountPoint_;
    std::string devicePath_;
    FileDescriptor device_;  // held open so that the device stays ours between mounts
    bool mounted_ = false;
    std::string error_;
};

// The folder seen again through a bind mount of its own that refuses every write,
// while the rest of its file system stays writable.
class ReadOnlyBind {
public:
    explicit ReadOnlyBind(const QString &folder) : path_(folder.toLocal8Bit()) {
        mounted_ = ::mount(path_.constData(), path_.constData(), nullptr, MS_BIND, nullptr) == 0;
        readOnly_ = mounted_ && ::mount(nullptr, path_.constData(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY,
                                        nullptr) == 0;
    }
    ~ReadOnlyBind() {
        if (mounted_) {
            ::umount2(path_.constData(), MNT_DETACH);
        }
    }
    ReadOnlyBind(const ReadOnlyBind &) = delete;
    ReadOnlyBind &operator=(const ReadOnlyBind &) = delete;
    bool readOnly() const { return readOnly_; }

private:
    QByteArray path_;
    bool mounted_ = false;
    bool readOnly_ = false;
};
#else
// Nothing mounts on Windows; canMount() is false, and these only keep the tests compiling.
class Tmpfs {
public:
    Tmpfs(const QString &, qint64) {}
    bool mounted() const { return false; }
    const std::string &error() const { return error_; }
    bool setReadOnly(bool) { return false; }

private:
    std::string error_ = "no tmpfs on Windows";
};

class ReadOnlyBind {
public:
    explicit ReadOnlyBind(const QString &) {}
    bool readOnly() const { return false; }
};

class Ext4Loop {
public:
    Ext4Loop(const QString &, const QString &mountPoint, qint64) : mountPoint_(mountPoint) {}
    bool ready() const { return false; }
    const std::string &error() const { return error_; }
    QString mountPoint() const { return mountPoint_; }
    bool cut() { return false; }
    bool remount() { return false; }

private:
    QString mountPoint_;
    std::string error_ = "an ext4 loop device needs Linux";
};
#endif

}  // namespace fault_mounts
