/*
 * Loggers are made on first request by dotted name, each linked to its parent, and a record climbs
 * from the logger it was given to up to the root. The starting logger's effective level decides
 * once whether the record goes out; each handler on the way then applies its own level, formats
 * the record and writes it. Each logger and each handler has its own lock, and a logger's handler
 * list is copied before use, so no logger lock is held during output. A handler's failure is
 * reported on standard error instead of reaching the caller.
 */
#include "logging_facility.h"

#include <QHash>
#include <exception>

#include "trv_error.h"

namespace logging_facility {
namespace {

// Last-resort report of a failure inside logging itself; must never throw.
void reportToStderr(const QByteArray &text) noexcept {
    std::fwrite(text.constData(), 1, static_cast<std::size_t>(text.size()), stderr);
    // The array holds a terminating null as well, hence the minus one: two bytes go out on
    // Windows, one elsewhere.
    std::fwrite(LINE_END, 1, sizeof LINE_END - 1, stderr);
    std::fflush(stderr);
}

QByteArray withLineEnd(const QString &line) {
    return line.toUtf8() + QByteArray(LINE_END);
}

// Writes warning and above as their bare message when no handler exists on the chain.
void lastResort(const LogRecord &record) noexcept {
    if (record.level < Level::Warning) {
        return;
    }
    try {
        // reportToStderr writes text and line end separately; the lock keeps two last-resort
        // records from mixing.
        static std::mutex mutex;
        const std::lock_guard lock(mutex);
        reportToStderr(record.message.toUtf8());
    } catch (...) {
    }
}

class Registry {
public:
    Registry() : root_(std::make_unique<Logger>(QStringLiteral("root"), nullptr)) {
        // Loggers without a level of their own inherit this one, so debug and info are dropped
        // until a level is set.
        root_->setLevel(Level::Warning);
    }

    Logger &get(const QString &name) {
        if (name.isEmpty()) {
            return *root_;
        }
        // Held across the whole recursion of getLocked, which therefore must not call get(): the
        // mutex is not recursive.
        const std::lock_guard lock(mutex_);
        return getLocked(name);
    }

    Logger &root() { return *root_; }

private:
    Logger &getLocked(const QString &name) {
        if (const auto it = loggers_.constFind(name); it != loggers_.constEnd()) {
            return **it;
        }
        const qsizetype dot = name.lastIndexOf(QLatin1Char('.'));
        // Missing ancestors are created first: "trv.ui" makes "trv" under the root, then itself
        // under "trv". Without a dot (-1), or with the only dot in front (0), the parent is the
        // root.
        Logger *parent = dot <= 0 ? root_.get() : &getLocked(name.left(dot));
        auto logger = std::make_shared<Logger>(name, parent);
        loggers_.insert(name, logger);
        return *logger;
    }

    std::mutex mutex_;
    std::unique_ptr<Logger> root_;
    // Holds pointers, so a rehash moves no Logger and the references and parent pointers handed
    // out stay valid.
    QHash<QString, std::shared_ptr<Logger>> loggers_;
};

Registry &registry() {
    // Never destroyed: a worker thread may still log while the process exits, and
    // every record is already flushed.
    static Registry *const instance = new Registry();
    return *instance;
}

}  // namespace

QString levelName(Level level) {
    switch (level) {
        case Level::Debug:
            return QStringLiteral("debug");
        case Level::Info:
            return QStringLiteral("info");
        case Level::Warning:
            return QStringLiteral("warning");
        case Level::Error:
            return QStringLiteral("error");
        case Level::Critical:
            return QStringLiteral("critical");
    }
    // Reached only by a number cast to Level that matches no enumerator, such as 25.
    return QStringLiteral("info");
}

QString Formatter::format(const LogRecord &record) const {
    if (record.exception) {
        return record.message + QLatin1Char('\n') + formatException(*record.exception);
    }
    return record.message;
}

QString Formatter::formatException(const ExceptionInfo &exception) const {
    QString out;
    if (!exception.trace.isEmpty()) {
        out += QStringLiteral("Traceback (most recent call last):\n");
        // Empty parts are skipped, so a trace ending in a line break adds no blank frame.
        const QStringList frames = exception.trace.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
        for (const QString &frame : frames) {
            out += QStringLiteral("  ") + frame + QLatin1Char('\n');
        }
    }
    out += exception.typeName;
    if (!exception.message.isEmpty()) {
        out += QStringLiteral(": ") + exception.message;
    }
    return out;
}

QString BasicFormatter::format(const LogRecord &record) const {
    return levelName(record.level).toUpper() + QLatin1Char(':') + record.loggerName + QLatin1Char(':') +
           Formatter::format(record);
}

Handler::Handler(Level level) : level_(level), formatter_(std::make_unique<Formatter>()) {}

Level Handler::level() const {
    const std::lock_guard lock(mutex_);
    return level_;
}

void Handler::setLevel(Level level) {
    const std::lock_guard lock(mutex_);
    level_ = level;
}

void Handler::setFormatter(std::unique_ptr<Formatter> formatter) {
    const std::lock_guard lock(mutex_);
    // A null formatter restores the plain one, so handle() can use formatter_ without a test.
    formatter_ = formatter ? std::move(formatter) : std::make_unique<Formatter>();
}

void Handler::handle(const LogRecord &record) noexcept {
    try {
        // Covers formatting and writing together, so lines stay whole and the formatter cannot be
        // replaced in mid-use. A formatter or write() must not call this handler's own level(),
        // setLevel() or setFormatter(), which take the same lock.
        const std::lock_guard lock(mutex_);
        if (record.level < level_) {
            return;
        }
        try {
            write(withLineEnd(formatter_->format(record)));
        } catch (const std::exception &error) {
            reportToStderr("Logging error: a record of logger '" + record.loggerName.toUtf8() +
                           "' was dropped: " + QByteArray(error.what()));
        }
    } catch (...) {
        // Catches what the inner handler does not: a failing lock, a failure while building the
        // report, or a thrown type outside std::exception.
        reportToStderr("Logging error: a record was dropped");
    }
}

StreamHandler::StreamHandler(std::FILE *stream, Level level) : Handler(level), stream_(stream) {}

void StreamHandler::write(const QByteArray &bytes) {
    const auto size = static_cast<std::size_t>(bytes.size());
    if (std::fwrite(bytes.constData(), 1, size, stream_) != size || std::fflush(stream_) != 0) {
        // Resets the stream's error flag so that the next record starts afresh.
        std::clearerr(stream_);
        throw trv::OSError(QStringLiteral("cannot write to the output stream"));
    }
}

FileHandler::FileHandler(const QString &path, Level level) : Handler(level), file_(path) {
    if (!file_.open(QIODevice::WriteOnly | QIODevice::Append | QIODevice::Unbuffered)) {
        // Both values go in with one arg() call, so a "%2" inside the path is not taken for a
        // placeholder.
        throw trv::OSError(QStringLiteral("cannot open the log file %1: %2").arg(path, file_.errorString()));
    }
}

void FileHandler::write(const QByteArray &bytes) {
    if (file_.write(bytes) != bytes.size() || !file_.flush()) {
        // Read first, because unsetError() also clears the text.
        const QString reason = file_.errorString();
        file_.unsetError();
        throw trv::OSError(
            QStringLiteral("cannot write to the log file %1: %2").arg(file_.fileName(), reason));
    }
}

Logger::Logger(QString name, Logger *parent) : name_(std::move(name)), parent_(parent) {}

std::optional<Level> Logger::level() const {
    const std::lock_guard lock(mutex_);
    return level_;
}

void Logger::setLevel(Level level) {
    const std::lock_guard lock(mutex_);
    level_ = level;
}

Level Logger::effectiveLevel() const {
    // Locks one logger at a time on the way up; a child without a level under a root at Warning
    // gives Warning.
    for (const Logger *logger = this; logger != nullptr; logger = logger->parent_) {
        if (const auto own = logger->level()) {
            return *own;
        }
    }
    return Level::Warning;
}

bool Logger::isEnabledFor(Level level) const {
    return level >= effectiveLevel();
}

void Logger::addHandler(std::shared_ptr<Handler> handler) {
    if (!handler) {
        return;
    }
    const std::lock_guard lock(mutex_);
    handlers_.push_back(std::move(handler));
}

void Logger::setHandlers(std::vector<std::shared_ptr<Handler>> handlers) {
    const std::lock_guard lock(mutex_);
    // Null entries are removed here and refused in addHandler, so log() can call each handler
    // untested.
    std::erase(handlers, nullptr);
    handlers_ = std::move(handlers);
}

std::vector<std::shared_ptr<Handler>> Logger::handlers() const {
    const std::lock_guard lock(mutex_);
    // The copy shares ownership, so a handler replaced during a log() call lives until that call
    // is done with it.
    return handlers_;
}

void Logger::log(LogRecord record) noexcept {
    try {
        // Ancestors' levels are not asked again: a child set to Debug passes debug records to the
        // root's handlers even while the root stands at Warning.
        if (!isEnabledFor(record.level)) {
            return;
        }
        record.loggerName = name_;
        bool anyHandler = false;
        for (const Logger *logger = this; logger != nullptr; logger = logger->parent_) {
            for (const auto &handler : logger->handlers()) {
                // Counts even when the handler's own level then refuses the record, so the last
                // resort stays silent.
                anyHandler = true;
                handler->handle(record);
            }
        }
        if (!anyHandler) {
            lastResort(record);
        }
    } catch (...) {
        reportToStderr("Logging error: a record was dropped");
    }
}

void Logger::log(Level level, const QString &message) noexcept {
    try {
        LogRecord record;
        record.level = level;
        record.message = message;
        log(std::move(record));
    } catch (...) {
    }
}

Logger &getLogger(const QString &name) {
    return registry().get(name);
}

Logger &rootLogger() {
    return registry().root();
}

void logOnRoot(Level level, const QString &message) noexcept {
    try {
        Logger &root = rootLogger();
        {
            static std::mutex mutex;
            const std::lock_guard lock(mutex);
            // Test and insertion are one step under the lock; otherwise two threads could each add
            // a handler and every line would appear twice.
            if (root.handlers().empty()) {
                auto handler = std::make_shared<StreamHandler>(stderr);
                handler->setFormatter(std::make_unique<BasicFormatter>());
                root.addHandler(std::move(handler));
            }
        }
        root.log(level, message);
    } catch (...) {
    }
}

}  // namespace logging_facility
