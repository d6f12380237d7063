/*
 * Sets up the program's log and feeds it: JSON lines in a daily file, optionally echoed to the
 * console, plus a last report for uncaught exceptions. setup_structured_logging drives the
 * sequence: choose the folders, purge old files, publish the paths in the environment, attach the
 * handlers, log the purge and finally install the exception hook. That hook is process-wide state
 * behind a mutex; until it is set, uncaught exceptions are reported on stderr. Logging events and
 * reporting exceptions swallow their own failures, whereas failing to create a log folder throws
 * out of the setup.
 */
#include "logger_config.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <mutex>
#include <typeinfo>

#include "config_secure.h"
#include "environment_text.h"
#include "json_text.h"
#include "trv_error.h"

#if __has_include(<cxxabi.h>)
#include <cxxabi.h>

#include <cstdlib>
#define TRV_HAVE_CXXABI 1
#endif

namespace logger_config {
namespace {

using logging_facility::Level;
using Json = nlohmann::ordered_json;

const QString LOG_FOLDER_NAME = QStringLiteral("logs");
const QString DATE_FORMAT = QStringLiteral("yyyyMMdd");
const QStringList PURGE_SUFFIXES = {QStringLiteral(".log"), QStringLiteral(".badlog")};
// Has to agree with the start of the file name that _resolve_locations builds from the lower-cased
// application name, or the purge does not find the old logs.
const QString PURGE_PREFIX = QStringLiteral("trevalo-");

std::string utf8(const QString &text) {
    return text.toStdString();
}

QString absolutePath(const QString &path) {
    // A relative path is taken from the current directory, so the result no longer changes when
    // that directory does.
    return QDir::cleanPath(QDir::current().absoluteFilePath(path));
}

QString joinPath(const QString &folder, const QString &name) {
    return QDir::toNativeSeparators(QDir::cleanPath(folder + QLatin1Char('/') + name));
}

bool makeFolder(const QString &path) {
    // mkpath also succeeds when the folder already exists, so this can be called again for the
    // same path.
    return QDir().mkpath(path) && QFileInfo(path).isDir();
}

Level levelFromText(const QString &level) {
    const QString normalised = level.toLower().trimmed();
    if (normalised == u"debug") {
        return Level::Debug;
    }
    if (normalised == u"warning") {
        return Level::Warning;
    }
    if (normalised == u"error") {
        return Level::Error;
    }
    if (normalised == u"critical") {
        return Level::Critical;
    }
    // Unknown or empty text counts as info, so a mistyped level does not lose the event.
    return Level::Info;
}

// The class's own name: "ns::Outer::Inner<T>" -> "Inner<T>", MSVC's "class x" -> "x".
QString unqualifiedTypeName(const std::type_info &type) {
    QString name;
#ifdef TRV_HAVE_CXXABI
    int status = 0;
    char *demangled = abi::__cxa_demangle(type.name(), nullptr, nullptr, &status);
    name = QString::fromUtf8(status == 0 && demangled != nullptr ? demangled : type.name());
    // The demangled name is allocated with malloc and belongs to the caller. It has been copied
    // into name by now, and free accepts the null pointer of a failed call.
    std::free(demangled);
#else
    name = QString::fromUtf8(type.name());
    for (const auto prefix : {QStringLiteral("class "), QStringLiteral("struct ")}) {
        if (name.startsWith(prefix)) {
            name.remove(0, prefix.size());
        }
    }
#endif
    // Only a "::" outside brackets moves the start. In "ns::Inner<a::b>" the one inside "<>" is
    // skipped, giving "Inner<a::b>", and in "(anonymous namespace)::Foo" the brackets have closed
    // again before the "::", giving "Foo".
    int depth = 0;
    qsizetype start = 0;
    for (qsizetype i = 0; i + 1 < name.size(); ++i) {
        const QChar c = name.at(i);
        if (c == u'<' || c == u'(') {
            ++depth;
        } else if (c == u'>' || c == u')') {
            --depth;
        } else if (depth == 0 && c == u':' && name.at(i + 1) == u':') {
            start = i + 2;
        }
    }
    return name.mid(start);
}

// The first run of eight decimal digits in `name`, or an empty text.
QString firstEightDigits(const QString &name) {
    // Whole code points are counted, so a digit stored as two UTF-16 units counts once. In
    // "a1234567-123456789" the first run stops at seven and is reset by the dash; the second
    // reaches eight and returns "12345678", ignoring the 9.
    const QList<uint> codePoints = name.toUcs4();
    qsizetype run = 0;
    for (qsizetype i = 0; i < codePoints.size(); ++i) {
        run = QChar::isDigit(static_cast<char32_t>(codePoints[i])) ? run + 1 : 0;
        if (run == 8) {
            return QString::fromUcs4(reinterpret_cast<const char32_t *>(codePoints.constData() + i - 7), 8);
        }
    }
    return {};
}

bool isPurgeCandidate(const QString &name, const QString &suffix) {
    return name.size() >= PURGE_PREFIX.size() + suffix.size() &&
           name.startsWith(PURGE_PREFIX, Qt::CaseInsensitive) && name.endsWith(suffix, Qt::CaseInsensitive);
}

// A static inside a function is created on first use, and only once even with several threads, so
// the hook can be set or read during the start-up of other static objects.
std::mutex &hookMutex() {
    static std::mutex mutex;
    return mutex;
}

UncaughtExceptionHook &installedHook() {
    static UncaughtExceptionHook hook;
    return hook;
}

}  // namespace

TrevaloFormatter::TrevaloFormatter(QString session_id, QString app_version)
    : session_id_(std::move(session_id)), app_version_(std::move(app_version)) {}

// Builds one log line; ordered_json keeps the order of insertion, so the order of these
// assignments is the order of the keys in the file. "ts" is the moment of formatting, in UTC and
// whole seconds. Extra data holding a value without a JSON form, such as NaN, makes oneLine throw.
QString TrevaloFormatter::format(const LogRecord &record) const {
    Json line = Json::object();
    line["ts"] = utf8(QDateTime::currentDateTimeUtc().toString(QStringLiteral("yyyy-MM-dd'T'HH:mm:ss'Z'")));
    line["level"] = utf8(logging_facility::levelName(record.level));
    line["logger"] = utf8(record.loggerName);
    line["message"] = utf8(record.message);
    line["session_id"] = utf8(session_id_);
    line["app_version"] = utf8(app_version_);
    if (record.eventCode) {
        line["event_code"] = utf8(*record.eventCode);
    }
    if (record.extraData) {
        line["extra"] = *record.extraData;
    }
    if (record.exception) {
        line["exc_type"] = utf8(record.exception->typeName);
        line["exc"] = utf8(formatException(*record.exception));
    }
    return QString::fromStdString(json_text::oneLine(line));
}

void log_event(Logger *logger, const QString &code, const QString &level,
               const std::optional<QString> &message,
               const std::optional<nlohmann::ordered_json> &extra) noexcept {
    if (logger == nullptr) {
        return;
    }
    try {
        LogRecord record;
        record.level = levelFromText(level);
        // A missing or empty message is replaced by the code, so the line still says what
        // happened.
        record.message = message && !message->isEmpty() ? *message : code;
        record.eventCode = code;
        // Absent or empty extra data becomes an empty object, so event lines carry an "extra" key
        // in either case.
        record.extraData = extra && !extra->empty() ? *extra : Json::object();
        logger->log(std::move(record));
    } catch (...) {
    }
}

QString _current_session_tag() {
    return QDateTime::currentDateTimeUtc().toString(QStringLiteral("yyyyMMdd-HHmmss"));
}

// Writes two records: an event with a code that can be searched for, then one holding the
// exception itself, from which the formatter makes "exc_type" and "exc". log_event swallows its
// own failures, so the second record is tried even if the first fails.
void _excepthook(Logger *logger, const ExceptionInfo &exception) noexcept {
    if (logger == nullptr) {
        return;
    }
    try {
        Json extra = Json::object();
        extra["exc_type"] = utf8(exception.typeName);
        log_event(logger, QStringLiteral("UNCAUGHT_EXCEPTION"), QStringLiteral("error"), exception.message,
                  extra);
        LogRecord record;
        record.level = Level::Error;
        record.message = QStringLiteral("Unhandled exception");
        record.exception = exception;
        logger->log(std::move(record));
    } catch (...) {
    }
}

ExceptionInfo describe_exception(std::exception_ptr error) {
    // Rethrowing a null exception_ptr is undefined, so it is answered before the try block.
    if (!error) {
        return {QStringLiteral("UnknownError"), QString(), QString()};
    }
    try {
        std::rethrow_exception(error);
    } catch (const trv::Error &failure) {
        // This type brings its own name, message and trace; the general handler below can only
        // derive a name and has no trace to give.
        return {failure.typeName(), failure.message(), failure.trace()};
    } catch (const std::exception &failure) {
        // typeid on the reference gives the class that was really thrown, not std::exception.
        return {unqualifiedTypeName(typeid(failure)), QString::fromUtf8(failure.what()), QString()};
    } catch (...) {
        return {QStringLiteral("UnknownError"), QString(), QString()};
    }
}

// Replaces the previous hook; an empty function brings back the report on stderr.
void set_uncaught_exception_hook(UncaughtExceptionHook hook) {
    const std::lock_guard lock(hookMutex());
    installedHook() = std::move(hook);
}

void handle_uncaught_exception(std::exception_ptr error) noexcept {
    try {
        const ExceptionInfo exception = describe_exception(error);
        // The hook is copied under the lock and called after its release. The mutex is not
        // recursive, so a hook that itself calls set_uncaught_exception_hook would otherwise
        // deadlock.
        UncaughtExceptionHook hook;
        {
            const std::lock_guard lock(hookMutex());
            hook = installedHook();
        }
        if (hook) {
            hook(exception);
            return;
        }
        const QByteArray report =
            logging_facility::Formatter().formatException(exception).toUtf8() + logging_facility::LINE_END;
        std::fwrite(report.constData(), 1, static_cast<std::size_t>(report.size()), stderr);
        std::fflush(stderr);
    } catch (...) {
    }
}

nlohmann::ordered_json PurgeResult::toJson() const {
    Json removed = Json::array();
    for (const QString &name : removed_files) {
        removed.push_back(utf8(name));
    }
    Json out = Json::object();
    out["today_tag"] = utf8(today_tag);
    out["yesterday_tag"] = utf8(yesterday_tag);
    out["day_before_yesterday_tag"] = utf8(day_before_yesterday_tag);
    out["removed_count"] = removed_count;
    out["removed_files"] = std::move(removed);
    return out;
}

// Picks the folders in this order: TRV_LOG_DIR, with its parent as the base; TRV_BASE_DIR with
// "logs" below it; the folder of the settings document with "logs" below it. If the chosen one
// fails or cannot be created, the next is not tried: the fallback is a folder named after the
// application under LOCALAPPDATA or the home folder. Only a failure there throws.
LocationInfo _resolve_locations(const QString &app_name) {
    QString baseDir;
    QString logDir;
    bool chosen = false;
    try {
        const QString logEnv = qEnvironmentVariable("TRV_LOG_DIR").trimmed();
        const QString baseEnv = qEnvironmentVariable("TRV_BASE_DIR").trimmed();
        if (!logEnv.isEmpty()) {
            logDir = absolutePath(logEnv);
            // logDir has already been cleaned of a trailing slash; with one, path() would return
            // the log folder itself instead of its parent.
            baseDir = absolutePath(QFileInfo(logDir).path());
        } else if (!baseEnv.isEmpty()) {
            baseDir = absolutePath(baseEnv);
            logDir = joinPath(baseDir, LOG_FOLDER_NAME);
        } else {
            const QString documentPath = config_secure::get_settings_document_path();
            if (documentPath.isEmpty()) {
                throw trv::OSError(QStringLiteral("no settings document path"));
            }
            baseDir = absolutePath(QFileInfo(documentPath).path());
            logDir = joinPath(baseDir, LOG_FOLDER_NAME);
        }
        chosen = makeFolder(logDir);
    } catch (...) {
        chosen = false;
    }
    if (!chosen) {
        QString root = qEnvironmentVariable("LOCALAPPDATA");
        if (root.isEmpty()) {
            root = config_secure::_home_folder();
        }
        baseDir = absolutePath(joinPath(root, app_name));
        logDir = joinPath(baseDir, LOG_FOLDER_NAME);
        if (!makeFolder(logDir)) {
            throw trv::OSError(
                QStringLiteral("cannot create the log folder %1").arg(QDir::toNativeSeparators(logDir)));
        }
    }
    LocationInfo loc;
    loc.base_dir = QDir::toNativeSeparators(baseDir);
    loc.log_dir = QDir::toNativeSeparators(logDir);
    loc.today_tag = QDateTime::currentDateTimeUtc().toString(DATE_FORMAT);
    // The purge finds the date by the eight digits of today_tag, so the name must not have an
    // earlier run of eight digits.
    loc.logfile_path =
        joinPath(logDir, app_name.toLower() + QLatin1Char('-') + loc.today_tag + QStringLiteral(".log"));
    return loc;
}

PurgeResult apply_three_day_purge(const QString &log_dir) {
    if (!makeFolder(log_dir)) {
        throw trv::OSError(QStringLiteral("cannot create the log folder %1").arg(log_dir));
    }
    // Read once, so that the three tags are consecutive days even if midnight passes during the
    // call.
    const QDateTime now = QDateTime::currentDateTimeUtc();
    PurgeResult result;
    result.today_tag = now.toString(DATE_FORMAT);
    result.yesterday_tag = now.addDays(-1).toString(DATE_FORMAT);
    result.day_before_yesterday_tag = now.addDays(-2).toString(DATE_FORMAT);
    const QStringList keep = {result.today_tag, result.yesterday_tag, result.day_before_yesterday_tag};

    const QDir folder(log_dir);
    // The names are listed in full before anything is deleted, so removals do not disturb the
    // loop. Hidden and system entries are included.
    const QStringList names = folder.entryList(
        QDir::AllEntries | QDir::System | QDir::Hidden | QDir::NoDotAndDotDot, QDir::Unsorted);
    for (const QString &suffix : PURGE_SUFFIXES) {
        for (const QString &name : names) {
            if (!isPurgeCandidate(name, suffix)) {
                continue;
            }
            // The date comes from the name, not from the file's time stamp. A candidate without
            // eight digits in a row, such as "trevalo-old.log", has no date to keep it and is
            // deleted.
            const QString date = firstEightDigits(name);
            if (!date.isEmpty() && keep.contains(date)) {
                continue;
            }
            // A folder of that name, or a file in use, stays and is not listed.
            if (QFile::remove(folder.filePath(name))) {
                result.removed_files.append(name);
            }
        }
    }
    result.removed_count = result.removed_files.size();
    return result;
}

// The application name shapes only the folder and file names; the logger is looked up under
// APP_NAME whatever is passed. An exception from the first two calls leaves the environment, the
// logger and the hook untouched.
LoggingSetup setup_structured_logging(const QString &app_name) {
    const LocationInfo loc = _resolve_locations(app_name);
    const PurgeResult purge = apply_three_day_purge(loc.log_dir);
    const QString session_id = _current_session_tag();

    // In this order; the first failure skips the rest and is otherwise ignored.
    (void)(environment_text::set("TRV_SESSION_ID", session_id) &&
           environment_text::set("TRV_BASE_DIR", loc.base_dir) &&
           environment_text::set("TRV_LOG_DIR", loc.log_dir) &&
           environment_text::set("TRV_LOGFILE_PATH", loc.logfile_path));

    Logger &logger = logging_facility::getLogger(APP_NAME);
    logger.setLevel(Level::Info);
    // Drops the handlers of an earlier setup; without this a second call would write each record
    // twice.
    logger.setHandlers({});

    auto fileHandler = std::make_shared<logging_facility::FileHandler>(loc.logfile_path, Level::Info);
    fileHandler->setFormatter(std::make_unique<TrevaloFormatter>(session_id, APP_VERSION));
    logger.addHandler(std::move(fileHandler));

    // Only the exact value "1" turns the console on. Each handler owns its formatter, so a second
    // one is made with the same session id.
    if (qgetenv("TRV_CONSOLE_LOG") == "1") {
        auto consoleHandler = std::make_shared<logging_facility::StreamHandler>(stdout, Level::Warning);
        consoleHandler->setFormatter(std::make_unique<TrevaloFormatter>(session_id, APP_VERSION));
        logger.addHandler(std::move(consoleHandler));
    }

    // Has to follow the attaching of the handlers, or the result of the purge would not reach the
    // new file.
    log_event(&logger, QStringLiteral("POLICY_DECISION/LOG_PURGE"), QStringLiteral("info"),
              QStringLiteral("Three-day purge applied"), purge.toJson());

    // The hook keeps this plain pointer after the function returns, so the logger has to live as
    // long as the hook is installed.
    Logger *boundLogger = &logger;
    set_uncaught_exception_hook(
        [boundLogger](const ExceptionInfo &exception) { _excepthook(boundLogger, exception); });
    return {boundLogger, loc, loc.logfile_path};
}

}  // namespace logger_config
