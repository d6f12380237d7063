/*
 * Takes an exclusive, non-waiting operating system lock on a file in the index folder and keeps it
 * for as long as the handle stays open. Each platform supplies the same small set of helpers to
 * open, lock, compare and close, and the common code below is written against those. Acquiring
 * opens the file, locks it and then checks that the path still leads to the locked file, starting
 * again if it does not. The order matters, because a check made before locking could be out of
 * date once the lock is held.
 */
#include "run_lock.h"

#include <QFile>

#include "backup_io.h"
#include "pathrules.h"

#ifdef _WIN32
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#endif

namespace run_lock {

namespace {

// A few tries are enough: each retry means a run set the folder aside between our
// opening and our locking, and that run then holds the new file itself.
constexpr int MAX_ATTEMPTS = 8;

trv::OSError lockFailure(const QString &what, const QString &path, const QString &reason) {
    return trv::OSError(QStringLiteral("%1 the run lock '%2': %3").arg(what, path, reason));
}

#ifdef _WIN32

QString lastErrorText() {
    return QStringLiteral("Windows error %1").arg(GetLastError());
}

HANDLE asHandle(std::intptr_t native) {
    return reinterpret_cast<HANDLE>(native);
}

void closeNative(std::intptr_t native) noexcept {
    CloseHandle(asHandle(native));
}

RunLock::Handle openLockFile(const QString &path) {
    // Shared for deletion, so that the index folder around it can still be moved aside.
    const HANDLE h =
        CreateFileW(reinterpret_cast<const wchar_t *>(path.utf16()), GENERIC_READ | GENERIC_WRITE,
                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                    FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        throw lockFailure(QStringLiteral("cannot open"), path, lastErrorText());
    }
    return RunLock::Handle(reinterpret_cast<std::intptr_t>(h));
}

// False when another handle holds the lock.
bool tryLock(const RunLock::Handle &file, const QString &path) {
    // A zeroed structure means offset 0, and the call locks the one byte there. Windows permits
    // locking past the end of a file, so the file may be empty.
    OVERLAPPED whole{};
    if (LockFileEx(asHandle(file.get()), LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0,
                   &whole)) {
        return true;
    }
    if (GetLastError() == ERROR_LOCK_VIOLATION) {
        return false;
    }
    throw lockFailure(QStringLiteral("cannot lock"), path, lastErrorText());
}

// Compares volume and file index, not names, since a moved file keeps its identity while its old
// path may lead to another one. A path that cannot be opened or queried counts as different, which
// makes lockAt try again.
bool sameFile(const RunLock::Handle &file, const QString &path) {
    const HANDLE atPath = CreateFileW(reinterpret_cast<const wchar_t *>(path.utf16()), 0,
                                      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                      OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (atPath == INVALID_HANDLE_VALUE) {
        return false;
    }
    // Closes the second handle on every return below.
    const RunLock::Handle owned(reinterpret_cast<std::intptr_t>(atPath));
    BY_HANDLE_FILE_INFORMATION held{};
    BY_HANDLE_FILE_INFORMATION current{};
    if (!GetFileInformationByHandle(asHandle(file.get()), &held) ||
        !GetFileInformationByHandle(atPath, &current)) {
        return false;
    }
    return held.dwVolumeSerialNumber == current.dwVolumeSerialNumber &&
           held.nFileIndexHigh == current.nFileIndexHigh && held.nFileIndexLow == current.nFileIndexLow;
}

#else

QString errnoText() {
    return QString::fromLocal8Bit(std::strerror(errno));
}

void closeNative(std::intptr_t native) noexcept {
    ::close(static_cast<int>(native));
}

RunLock::Handle openLockFile(const QString &path) {
    // With O_CLOEXEC a program started by this process does not inherit the descriptor; an
    // inherited copy would keep the lock held after this process has closed its own.
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) {
        throw lockFailure(QStringLiteral("cannot open"), path, errnoText());
    }
    return RunLock::Handle(fd);
}

// False when another open file holds the lock.
bool tryLock(const RunLock::Handle &file, const QString &path) {
    int rc = 0;
    do {
        rc = ::flock(static_cast<int>(file.get()), LOCK_EX | LOCK_NB);
    } while (rc != 0 && errno == EINTR);
    if (rc == 0) {
        return true;
    }
    // flock ties the lock to the open file rather than to the process, so a second RunLock on the
    // same file within this process is refused too.
    if (errno == EWOULDBLOCK) {
        return false;
    }
    throw lockFailure(QStringLiteral("cannot lock"), path, errnoText());
}

bool sameFile(const RunLock::Handle &file, const QString &path) {
    struct stat held {};
    struct stat current {};
    if (::fstat(static_cast<int>(file.get()), &held) != 0 ||
        ::stat(QFile::encodeName(path).constData(), &current) != 0) {
        return false;
    }
    return held.st_dev == current.st_dev && held.st_ino == current.st_ino;
}

#endif

// The lock on the file that is at `path` once it is held: a file moved away between
// its opening and its locking is let go and the one now at the path tried instead.
RunLock::Handle lockAt(const QString &index_dir, const QString &path) {
    for (int attempt = 0; attempt < MAX_ATTEMPTS; ++attempt) {
        // Repeated on each attempt, because the folder may have been moved aside since the last
        // one.
        backup_io::_ensure_dir(index_dir);
        RunLock::Handle file = openLockFile(path);
        if (!tryLock(file, path)) {
            throw LibraryInUse(IN_USE_TEXT);
        }
        if (sameFile(file, path)) {
            return file;
        }
    }
    // After MAX_ATTEMPTS files that were moved away in turn, the library is reported as in use.
    throw LibraryInUse(IN_USE_TEXT);
}

}  // namespace

RunLock::Handle::~Handle() {
    if (native_ != NONE) {
        closeNative(native_);
    }
}

RunLock::Handle &RunLock::Handle::operator=(Handle &&other) noexcept {
    if (this != &other) {
        // The old native handle is closed only here, when the new one already exists; retake
        // relies on this order.
        if (native_ != NONE) {
            closeNative(native_);
        }
        native_ = other.release();
    }
    return *this;
}

std::intptr_t RunLock::Handle::release() noexcept {
    const std::intptr_t native = native_;
    native_ = NONE;
    return native;
}

RunLock::RunLock(const QString &index_dir)
    : index_dir_(index_dir),
      path_(pathrules::host::join(index_dir, LOCK_FILE_NAME)),
      handle_(lockAt(index_dir_, path_)) {}

RunLock::~RunLock() = default;

void RunLock::retake() {
    // If lockAt throws, the assignment never happens and the old lock stays held. The folder must
    // have been moved first: while the held file is still at the path, the new handle runs into
    // this object's own lock and LibraryInUse is thrown.
    handle_ = lockAt(index_dir_, path_);
}

}  // namespace run_lock
