/*
 * Turns a captured exception into three texts and appends them as a record to a plain-text log.
 * _failure_texts comes first; a writer then adds its own lines to the common opening and hands the
 * list to _append_record, which does the file work. The writers are called while another failure
 * is being dealt with, so they let no exception out and answer false instead.
 */
#include "ui_actions_crash.h"

#include <QDateTime>
#include <QDir>
#include <QFile>

#include "code_points.h"
#include "logger_config.h"
#include "logging_facility.h"
#include "trv_error.h"

namespace ui_actions {

namespace {

// Representation of a failure whose message is empty: its kind and its arguments.
QString representationOf(std::exception_ptr error, const QString &typeName) {
    // An exception_ptr cannot be inspected directly, so the failure is thrown again to learn its
    // type. The pointer must not be null, since rethrowing a null one is undefined.
    try {
        std::rethrow_exception(error);
    } catch (const trv::Error &e) {
        return e.representation();
    } catch (...) {
        // Other kinds have no representation to ask for, so an empty message with the type name
        // "bad_alloc" becomes "bad_alloc()".
        return typeName + QStringLiteral("()");
    }
}

// Both kinds of record in "backup_fatal.log": the log folder is made when missing.
bool appendToFatalLog(const QStringList &pieces) {
    const QString folder = _fatal_log_dir();
    // mkpath also succeeds when the folder already exists, so false means that it could not be
    // made.
    if (!QDir().mkpath(folder)) {
        return false;
    }
    return _append_record(QDir(folder).filePath(FATAL_LOG_NAME), pieces);
}

}  // namespace

FailureTexts _failure_texts(std::exception_ptr error) {
    const logging_facility::ExceptionInfo info = logger_config::describe_exception(error);
    FailureTexts texts;
    texts.exc_type = info.typeName;
    texts.exc_msg = info.message.isEmpty() ? representationOf(error, info.typeName) : info.message;
    texts.exc_tb =
        _trace_or_placeholder(logging_facility::Formatter().formatException(info) + QLatin1Char('\n'));
    return texts;
}

QString _trace_or_placeholder(const QString &text) {
    return text.isEmpty() ? NO_TRACEBACK : text;
}

QString _fatal_log_dir() {
    const QString logDir = qEnvironmentVariable("TRV_LOG_DIR");
    if (!logDir.isEmpty()) {
        return logDir;
    }
    // Resolved at each call, so a change of the working folder moves the log with it.
    return QDir::current().filePath(QStringLiteral("logs"));
}

QStringList _record_opening() {
    // The leading line break puts the rule on a line of its own even when the previous record was
    // cut off in the middle.
    return {
        QStringLiteral("\n") + QString(72, QLatin1Char('=')) + QStringLiteral("\n"),
        QDateTime::currentDateTime().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss")) + QStringLiteral("\n")};
}

bool _append_record(const QString &path, const QStringList &pieces) noexcept {
    try {
        QFile file(path);
        // Unbuffered, so each piece reaches the file with its own write.
        if (!file.open(QIODevice::Append | QIODevice::Text | QIODevice::Unbuffered)) {
            return false;
        }
        for (const QString &piece : pieces) {
            const QByteArray bytes = code_points::utf8_without_lone_surrogates(piece);
            // A failed write gives -1 and a partial one a smaller count; comparing with the full
            // size catches both.
            if (file.write(bytes) != bytes.size()) {
                return false;
            }
        }
        return true;
    } catch (...) {
        return false;
    }
}

bool _write_worker_fatal_record(const FailureTexts &failure, const QString &origem,
                                const QString &destino) noexcept {
    // Building the pieces allocates memory and can throw; in a noexcept function that would end
    // the process, so it happens inside the try.
    try {
        QStringList pieces = _record_opening();
        pieces << QStringLiteral("TIPO: ") + failure.exc_type + QStringLiteral("\n")
               << QStringLiteral("MENSAGEM: ") + failure.exc_msg + QStringLiteral("\n")
               << QStringLiteral("ORIGEM: ") + origem + QStringLiteral("\n")
               << QStringLiteral("DESTINO: ") + destino + QStringLiteral("\n")
               << QStringLiteral("TRACEBACK:\n") + _trace_or_placeholder(failure.exc_tb) +
                      QStringLiteral("\n");
        return appendToFatalLog(pieces);
    } catch (...) {
        return false;
    }
}

bool _write_ui_error_record(const FailureTexts &failure, const QString &destino) noexcept {
    try {
        QStringList pieces = _record_opening();
        pieces << failure.exc_type + QStringLiteral(": ") + failure.exc_msg + QStringLiteral("\n")
               << _trace_or_placeholder(failure.exc_tb) + QStringLiteral("\n");
        // Opening for append creates the file but not its folder, so a destination that has
        // vanished gives false.
        return _append_record(QDir(destino).filePath(UI_ERROR_LOG_NAME), pieces);
    } catch (...) {
        return false;
    }
}

bool _write_action_fatal_record(const QString &message, const QString &trace, const QString &cwd,
                                const QString &ui_actions_file) noexcept {
    try {
        QStringList pieces = _record_opening();
        // Message and trace arrive as loose texts because the caller may have failed to describe
        // its error; an empty message then leaves a blank line.
        pieces << QStringLiteral("CWD=") + cwd + QStringLiteral("\n")
               << QStringLiteral("ui_actions_file=") + ui_actions_file + QStringLiteral("\n")
               << message + QStringLiteral("\n") << _trace_or_placeholder(trace) + QStringLiteral("\n");
        return appendToFatalLog(pieces);
    } catch (...) {
        return false;
    }
}

}  // namespace ui_actions
