#pragma once

// Structured JSON logging: the record formatter, the event reporter, the session id,
// the uncaught-exception hook, and the set-up of the log folder, file and purge.

#include <QString>
#include <QStringList>
#include <exception>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>

#include "logging_facility.h"

namespace logger_config {

using logging_facility::ExceptionInfo;
using logging_facility::Logger;
using logging_facility::LogRecord;

// Name of the application logger and default application name of the set-up.
inline const QString APP_NAME = QStringLiteral("Trevalo");
// Version text written into every record (not the window's version text).
inline const QString APP_VERSION = QStringLiteral("1.0.0");

// One JSON object a line: "ts", "level", "logger", "message", "session_id",
// "app_version", then "event_code" and "extra", then "exc_type" and "exc".
class TrevaloFormatter : public logging_facility::Formatter {
public:
    explicit TrevaloFormatter(QString session_id, QString app_version = APP_VERSION);
    // Throws trv::ValueError when a value of the record has no JSON form.
    QString format(const LogRecord &record) const override;

private:
    const QString session_id_;
    const QString app_version_;
};

// Makes an event record on `logger`. Level texts other than "debug", "warning",
// "error" and "critical" (compared lower-cased and trimmed) give info; the message
// defaults to the code; "extra" is an empty object when `extra` is absent or empty.
// Does nothing when `logger` is null; never throws.
void log_event(Logger *logger, const QString &code, const QString &level = QStringLiteral("info"),
               const std::optional<QString> &message = std::nullopt,
               const std::optional<nlohmann::ordered_json> &extra = std::nullopt) noexcept;

// The session id: the current UTC time as "%Y%m%d-%H%M%S".
QString _current_session_tag();

// The uncaught-exception hook bound to `logger`: an "UNCAUGHT_EXCEPTION" event record
// and an exception record "Unhandled exception" carrying "exc_type" and "exc".
void _excepthook(Logger *logger, const ExceptionInfo &exception) noexcept;

// Type name (without namespaces), message and captured trace of a failure.
ExceptionInfo describe_exception(std::exception_ptr error);

// The process-wide hook for failures that escape the main flow or a slot. Without an
// installed hook the failure is reported on standard error.
using UncaughtExceptionHook = std::function<void(const ExceptionInfo &)>;
void set_uncaught_exception_hook(UncaughtExceptionHook hook);
// Hands a failure to the installed hook; never throws. Call it from a catch block
// with std::current_exception().
void handle_uncaught_exception(std::exception_ptr error) noexcept;

struct LocationInfo {
    QString base_dir;      // folder above the log folder
    QString log_dir;       // the log folder
    QString today_tag;     // UTC date of set-up, "%Y%m%d"
    QString logfile_path;  // today's log file inside log_dir
};

struct PurgeResult {
    QString today_tag;
    QString yesterday_tag;
    QString day_before_yesterday_tag;
    qint64 removed_count = 0;
    QStringList removed_files;  // base names, in the order of deletion

    // The five members in this order, as the purge record's "extra".
    nlohmann::ordered_json toJson() const;
};

struct LoggingSetup {
    Logger *logger = nullptr;  // the application logger
    LocationInfo loc;
    QString logfile_path;
};

// Chooses and creates the log folder, purges old log files, publishes TRV_SESSION_ID,
// TRV_BASE_DIR, TRV_LOG_DIR and TRV_LOGFILE_PATH, equips the application logger with
// the file handler (and the standard-output handler when TRV_CONSOLE_LOG is "1"),
// writes the purge record and installs the uncaught-exception hook. Throws
// trv::OSError when no log folder can be created or the log file cannot be opened.
LoggingSetup setup_structured_logging(const QString &app_name = APP_NAME);

// Log folder from TRV_LOG_DIR, else TRV_BASE_DIR, else beside the settings document,
// with the fall-back under LOCALAPPDATA (or the home folder); creates it.
LocationInfo _resolve_locations(const QString &app_name);

// Deletes "trevalo-*.log" and "trevalo-*.badlog" files (any letter case) whose first
// run of eight digits is not the UTC date of today, yesterday or the day before.
PurgeResult apply_three_day_purge(const QString &log_dir);

}  // namespace logger_config
