#pragma once

// One run per library: an exclusive lock on a file in the index folder, held by the
// run for its whole length. The operating system lets go of it when the process ends,
// however it ends, so a lock left by a killed run never blocks the next one; the file
// itself may stay.

#include <QString>
#include <cstdint>

#include "trv_error.h"

namespace run_lock {

// Another run holds the library.
TRV_DECLARE_ERROR(LibraryInUse, trv::Error);

inline const QString LOCK_FILE_NAME = QStringLiteral("run.lock");
inline const QString IN_USE_TEXT = QStringLiteral("Outro backup já está em andamento neste destino.");

class RunLock {
public:
    // Creates `index_dir` when missing and takes the lock on its lock file without
    // waiting. Throws LibraryInUse when another run holds it, trv::OSError when the
    // file cannot be opened or locked.
    explicit RunLock(const QString &index_dir);
    ~RunLock();
    RunLock(const RunLock &) = delete;
    RunLock &operator=(const RunLock &) = delete;

    const QString &path() const noexcept { return path_; }

    // The index folder was moved aside, the locked file with it: takes the lock on the
    // file now at the path, then lets go of the old one, so that the library is never
    // free in between. Throws LibraryInUse when another run took the new file first.
    void retake();

    // The native handle (a file descriptor, or a Windows HANDLE), closed on destruction.
    class Handle {
    public:
        Handle() = default;
        explicit Handle(std::intptr_t native) : native_(native) {}
        ~Handle();
        Handle(Handle &&other) noexcept : native_(other.release()) {}
        Handle &operator=(Handle &&other) noexcept;
        Handle(const Handle &) = delete;
        Handle &operator=(const Handle &) = delete;

        std::intptr_t get() const noexcept { return native_; }
        std::intptr_t release() noexcept;

        static constexpr std::intptr_t NONE = -1;

    private:
        std::intptr_t native_ = NONE;
    };

private:
    QString index_dir_;
    QString path_;
    Handle handle_;
};

}  // namespace run_lock
