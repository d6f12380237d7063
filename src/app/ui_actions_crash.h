#pragma once

// Plain-text crash records of a failed backup run: "backup_fatal.log" in the log
// folder and "backup_ui_error.log" in the destination. Each record is appended on its
// own, opened for that one record and closed again, so a crash mid-record keeps what
// was already written.

#include <QString>
#include <QStringList>
#include <exception>

namespace ui_actions {

inline const QString FATAL_LOG_NAME = QStringLiteral("backup_fatal.log");
inline const QString UI_ERROR_LOG_NAME = QStringLiteral("backup_ui_error.log");
// Stands in for a trace text that is empty.
inline const QString NO_TRACEBACK = QStringLiteral("<SEM_TRACEBACK>");

// The three texts of a failure that ends a run or the Run action.
struct FailureTexts {
    QString exc_type;  // the failing kind's own name, without namespaces
    QString exc_msg;   // its message, or its representation when the message is empty
    QString exc_tb;    // calls outermost first, then "Type: message" and a line break
};

// Works out the failure texts of the failure being handled. Throws only when the
// failure cannot be described at all (out of memory).
FailureTexts _failure_texts(std::exception_ptr error);

// `text`, or NO_TRACEBACK when it is empty.
QString _trace_or_placeholder(const QString &text);

// TRV_LOG_DIR when it is set and not empty, else "logs" under the working folder.
QString _fatal_log_dir();

// The record's opening: a line break, 72 "=", a line break, the local time as
// "%Y-%m-%d %H:%M:%S" and a line break; two pieces, written one at a time.
QStringList _record_opening();

// Appends `pieces` to `path`, one write each, as UTF-8 text with the platform's line
// ends; characters that cannot be encoded are dropped. Stops at the first failure,
// keeping what was written. Returns whether every piece was written.
bool _append_record(const QString &path, const QStringList &pieces) noexcept;

// Creates the log folder when missing and appends the worker's seven-piece record.
bool _write_worker_fatal_record(const FailureTexts &failure, const QString &origem,
                                const QString &destino) noexcept;

// Appends the four-piece record to "backup_ui_error.log" in `destino` (not created
// here: the Run action made it).
bool _write_ui_error_record(const FailureTexts &failure, const QString &destino) noexcept;

// Creates the log folder when missing and appends the Run action's own record.
bool _write_action_fatal_record(const QString &message, const QString &trace, const QString &cwd,
                                const QString &ui_actions_file) noexcept;

}  // namespace ui_actions
