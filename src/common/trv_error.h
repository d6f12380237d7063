#pragma once

#include <QString>
#include <exception>
#include <string>

namespace trv {

// Base of every failure that an operation lets through to its caller. It carries
// the message, the failing kind's own name (for "exc_type" records) and a trace of
// the place where it was thrown.
class Error : public std::exception {
public:
    explicit Error(QString message, QString typeName = QStringLiteral("Error"));

    const QString &message() const noexcept { return message_; }
    const QString &typeName() const noexcept { return typeName_; }
    // The kind's name with its message in parentheses, e.g. OSError('disk full').
    QString representation() const;
    // Call trace captured when the failure was made (see captureTrace); may be empty.
    const QString &trace() const noexcept { return trace_; }

    const char *what() const noexcept override { return utf8_.c_str(); }

private:
    QString message_;
    QString typeName_;
    QString trace_;
    std::string utf8_;
};

// Declares a failure kind whose name is its class name.
#define TRV_DECLARE_ERROR(Name, Base)                                            \
    class Name : public Base {                                                   \
    public:                                                                      \
        explicit Name(QString message, QString typeName = QStringLiteral(#Name)) \
            : Base(std::move(message), std::move(typeName)) {}                   \
    }

// A file-system or operating-system call failed.
TRV_DECLARE_ERROR(OSError, Error);
// A value was unusable (bad input).
TRV_DECLARE_ERROR(ValueError, Error);
// A database operation failed.
TRV_DECLARE_ERROR(DatabaseError, Error);

// "Kind('message')" with the message escaped so that it stays on one line.
QString representation(const QString &typeName, const QString &message);

// Trace of the current call stack, outermost call first, one frame a line (no line
// end after the last); empty where none can be had.
QString captureTrace();

}  // namespace trv
