#include "app_main.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QRegularExpression>
#include <QTimer>
#include <atomic>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <limits>

#include "config_secure.h"
#include "environment_text.h"
#include "logger_config.h"
#include "ui.h"
#include "ui_actions_run.h"

#ifdef _WIN32
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <string>
#endif

#ifndef TREVALO_UPDATE_POLICY_URL
#error "TREVALO_UPDATE_POLICY_URL must be defined by the build"
#endif
#ifndef TREVALO_DOWNLOAD_PAGE_URL
#error "TREVALO_DOWNLOAD_PAGE_URL must be defined by the build"
#endif

namespace app_main {

namespace {

using Json = nlohmann::ordered_json;

// The application logger once start-up has set up logging; never changed after.
logging_facility::Logger *APP_LOGGER = nullptr;

// Looked for beside the program file when the caller gives no bundle path.
const QString CA_BUNDLE_NAME = QStringLiteral("cacert.pem");

// ---- break requests -------------------------------------------------------

std::atomic<bool> INTERRUPTED{false};
// True while start-up runs: only then does an application object get the watch timer.
std::atomic<bool> WATCH_ARMED{false};
constexpr int INTERRUPT_POLL_MS = 100;

// A signal handler may do very little, so this one only sets the flag and leaves the reaction to
// code that polls it.
extern "C" void onInterruptSignal(int) {
    INTERRUPTED.store(true);
}

// Catches SIGINT (Ctrl+C) for the life of start-up and puts the previous
// handling back afterwards.
class InterruptCatcher {
public:
    InterruptCatcher() : previous_(std::signal(SIGINT, onInterruptSignal)) { WATCH_ARMED.store(true); }
    ~InterruptCatcher() {
        WATCH_ARMED.store(false);
        // SIG_ERR means that installing the handler failed; it is not a handler that can be put
        // back, so the default takes its place.
        std::signal(SIGINT, previous_ == SIG_ERR ? SIG_DFL : previous_);
        INTERRUPTED.store(false);
    }
    // A copy would restore the old handler a second time, and too early.
    InterruptCatcher(const InterruptCatcher &) = delete;
    InterruptCatcher &operator=(const InterruptCatcher &) = delete;

private:
    void (*previous_)(int);
};

void logEvent(const QString &code, const QString &level, const QString &message,
              const std::optional<Json> &extra = std::nullopt) {
    logger_config::log_event(_logger(), code, level, message, extra);
}

// Start-up's record of a break request that ended the window, then the hook's two.
void recordInterruptOfTheWindow(std::exception_ptr interrupt) {
    logEvent(QStringLiteral("UNCAUGHT_EXCEPTION"), QStringLiteral("error"),
             QStringLiteral("Encerrado por KeyboardInterrupt."));
    logger_config::handle_uncaught_exception(interrupt);
}

// A running backup cannot be waited for, nor the window taken down under it: the
// records, then the process ends at once, as when the window is closed during a run.
// The library keeps only whole files and the next run completes it.
[[noreturn]] void endInterruptedRun() {
    recordInterruptOfTheWindow(std::make_exception_ptr(KeyboardInterrupt(QString())));
    std::fflush(nullptr);
    std::_Exit(1);
}

// Called from the constructor of every application object. While start-up
// runs, a timer on the main thread ends the event loop (and any modal loop in
// it) once a break request has arrived.
void watchForInterrupts() {
    if (!WATCH_ARMED.load()) {
        return;
    }
    QCoreApplication *app = QCoreApplication::instance();
    QMetaObject::invokeMethod(
        app,
        [app] {
            auto *timer = new QTimer(app);
            QObject::connect(timer, &QTimer::timeout, app, [] {
                if (INTERRUPTED.load()) {
                    if (ui_actions::_worker_running()) {
                        endInterruptedRun();
                    }
                    QCoreApplication::exit(0);
                }
            });
            timer->start(INTERRUPT_POLL_MS);
        },
        Qt::QueuedConnection);
}

// The flag stays set after the throw, so later calls throw again until the InterruptCatcher is
// destroyed.
void throwIfInterrupted() {
    if (INTERRUPTED.load()) {
        throw KeyboardInterrupt(QString());
    }
}

// ---- environment ----------------------------------------------------------

void setEnv(const char *name, const QString &value) {
    // Environment values end at the first null character, so the rest would be lost silently. The
    // check matters because the latest version comes from JSON, where a string can contain an
    // escaped null.
    if (value.contains(QChar(0))) {
        throw trv::ValueError(QStringLiteral("%1: embedded null character").arg(QLatin1String(name)));
    }
    if (!environment_text::set(name, value)) {
        throw trv::OSError(QStringLiteral("cannot set the environment variable %1").arg(QLatin1String(name)));
    }
}

// The folder that holds the program file; no application object exists yet
// when the update check runs.
QString programFolder() {
    if (QCoreApplication::instance() != nullptr) {
        return QCoreApplication::applicationDirPath();
    }
#ifdef _WIN32
    std::wstring buffer(MAX_PATH, L'\0');
    for (;;) {
        // A result equal to the buffer size means the path was cut, so the buffer doubles (260,
        // 520, 1040 and so on) until the result is smaller.
        const DWORD n = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
        if (n == 0) {
            return QDir::currentPath();
        }
        if (n < buffer.size()) {
            return QFileInfo(QString::fromWCharArray(buffer.data(), static_cast<qsizetype>(n)))
                .absolutePath();
        }
        buffer.resize(buffer.size() * 2);
    }
#else
    const QFileInfo self(QStringLiteral("/proc/self/exe"));
    if (self.exists()) {
        // Resolving the link matters: without it the folder would be /proc/self, not the program's
        // own.
        return QFileInfo(self.canonicalFilePath()).absolutePath();
    }
    return QDir::currentPath();
#endif
}

// ---- reading versions and responses ---------------------------------------

// A whole decimal integer with an optional sign and white space around it;
// nothing for anything else. Values beyond 64 bits are held at the limit.
std::optional<qint64> wholeNumber(const QString &part) {
    // Working in whole code points lets a digit that takes two UTF-16 units count as one
    // character.
    const QList<uint> chars = part.trimmed().toUcs4();
    qsizetype i = 0;
    bool negative = false;
    if (i < chars.size() && (chars[i] == '+' || chars[i] == '-')) {
        negative = chars[i] == '-';
        ++i;
    }
    // Empty text and a lone sign both stop here.
    if (i == chars.size()) {
        return std::nullopt;
    }
    constexpr qint64 LIMIT = std::numeric_limits<qint64>::max();
    qint64 value = 0;
    for (; i < chars.size(); ++i) {
        const auto c = static_cast<char32_t>(chars[i]);
        if (!QChar::isDigit(c)) {
            return std::nullopt;
        }
        const int digit = QChar::digitValue(c);
        // The limit is tested before multiplying, so the sum cannot overflow. At
        // 922337203685477580 a further 7 gives exactly the 64-bit maximum, while an 8 is held at
        // it; digits after that leave it there.
        value = value > (LIMIT - digit) / 10 ? LIMIT : value * 10 + digit;
    }
    return negative ? -value : value;
}

// False, zero, null and empty containers all become empty text, so callers need only one emptiness
// test. A number such as 2.5 becomes "2.5" and can still be read as a version.
QString textOf(const Json &value) {
    switch (value.type()) {
        case Json::value_t::string:
            return QString::fromStdString(value.get<std::string>());
        case Json::value_t::boolean:
            return value.get<bool>() ? QStringLiteral("true") : QString();
        case Json::value_t::number_integer:
        case Json::value_t::number_unsigned:
        case Json::value_t::number_float:
            return value == 0 ? QString() : QString::fromStdString(value.dump());
        case Json::value_t::array:
        case Json::value_t::object:
            return value.empty() ? QString() : QString::fromStdString(value.dump());
        default:
            return {};
    }
}

// The last http:// or https:// address in `reason`, without the ")", ".", ","
// and ";" that punctuation leaves at its end.
QString lastWebAddress(const QString &reason) {
    if (!reason.contains(QLatin1String("http"))) {
        return {};
    }
    // Unicode properties, so that no-break and other non-ASCII spaces end an address too.
    static const QRegularExpression ADDRESS(QStringLiteral("https?://\\S+"),
                                            QRegularExpression::UseUnicodePropertiesOption);
    QString last;
    for (auto it = ADDRESS.globalMatch(reason); it.hasNext();) {
        last = it.next().captured(0);
    }
    // The pattern runs to the next white space and so takes in closing punctuation. An ending such
    // as "/new)." loses the full stop first, then the bracket.
    while (!last.isEmpty() && QStringLiteral(").,;").contains(last.back())) {
        last.chop(1);
    }
    return last;
}

// {"exc_type": type name of the failure being handled}; call inside a catch block.
Json currentFailureType() {
    Json extra = Json::object();
    extra["exc_type"] = logger_config::describe_exception(std::current_exception()).typeName.toStdString();
    return extra;
}

}  // namespace

QString default_policy_url() {
    return QStringLiteral(TREVALO_UPDATE_POLICY_URL);
}

QString default_download_page() {
    return QStringLiteral(TREVALO_DOWNLOAD_PAGE_URL);
}

bool interrupt_requested() {
    return INTERRUPTED.load();
}

logging_facility::Logger *_logger() {
    // Before `run` has set the pointer, callers get the logger registered under the same name.
    return APP_LOGGER != nullptr ? APP_LOGGER : &logging_facility::getLogger(LOGGER_NAME);
}

QString _get_update_policy_url() {
    const QString value = qEnvironmentVariable("TRV_UPDATE_POLICY_URL").trimmed();
    // A variable holding only spaces counts as unset.
    return value.isEmpty() ? default_policy_url() : value;
}

std::optional<Json> _http_get_json(const QString &url, const http_client::QueryParams &params, double timeout,
                                   const QString &caBundlePath) {
    http_client::Request request;
    request.url = url;
    request.params = params;
    // Seconds become whole milliseconds, 2.5 giving 2500. Zero, negative, infinite and NaN values
    // become 1 ms, so none of them reaches the rounding or stands for "no limit".
    request.timeout =
        std::chrono::milliseconds(std::isfinite(timeout) && timeout > 0 ? std::llround(timeout * 1000) : 1);
    request.caBundlePath =
        caBundlePath.isEmpty() ? QDir(programFolder()).filePath(CA_BUNDLE_NAME) : caBundlePath;
    request.cancelled = interrupt_requested;
    http_client::Response response = http_client::get_json(request);
    // Without this check, a request ended by Ctrl+C would look to the caller like an ordinary
    // network failure.
    throwIfInterrupted();
    return std::move(response.json);
}

// Missing or unreadable parts count as 0 and parts after the third are ignored: "1.4" gives {1, 4,
// 0} and "2.x.1.9" gives {2, 0, 1}.
std::array<qint64, 3> norm(const QString &v) {
    std::array<qint64, 3> out{0, 0, 0};
    const QStringList parts = v.trimmed().split(QLatin1Char('.'));
    for (qsizetype i = 0; i < parts.size() && i < 3; ++i) {
        out[static_cast<size_t>(i)] = wholeNumber(parts[i]).value_or(0);
    }
    return out;
}

int _compare_versions(const QString &a, const QString &b) {
    const auto left = norm(a);
    const auto right = norm(b);
    // Parts are compared as numbers from the left, and the first difference decides: 1.10.0 is
    // newer than 1.9.5 because 10 > 9. Swapping the arguments flips the sign.
    for (size_t i = 0; i < left.size(); ++i) {
        if (left[i] != right[i]) {
            return left[i] > right[i] ? 1 : -1;
        }
    }
    return 0;
}

QString _response_text(const Json &response, const char *key) {
    const auto it = response.find(key);
    return it == response.end() ? QString() : textOf(*it);
}

// The explicit field wins, then an address found inside the "reason" text, then the page set by
// the build.
QString _choose_download_url(const Json &response) {
    QString url = _response_text(response, "download_page_url").trimmed();
    if (url.isEmpty()) {
        url = lastWebAddress(_response_text(response, "reason"));
    }
    return url.isEmpty() ? default_download_page() : url;
}

void _check_update_policy_notice_only() {
    const QString url = _get_update_policy_url();
    if (url.isEmpty()) {
        logEvent(QStringLiteral("UPDATE_CHECK_SKIP"), QStringLiteral("info"),
                 QStringLiteral("Sem URL de policy; pulando checagem de update."));
        return;
    }
    const http_client::QueryParams params = {{QStringLiteral("app_version"), APP_VERSION},
                                             {QStringLiteral("os"), QStringLiteral("windows")},
                                             {QStringLiteral("channel"), QStringLiteral("stable")}};
    const std::optional<Json> response = _http_get_json(url, params, UPDATE_CHECK_TIMEOUT_SECONDS);
    // An empty optional and valid JSON that is not an object, such as a list, are treated alike;
    // the look-ups below need an object.
    if (!response || !response->is_object()) {
        logEvent(QStringLiteral("UPDATE_CHECK_FAIL"), QStringLiteral("info"),
                 QStringLiteral("Falha ao consultar policy de update (rede/offline)."));
        return;
    }
    const QString latest = _response_text(*response, "latest_version").trimmed();
    // An unreadable version such as "abc" compares as 0.0.0, so it raises no notice.
    if (latest.isEmpty() || _compare_versions(APP_VERSION, latest) >= 0) {
        return;
    }
    const QString downloadUrl = _choose_download_url(*response);
    Json extra = Json::object();
    extra["latest_version"] = latest.toStdString();
    extra["download_page_url"] = downloadUrl.toStdString();
    logEvent(QStringLiteral("UPDATE_AVAILABLE_NOTICE_ONLY"), QStringLiteral("info"),
             QStringLiteral("Update disponível (modo informativo)."), extra);
    setEnv("TRV_UPDATE_AVAILABLE", QStringLiteral("1"));
    setEnv("TRV_UPDATE_LATEST_VERSION", latest);
    setEnv("TRV_UPDATE_URL", downloadUrl);
}

int run(int &argc, char **argv) {
    return run(argc, argv, ui::criar_interface);
}

int run(int &argc, char **argv, const WindowEntry &window) {
    static const bool watcherRegistered = [] {
        qAddPreRoutine(watchForInterrupts);
        return true;
    }();
    (void)watcherRegistered;
    INTERRUPTED.store(false);
    const InterruptCatcher interrupts;
    // The data folder is worked out (and created) before anything else.
    config_secure::ensure_loaded();

    try {
        // 1. Console copy of the log on request.
        if (qgetenv("TRV_LOG_STDOUT") == "1" && !qEnvironmentVariableIsSet("TRV_CONSOLE_LOG")) {
            setEnv("TRV_CONSOLE_LOG", QStringLiteral("1"));
        }
        // 2. Logging; a failed set-up is tolerated and not recorded.
        try {
            APP_LOGGER = logger_config::setup_structured_logging(LOGGER_NAME).logger;
        } catch (...) {
            APP_LOGGER = &logging_facility::getLogger(LOGGER_NAME);
        }
        throwIfInterrupted();
        // 3. The update check, before any window exists.
        try {
            _check_update_policy_notice_only();
        } catch (const KeyboardInterrupt &) {
            throw;
        } catch (...) {
            logEvent(QStringLiteral("UPDATE_CHECK_ERROR"), QStringLiteral("warning"),
                     QStringLiteral("Erro inesperado na checagem de update (ignorado)."),
                     currentFailureType());
        }
        throwIfInterrupted();
    } catch (...) {
        logger_config::handle_uncaught_exception(std::current_exception());
        return 1;
    }

    // 4. The window; 5. the records of its abnormal end.
    try {
        const int code = window(argc, argv);
        throwIfInterrupted();
        return code;
    } catch (const KeyboardInterrupt &) {
        recordInterruptOfTheWindow(std::current_exception());
    } catch (...) {
        logEvent(QStringLiteral("UNCAUGHT_EXCEPTION"), QStringLiteral("error"),
                 QStringLiteral("Unhandled exception"), currentFailureType());
        logger_config::handle_uncaught_exception(std::current_exception());
    }
    return 1;
}

}  // namespace app_main
