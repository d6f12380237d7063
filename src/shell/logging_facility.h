#pragma once

// A small logging facility: loggers obtained by name in a dotted hierarchy, levels,
// handlers with a level and a formatter each, propagation to the root, a last-resort
// output and the root's default standard-error output. It knows nothing of the rest
// of the program; logger_config builds the JSON records on top of it.

#include <QFile>
#include <QString>
#include <cstdio>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <vector>

namespace logging_facility {

enum class Level { Debug = 10, Info = 20, Warning = 30, Error = 40, Critical = 50 };

// "debug", "info", "warning", "error", "critical".
QString levelName(Level level);

// The text line end of the platform, written after every record.
#ifdef _WIN32
inline constexpr const char LINE_END[] = "\r\n";
#else
inline constexpr const char LINE_END[] = "\n";
#endif

// A failure carried by a record: type name without namespaces, message, and the call
// trace (outermost call first, one frame a line; empty when none was captured).
struct ExceptionInfo {
    QString typeName;
    QString message;
    QString trace;
};

struct LogRecord {
    QString loggerName;  // filled in by Logger::log
    Level level = Level::Info;
    QString message;
    std::optional<QString> eventCode;
    std::optional<nlohmann::ordered_json> extraData;
    std::optional<ExceptionInfo> exception;
};

// Turns a record into one line of text (without line end). The base writes the bare
// message.
class Formatter {
public:
    virtual ~Formatter() = default;
    virtual QString format(const LogRecord &record) const;
    // The trace lines (outermost first) and, as the last line, "Type: message"
    // ("Type" alone when the message is empty); no line end after the last line.
    virtual QString formatException(const ExceptionInfo &exception) const;
};

// "LEVEL:logger:message", the form of the root's default output.
class BasicFormatter : public Formatter {
public:
    QString format(const LogRecord &record) const override;
};

// Writes records at or above its level. Each record is formatted, written and
// flushed under the handler's own lock; a record that cannot be formatted or
// written is dropped with a report on standard error and the handler stays usable.
class Handler {
public:
    explicit Handler(Level level = Level::Debug);
    virtual ~Handler() = default;
    Handler(const Handler &) = delete;
    Handler &operator=(const Handler &) = delete;

    Level level() const;
    void setLevel(Level level);
    void setFormatter(std::unique_ptr<Formatter> formatter);

    // Never throws.
    void handle(const LogRecord &record) noexcept;

protected:
    // Writes the bytes (already holding the line end) and flushes; throws on failure.
    virtual void write(const QByteArray &bytes) = 0;

private:
    mutable std::mutex mutex_;
    Level level_;
    std::unique_ptr<Formatter> formatter_;
};

// Standard output or standard error.
class StreamHandler : public Handler {
public:
    explicit StreamHandler(std::FILE *stream, Level level = Level::Debug);

protected:
    void write(const QByteArray &bytes) override;

private:
    std::FILE *stream_;
};

// A file opened for appending (created when absent) and kept open for the handler's
// life; unbuffered, so each record is one write to the file.
class FileHandler : public Handler {
public:
    // Throws trv::OSError when the file cannot be opened.
    explicit FileHandler(const QString &path, Level level = Level::Debug);

protected:
    void write(const QByteArray &bytes) override;

private:
    QFile file_;
};

class Logger {
public:
    Logger(QString name, Logger *parent);
    Logger(const Logger &) = delete;
    Logger &operator=(const Logger &) = delete;

    const QString &name() const { return name_; }
    Logger *parent() const { return parent_; }

    std::optional<Level> level() const;
    void setLevel(Level level);
    // Own level if set, else that of the nearest ancestor that has one.
    Level effectiveLevel() const;
    bool isEnabledFor(Level level) const;

    void addHandler(std::shared_ptr<Handler> handler);
    // Replaces the whole list; pass an empty list to drop every handler.
    void setHandlers(std::vector<std::shared_ptr<Handler>> handlers);
    std::vector<std::shared_ptr<Handler>> handlers() const;

    // Offers the record to this logger's handlers and those of every ancestor; with no
    // handler anywhere on the chain, warning and above go to the last-resort output.
    // Does nothing when the level is below the effective level. Never throws.
    void log(LogRecord record) noexcept;
    void log(Level level, const QString &message) noexcept;

private:
    const QString name_;
    Logger *const parent_;
    mutable std::mutex mutex_;
    std::optional<Level> level_;
    std::vector<std::shared_ptr<Handler>> handlers_;
};

// The process-wide logger of that name; the empty name gives the root. Loggers live
// until the process ends.
Logger &getLogger(const QString &name);
Logger &rootLogger();

// Makes a record on the root logger, first giving the root its default output on
// standard error ("LEVEL:root:message") when it has no handler yet.
void logOnRoot(Level level, const QString &message) noexcept;

}  // namespace logging_facility
