/*
 * Checks the logging set-up from the outside: records go through real file handlers into temporary
 * folders, and the bytes are read back and compared. A global test environment first redirects the
 * process's folder variables, so no test depends on the machine's own settings. The formatter and
 * event tests use a logger with a file of its own, while the folder and set-up tests steer the
 * code through environment variables and restore them by scope. Hooks, loggers and the working
 * folder are shared by the whole process, so a test that changes one must undo it before its
 * temporary folder or captured locals go away.
 */
#include <gtest/gtest.h>

#include <QDate>
#include <QDateTime>
#include <QDir>
#include <QRegularExpression>
#include <stdexcept>

#include "config_secure.h"
#include "env_guard.h"
#include "environment_text.h"
#include "log_capture.h"
#include "logger_config.h"
#include "shell_test_support.h"
#include "test_support.h"
#include "trv_error.h"

using namespace logger_config;
using logging_facility::Level;
using Json = nlohmann::ordered_json;
using shell_test_support::RootWithoutHandlers;
using test_support::keysOf;

namespace {

// Points every folder the shell may touch at a temporary tree before any test runs.
class ShellEnvironment : public testing::Environment {
public:
    void SetUp() override {
        // Created here and not in a constructor, because the environment object itself is built
        // during static initialisation, before main runs.
        root_ = std::make_unique<QTemporaryDir>();
        ASSERT_TRUE(root_->isValid());
        QDir(root_->path()).mkpath(QStringLiteral("local"));
        QDir(root_->path()).mkpath(QStringLiteral("state"));
        QDir(root_->path()).mkpath(QStringLiteral("home"));
        qputenv("LOCALAPPDATA", root_->filePath(QStringLiteral("local")).toUtf8());
        qputenv("HOME", root_->filePath(QStringLiteral("home")).toUtf8());
        // The folder of this path matters as well as the file: with no other variable set, the log
        // folder is expected to be "logs" inside "state".
        qputenv("TRV_STATE_PATH", root_->filePath(QStringLiteral("state/settings.json")).toUtf8());
        // Values inherited from the developer's shell would otherwise choose the log folder or add
        // a console handler.
        qunsetenv("TRV_LOG_DIR");
        qunsetenv("TRV_BASE_DIR");
        qunsetenv("TRV_CONSOLE_LOG");
        // Must follow the variables above, so that whatever it reads from them already points into
        // the temporary tree.
        config_secure::ensure_loaded();
    }
    // Valid once SetUp has run, since root_ is null until then; test bodies may call it, static
    // initialisers may not.
    static QString path(const QString &relative) { return instance->root_->filePath(relative); }
    static ShellEnvironment *instance;

private:
    std::unique_ptr<QTemporaryDir> root_;
};
// Registering from a static initialiser gets the environment in place before the tests start.
// GoogleTest takes ownership of the object, so nothing here deletes it; the cast is needed because
// the registration call returns the base type.
ShellEnvironment *ShellEnvironment::instance =
    static_cast<ShellEnvironment *>(testing::AddGlobalTestEnvironment(new ShellEnvironment));

// The variables that logging set-up reads or writes, put back as they were.
class LogVariables : public test_support::EnvGuard {
public:
    // The session and log file variables are listed because set-up publishes them, although no
    // test sets them itself. A test that changes a further variable must add it here, or the
    // change leaks into later tests.
    LogVariables()
        : EnvGuard({"TRV_LOG_DIR", "TRV_BASE_DIR", "TRV_CONSOLE_LOG", "LOCALAPPDATA", "TRV_SESSION_ID",
                    "TRV_LOGFILE_PATH"}) {}
};

// An absolute path passes through unchanged apart from cleaning, which drops a trailing slash and
// resolves "..". Separators are converted last because cleanPath itself produces forward slashes.
QString nativeAbsolute(const QString &path) {
    return QDir::toNativeSeparators(QDir::cleanPath(QDir::current().absoluteFilePath(path)));
}

// A file ending in a line break splits into one empty piece too many: "a\nb\n" gives "a", "b" and
// "". Just that last piece is dropped, so a stray blank line inside the file still counts and
// upsets the size checks. An empty file gives an empty list.
QList<QByteArray> fileLines(const QString &path) {
    QList<QByteArray> lines = test_support::readFile(path).split('\n');
    if (!lines.isEmpty() && lines.last().isEmpty()) {
        lines.removeLast();
    }
    for (QByteArray &line : lines) {
        // Lets the same expectations hold where lines end in CR LF.
        if (line.endsWith('\r')) {
            line.chop(1);
        }
    }
    return lines;
}

// Throws on text that is not valid JSON, which fails the calling test. The ordered type keeps
// members as written, so the member order can be checked on the result.
Json parsed(const QByteArray &line) {
    return Json::parse(line.toStdString());
}

// The line with its "ts" value replaced, after checking that value's form.
QByteArray withoutTimestamp(const QByteArray &line) {
    // Anchored at the start, so it also demands that "ts" is the first member and that a blank
    // follows the colon and the comma.
    static const QRegularExpression ts(
        QStringLiteral(R"(^\{"ts": "\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}Z", )"));
    QString text = QString::fromUtf8(line);
    EXPECT_TRUE(ts.match(text).hasMatch()) << line.toStdString();
    // The bare TS makes the result unfit for parsing; it serves for comparing text. If the pattern
    // did not match, the line comes back unchanged.
    return text.replace(ts, QStringLiteral("{\"ts\": TS, ")).toUtf8();
}

// A logger of its own name with one file handler that writes every level.
struct FileLogger {
    explicit FileLogger(const QString &name) : logger(&logging_facility::getLogger(name)) {
        // Both the logger and the handler must let debug through; with either one stricter, the
        // level tests would miss lines.
        logger->setLevel(Level::Debug);
        auto handler = std::make_shared<logging_facility::FileHandler>(path, Level::Debug);
        handler->setFormatter(std::make_unique<TrevaloFormatter>(QStringLiteral("S1")));
        logger->setHandlers({handler});
    }
    // Runs before the members are destroyed, so the handler is released before the folder holding
    // its file is removed. The logger outlives this object and would otherwise keep writing to
    // that file.
    ~FileLogger() { logger->setHandlers({}); }
    QList<QByteArray> lines() const { return fileLines(path); }

    // Has to stay declared before path, whose initialiser calls it; members are initialised in
    // declaration order.
    test_support::TempDir dir;
    QString path = dir.file(QStringLiteral("records.log"));
    logging_facility::Logger *logger;
};

// Counted in UTC like the tags in the log file names; local time would give another day near
// midnight.
QString utcDate(int daysBack) {
    return QDateTime::currentDateTimeUtc().addDays(-daysBack).toString(QStringLiteral("yyyyMMdd"));
}

}  // namespace

TEST(TrevaloFormatter, EventRecordHasItsMembersInOrderWithBlankSeparators) {
    FileLogger out(QStringLiteral("fmt.event"));
    Json extra = Json::object();
    // "zeta" goes in before "alpha" so that a writer that sorts its keys would fail the
    // comparison.
    extra["zeta"] = 1;
    // 12.0 has to be written with its fraction: as "12" it would read back as an integer.
    extra["alpha"] = Json::array({0.5, 12.0, true, nullptr});
    extra["nested"] = Json::object({{"b", "x"}});
    log_event(out.logger, QStringLiteral("BACKUP/SUMMARY"), QStringLiteral("info"),
              QStringLiteral("Não 50% feito"), extra);
    const QList<QByteArray> lines = out.lines();
    ASSERT_EQ(lines.size(), 1);
    EXPECT_EQ(withoutTimestamp(lines[0]),
              R"({"ts": TS, "level": "info", "logger": "fmt.event", "message": "Não 50% feito", )"
              R"("session_id": "S1", "app_version": "1.0.0", "event_code": "BACKUP/SUMMARY", )"
              R"("extra": {"zeta": 1, "alpha": [0.5, 12.0, true, null], "nested": {"b": "x"}}})");
    const Json record = parsed(lines[0]);
    EXPECT_EQ(keysOf(record), (std::vector<std::string>{"ts", "level", "logger", "message", "session_id",
                                                        "app_version", "event_code", "extra"}));
    EXPECT_EQ(record["extra"]["alpha"][1].get<double>(), 12.0);
}

TEST(TrevaloFormatter, MessagesKeepPercentSignsAndLineBreaksOnOneLineAndNonAsciiAsItself) {
    FileLogger out(QStringLiteral("fmt.text"));
    // Here the escapes are real characters: a line break, a tab and a single backslash. A raw line
    // break in the output would split the record in two, which the size check catches.
    const QString message = QStringLiteral("100% \"feito\"\nlinha 2\tção ã \\ fim");
    log_event(out.logger, QStringLiteral("X"), QStringLiteral("info"), message);
    const QList<QByteArray> lines = out.lines();
    ASSERT_EQ(lines.size(), 1);
    EXPECT_TRUE(lines[0].contains(R"("message": "100% \"feito\"\nlinha 2\tção ã \\ fim")"))
        << lines[0].toStdString();
    EXPECT_EQ(QString::fromStdString(parsed(lines[0])["message"].get<std::string>()), message);
}

TEST(LogEvent, LevelTextsChooseTheLevelAndEverythingElseIsInfo) {
    FileLogger out(QStringLiteral("events.levels"));
    // Blanks around the text and its case are ignored, so "  WARNING  " counts as warning. There
    // are no aliases: "warn", "fatal" and "exception" fall back to info just as an empty text
    // does.
    const struct {
        const char *given;
        const char *written;
    } cases[] = {
        {"  WARNING  ", "warning"}, {"debug", "debug"},    {"Error", "error"},
        {"critical", "critical"},   {"exception", "info"}, {"warn", "info"},
        {"fatal", "info"},          {"", "info"},          {"INFO", "info"},
    };
    for (const auto &c : cases) {
        log_event(out.logger, QStringLiteral("LEVEL_CASE"), QString::fromUtf8(c.given));
    }
    const QList<QByteArray> lines = out.lines();
    // Has to stop the test on a mismatch, because the loop pairs line i with case i. It also shows
    // that the debug case was written and not filtered out.
    ASSERT_EQ(lines.size(), static_cast<qsizetype>(std::size(cases)));
    for (qsizetype i = 0; i < lines.size(); ++i) {
        EXPECT_EQ(parsed(lines[i])["level"], cases[i].written) << "given '" << cases[i].given << "'";
    }
}

TEST(LogEvent, MessageDefaultsToTheCodeAndExtraToAnEmptyObject) {
    FileLogger out(QStringLiteral("events.defaults"));
    log_event(out.logger, QStringLiteral("BACKUP/SUMMARY"));
    // An empty message and an empty object must act like omitted arguments: the code becomes the
    // message, and "extra" is written as {} instead of being left out.
    log_event(out.logger, QStringLiteral("EMPTY_BOTH"), QStringLiteral("info"), QString(), Json::object());
    const QList<QByteArray> lines = out.lines();
    ASSERT_EQ(lines.size(), 2);
    EXPECT_TRUE(
        lines[0].endsWith(R"("message": "BACKUP/SUMMARY", "session_id": "S1", "app_version": "1.0.0", )"
                          R"("event_code": "BACKUP/SUMMARY", "extra": {}})"))
        << lines[0].toStdString();
    EXPECT_EQ(parsed(lines[1])["message"], "EMPTY_BOTH");
    EXPECT_EQ(parsed(lines[1])["extra"], Json::object());
}

TEST(LogEvent, NoLoggerMeansNothingHappens) {
    testing::internal::CaptureStderr();
    // Uses the highest level, so the silence comes from the null logger and not from a level
    // threshold.
    log_event(nullptr, QStringLiteral("ANY"), QStringLiteral("critical"), QStringLiteral("x"));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST(LogEvent, ARecordWithoutJsonFormIsDroppedAndTheNextOneIsWritten) {
    FileLogger out(QStringLiteral("events.unwritable"));
    testing::internal::CaptureStderr();
    log_event(out.logger, QStringLiteral("BEFORE"));
    // These two bytes are not valid UTF-8, so the string cannot be written as JSON text.
    log_event(out.logger, QStringLiteral("BAD"), QStringLiteral("info"), std::nullopt,
              Json::object({{"bytes", std::string("\xFF\xFE")}}));
    // JSON has no NaN. The nlohmann library would by default write null in its place, but here the
    // whole record is expected to be dropped.
    log_event(out.logger, QStringLiteral("NAN"), QStringLiteral("info"), std::nullopt,
              Json::object({{"value", std::numeric_limits<double>::quiet_NaN()}}));
    log_event(out.logger, QStringLiteral("AFTER"));
    const std::string report = testing::internal::GetCapturedStderr();
    EXPECT_NE(report.find("dropped"), std::string::npos) << report;
    const QList<QByteArray> lines = out.lines();
    // Exactly two lines also means that neither failed record left a partial line behind, which
    // would have spoilt the one after it.
    ASSERT_EQ(lines.size(), 2);
    EXPECT_EQ(parsed(lines[0])["event_code"], "BEFORE");
    EXPECT_EQ(parsed(lines[1])["event_code"], "AFTER");
}

TEST(LogEvent, WindowLoggerDropsInfoAndWritesErrorsAsBareTextOnStandardError) {
    const RootWithoutHandlers root;
    logging_facility::Logger *ui = &logging_facility::getLogger(QStringLiteral("trv.ui"));
    testing::internal::CaptureStderr();
    log_event(ui, QStringLiteral("UI/INFO"), QStringLiteral("info"), QStringLiteral("quiet"));
    log_event(ui, QStringLiteral("UI/DEBUG"), QStringLiteral("debug"), QStringLiteral("quieter"));
    log_event(ui, QStringLiteral("UI/ERR"), QStringLiteral("error"), QStringLiteral("Falhou ç"));
    // Comparing the whole output covers three things at once: the info and debug texts are absent,
    // the error comes out once, and it carries no JSON, level or time around it.
    EXPECT_EQ(testing::internal::GetCapturedStderr(), std::string("Falhou ç") + logging_facility::LINE_END);
}

TEST(ExceptHook, WritesAnEventRecordAndThenAnExceptionRecordWithTypeAndTrace) {
    FileLogger out(QStringLiteral("hook.empty"));
    // With no message and no trace, both records fall back: the first uses its event code as the
    // message, and the second's "exc" is the type name alone, without a colon after it.
    _excepthook(out.logger, {QStringLiteral("ValueError"), QString(), QString()});
    const QList<QByteArray> lines = out.lines();
    ASSERT_EQ(lines.size(), 2);
    EXPECT_EQ(withoutTimestamp(lines[0]),
              R"({"ts": TS, "level": "error", "logger": "hook.empty", "message": "UNCAUGHT_EXCEPTION", )"
              R"("session_id": "S1", "app_version": "1.0.0", "event_code": "UNCAUGHT_EXCEPTION", )"
              R"("extra": {"exc_type": "ValueError"}})");
    // This record has "exc_type" and "exc" at the top level in place of "event_code" and "extra",
    // so a reader of the log must not expect an event code on each line.
    EXPECT_EQ(
        withoutTimestamp(lines[1]),
        R"({"ts": TS, "level": "error", "logger": "hook.empty", "message": "Unhandled exception", )"
        R"("session_id": "S1", "app_version": "1.0.0", "exc_type": "ValueError", "exc": "ValueError"})");
}

namespace deep::inner {
// Lies two namespaces deep so that the description has a qualifier to strip: "CustomFailure" is
// expected, not "deep::inner::CustomFailure".
struct CustomFailure : std::runtime_error {
    using std::runtime_error::runtime_error;
};
}  // namespace deep::inner

// A function of its own, so that the trace has a frame with a known name to look for.
[[noreturn]] void failDeepInside() {
    throw trv::OSError(QStringLiteral("disco cheio"));
}

TEST(ExceptHook, FailuresAreDescribedByTheirOwnClassNameAndOurOwnCarryATrace) {
    const ExceptionInfo std = describe_exception(std::make_exception_ptr(deep::inner::CustomFailure("x")));
    EXPECT_EQ(std.typeName, u"CustomFailure");
    EXPECT_EQ(std.message, u"x");
    EXPECT_TRUE(std.trace.isEmpty());
    EXPECT_EQ(describe_exception(std::make_exception_ptr(std::out_of_range("r"))).typeName, u"out_of_range");
    // An int is no std::exception and has neither a class name nor a message to offer, hence the
    // fixed type name.
    EXPECT_EQ(describe_exception(std::make_exception_ptr(42)).typeName, u"UnknownError");

    ExceptionInfo ours;
    try {
        // Really thrown from a nested call, unlike the pointers made above, since the frame of the
        // throwing function is looked for further down.
        failDeepInside();
    } catch (...) {
        ours = describe_exception(std::current_exception());
    }
    EXPECT_EQ(ours.typeName, u"OSError");
    FileLogger out(QStringLiteral("hook.trace"));
    _excepthook(out.logger, ours);
    const QList<QByteArray> lines = out.lines();
    ASSERT_EQ(lines.size(), 2);
    // A failure with a text of its own uses it as the message of the first record, where the empty
    // one above fell back to the event code.
    EXPECT_EQ(parsed(lines[0])["message"], "disco cheio");
    const Json record = parsed(lines[1]);
    EXPECT_EQ(keysOf(record), (std::vector<std::string>{"ts", "level", "logger", "message", "session_id",
                                                        "app_version", "exc_type", "exc"}));
    const QString exc = QString::fromStdString(record["exc"].get<std::string>());
    const QStringList excLines = exc.split(QLatin1Char('\n'));
    // Heading, at least one frame and the closing line make three. The check also guards the index
    // size() - 2 below.
    ASSERT_GE(excLines.size(), 3) << exc.toStdString();
    EXPECT_EQ(excLines.first(), u"Traceback (most recent call last):");
    EXPECT_EQ(excLines.last(), u"OSError: disco cheio");
    // Outermost first: the throwing function is the frame just above the last line.
    EXPECT_TRUE(excLines[excLines.size() - 2].contains(QStringLiteral("failDeepInside")))
        << exc.toStdString();
}

TEST(ExceptHook, UncaughtFailuresGoToTheInstalledHook) {
    QList<ExceptionInfo> seen;
    // The hook holds a reference to the local list, so it has to be removed before this test
    // returns.
    set_uncaught_exception_hook([&seen](const ExceptionInfo &info) { seen.append(info); });
    try {
        throw trv::ValueError(QStringLiteral("bad"));
    } catch (...) {
        handle_uncaught_exception(std::current_exception());
    }
    // Comes before the assertions, because a failing ASSERT returns at once and would leave the
    // hook pointing at a dead list. It also sets up the second half, which needs no hook
    // installed.
    set_uncaught_exception_hook({});
    ASSERT_EQ(seen.size(), 1);
    EXPECT_EQ(seen[0].typeName, u"ValueError");

    testing::internal::CaptureStderr();
    // Without a hook the failure is still reported, as "type: message" on standard error.
    handle_uncaught_exception(std::make_exception_ptr(std::runtime_error("no hook")));
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              std::string("runtime_error: no hook") + logging_facility::LINE_END);
}

TEST(SessionTag, IsTheUtcTimeToTheSecond) {
    const QString before = QDateTime::currentDateTimeUtc().toString(QStringLiteral("yyyyMMdd-HHmmss"));
    const QString tag = _current_session_tag();
    const QString after = QDateTime::currentDateTimeUtc().toString(QStringLiteral("yyyyMMdd-HHmmss"));
    EXPECT_TRUE(QRegularExpression(QStringLiteral(R"(^\d{8}-\d{6}$)")).match(tag).hasMatch())
        << tag.toStdString();
    // The clock may tick between the calls. If before ends in 00 and after in 01, the tag may be
    // either, so equality with one of them is enough.
    EXPECT_TRUE(tag == before || tag == after) << tag.toStdString();
}

TEST(Purge, KeepsTheLastThreeUtcDaysAndDeletesEverythingElseOfTheNamePattern) {
    const test_support::TempDir dir;
    // Counting today as day 0, days 0 to 2 stay. With two dates in a name the first one decides,
    // so day 0 followed by day 4 is kept. Day 4 and day 5 stay here just because their prefix or
    // extension is outside the pattern.
    const QString kept[] = {
        QStringLiteral("trevalo-%1.log").arg(utcDate(0)),
        QStringLiteral("trevalo-%1.log").arg(utcDate(1)),
        QStringLiteral("other-%1.log").arg(utcDate(4)),
        QStringLiteral("trevalo-%1-%2.log").arg(utcDate(0), utcDate(4)),
        QStringLiteral("trevalo-%1.badlog").arg(utcDate(2)),
        QStringLiteral("trevalo-%1.txt").arg(utcDate(5)),
    };
    // Day 3 is the first one too old. Being recent is not enough either: tomorrow's date goes too,
    // as it is none of the three kept tags. A matching name without a usable date, such as "notes"
    // or seven digits, is deleted, and letter case makes no difference.
    const QString removed[] = {
        QStringLiteral("trevalo-%1.log").arg(utcDate(3)),
        QStringLiteral("trevalo-notes.log"),
        QStringLiteral("TREVALO-%1.LOG").arg(utcDate(4)),
        QStringLiteral("trevalo-%1-%2.log").arg(utcDate(4), utcDate(0)),
        QStringLiteral("trevalo-1234567.log"),
        QStringLiteral("trevalo-%1.log")
            .arg(QDateTime::currentDateTimeUtc().addDays(1).toString(u"yyyyMMdd")),
        QStringLiteral("Trevalo-%1.BadLog").arg(utcDate(9)),
    };
    for (const QString &name : kept) {
        test_support::writeFile(dir.file(name), "k");
    }
    for (const QString &name : removed) {
        test_support::writeFile(dir.file(name), "r");
    }
    // A folder of a matching name cannot be deleted: it stays and is not listed.
    ASSERT_TRUE(QDir(dir.path()).mkdir(QStringLiteral("trevalo-old.log")));

    const PurgeResult result = apply_three_day_purge(dir.path());
    EXPECT_EQ(result.today_tag, utcDate(0));
    EXPECT_EQ(result.yesterday_tag, utcDate(1));
    EXPECT_EQ(result.day_before_yesterday_tag, utcDate(2));
    // Seven files; the folder of a matching name must not raise the count.
    EXPECT_EQ(result.removed_count, static_cast<qint64>(std::size(removed)));
    QStringList expectedRemoved(std::begin(removed), std::end(removed));
    // The order of deletion is checked on this copy before it is sorted; the sorted form then
    // compares the names regardless of the order in which the folder was listed.
    QStringList actualRemoved = result.removed_files;
    // The .log pattern is worked through before the .badlog one.
    EXPECT_TRUE(actualRemoved.last().endsWith(QStringLiteral(".BadLog")));
    expectedRemoved.sort();
    actualRemoved.sort();
    EXPECT_EQ(actualRemoved, expectedRemoved);
    for (const QString &name : kept) {
        EXPECT_TRUE(QFileInfo::exists(dir.file(name))) << name.toStdString();
    }
    for (const QString &name : removed) {
        EXPECT_FALSE(QFileInfo::exists(dir.file(name))) << name.toStdString();
    }
    EXPECT_TRUE(QFileInfo(dir.file(QStringLiteral("trevalo-old.log"))).isDir());
    // These members appear in this order as the "extra" of the purge record, so a change here
    // changes the log format.
    EXPECT_EQ(keysOf(result.toJson()),
              (std::vector<std::string>{"today_tag", "yesterday_tag", "day_before_yesterday_tag",
                                        "removed_count", "removed_files"}));
}

TEST(Purge, TheSixFilesCase) {
    const test_support::TempDir dir;
    const QString names[] = {
        QStringLiteral("trevalo-%1.log").arg(utcDate(0)), QStringLiteral("trevalo-%1.log").arg(utcDate(1)),
        QStringLiteral("trevalo-%1.log").arg(utcDate(3)), QStringLiteral("trevalo-notes.log"),
        QStringLiteral("TREVALO-%1.LOG").arg(utcDate(4)), QStringLiteral("other-%1.log").arg(utcDate(4)),
    };
    for (const QString &name : names) {
        test_support::writeFile(dir.file(name), "x");
    }
    const PurgeResult result = apply_three_day_purge(dir.path());
    EXPECT_EQ(result.removed_count, 3);
    QStringList removed = result.removed_files;
    removed.sort();
    // Day 3, the undated name and the upper-case day 4 go; days 0 and 1 and the foreign prefix
    // stay.
    QStringList expected = {names[2], names[3], names[4]};
    expected.sort();
    EXPECT_EQ(removed, expected);
    // Reads the folder itself, so the result is checked against what is on disk and not just
    // against what the purge reports.
    QStringList left = QDir(dir.path()).entryList(QDir::Files);
    left.sort();
    QStringList expectedLeft = {names[0], names[1], names[5]};
    expectedLeft.sort();
    EXPECT_EQ(left, expectedLeft);
}

TEST(ResolveLocations, ChoosesTheLogFolderByTheFirstRuleThatApplies) {
    const LogVariables restore;
    const test_support::TempDir dir;
    const QString base = dir.file(QStringLiteral("base"));
    // The application name is lower-cased in the file name: "MyApp" gives "myapp-".
    const QString fileName = QStringLiteral("myapp-%1.log").arg(utcDate(0));

    // TRV_LOG_DIR wins, also over TRV_BASE_DIR; base is its parent.
    qputenv("TRV_LOG_DIR", dir.file(QStringLiteral("x/y/logs/")).toUtf8());
    qputenv("TRV_BASE_DIR", base.toUtf8());
    LocationInfo loc = _resolve_locations(QStringLiteral("MyApp"));
    EXPECT_EQ(loc.log_dir, nativeAbsolute(dir.file(QStringLiteral("x/y/logs"))));
    // The variable ends in a slash, which must not count as a level: the parent of "x/y/logs/" is
    // "x/y", not "x/y/logs".
    EXPECT_EQ(loc.base_dir, nativeAbsolute(dir.file(QStringLiteral("x/y"))));
    EXPECT_EQ(loc.today_tag, utcDate(0));
    EXPECT_EQ(loc.logfile_path, QDir::toNativeSeparators(dir.file(QStringLiteral("x/y/logs/")) + fileName));
    // Resolving also creates the folder; nothing in this test made it beforehand.
    EXPECT_TRUE(QFileInfo(loc.log_dir).isDir());

    // A blank TRV_LOG_DIR counts as unset: "logs" under TRV_BASE_DIR.
    qputenv("TRV_LOG_DIR", "  \t ");
    loc = _resolve_locations(QStringLiteral("MyApp"));
    EXPECT_EQ(loc.base_dir, nativeAbsolute(base));
    EXPECT_EQ(loc.log_dir, nativeAbsolute(base + QStringLiteral("/logs")));

    // Neither: beside the settings document, wherever TRV_STATE_PATH put it.
    qunsetenv("TRV_LOG_DIR");
    qputenv("TRV_BASE_DIR", " ");
    loc = _resolve_locations(QStringLiteral("MyApp"));
    // "state" is the folder of the settings path that the global environment put into
    // TRV_STATE_PATH.
    EXPECT_EQ(loc.base_dir, nativeAbsolute(ShellEnvironment::path(QStringLiteral("state"))));
    EXPECT_EQ(loc.log_dir, nativeAbsolute(ShellEnvironment::path(QStringLiteral("state/logs"))));
}

TEST(ResolveLocations, ARelativeLogFolderIsTakenAgainstTheWorkingFolder) {
    const LogVariables restore;
    const test_support::TempDir dir;
    const QString previous = QDir::currentPath();
    ASSERT_TRUE(QDir::setCurrent(dir.path()));
    // The test makes no folder "rel", and the result must not contain it: the path is expected to
    // come down to "relative-logs" under the working folder.
    qputenv("TRV_LOG_DIR", "rel/../relative-logs");
    const LocationInfo loc = _resolve_locations(QStringLiteral("Trevalo"));
    // Put back before the checks, and so before the temporary folder is removed, since the working
    // folder belongs to the whole process.
    QDir::setCurrent(previous);
    const QString expected =
        QDir::toNativeSeparators(QDir(dir.path()).filePath(QStringLiteral("relative-logs")));
    // Compared in canonical form because the temporary folder may be reached through a symbolic
    // link, while the working folder can read back as the resolved path.
    EXPECT_EQ(QFileInfo(loc.log_dir).canonicalFilePath(), QFileInfo(expected).canonicalFilePath());
    EXPECT_EQ(QFileInfo(loc.base_dir).canonicalFilePath(), QFileInfo(dir.path()).canonicalFilePath());
}

TEST(ResolveLocations, AFolderThatCannotBeCreatedFallsBackUnderLocalAppData) {
    const LogVariables restore;
    const test_support::TempDir dir;
    // A plain file where a folder is wanted makes creation fail whatever rights the user has,
    // which changed permissions would not do for an administrator.
    test_support::writeFile(dir.file(QStringLiteral("blocker")), "a file, not a folder");
    qputenv("TRV_LOG_DIR", dir.file(QStringLiteral("blocker")).toUtf8());
    qputenv("LOCALAPPDATA", dir.file(QStringLiteral("appdata")).toUtf8());
    LocationInfo loc = _resolve_locations(QStringLiteral("Trevalo"));
    // The folder takes the application name in its given case, unlike the log file name, which is
    // lower-cased.
    EXPECT_EQ(loc.base_dir, nativeAbsolute(dir.file(QStringLiteral("appdata/Trevalo"))));
    EXPECT_EQ(loc.log_dir, nativeAbsolute(dir.file(QStringLiteral("appdata/Trevalo/logs"))));
    EXPECT_TRUE(QFileInfo(loc.log_dir).isDir());

    // The fall-back blocked too: the failure reaches the caller.
    qputenv("LOCALAPPDATA", dir.file(QStringLiteral("blocker")).toUtf8());
    EXPECT_THROW(_resolve_locations(QStringLiteral("Trevalo")), trv::OSError);
}

TEST(SetupStructuredLogging, EquipsTheApplicationLoggerAndWritesThePurgeRecordFirst) {
    const LogVariables restore;
    const test_support::TempDir dir;
    // A name beyond ASCII, as a user's profile folder may have, is published unchanged.
    const QString logDir = dir.file(QStringLiteral("registos-João"));
    // Five days old, so the purge has one file to delete and its record shows a count of 1 and
    // this name.
    test_support::writeFile(logDir + QStringLiteral("/trevalo-%1.log").arg(utcDate(5)), "old\n");
    environment_text::set("TRV_LOG_DIR", logDir);  // the Windows environment is wide
    qputenv("TRV_CONSOLE_LOG", "1 ");

    const LoggingSetup setup = setup_structured_logging();
    ASSERT_NE(setup.logger, nullptr);
    EXPECT_EQ(setup.logger, &logging_facility::getLogger(QStringLiteral("Trevalo")));
    EXPECT_EQ(setup.logger->level(), Level::Info);
    EXPECT_EQ(setup.logger->handlers().size(), 1u);  // "1 " is not "1"
    EXPECT_EQ(setup.logfile_path, setup.loc.logfile_path);
    EXPECT_EQ(
        setup.loc.logfile_path,
        QDir::toNativeSeparators(nativeAbsolute(logDir) + QStringLiteral("/trevalo-%1.log").arg(utcDate(0))));
    // The variables now hold the resolved paths, so the second set-up below starts from them and
    // arrives at the same file.
    EXPECT_EQ(qEnvironmentVariable("TRV_LOG_DIR"), setup.loc.log_dir);
    EXPECT_EQ(qEnvironmentVariable("TRV_BASE_DIR"), setup.loc.base_dir);
    EXPECT_EQ(qEnvironmentVariable("TRV_LOGFILE_PATH"), setup.loc.logfile_path);
    // Read now, because the second set-up may publish another tag, while the first record has to
    // match this one.
    const QString session = qEnvironmentVariable("TRV_SESSION_ID");

    log_event(setup.logger, QStringLiteral("DEBUG_EVENT"), QStringLiteral("debug"));
    log_event(setup.logger, QStringLiteral("APP/INFO"));
    const QList<QByteArray> lines = fileLines(setup.logfile_path);
    // The purge record and APP/INFO; the debug event falls below the logger's Info level.
    ASSERT_EQ(lines.size(), 2);
    EXPECT_EQ(
        withoutTimestamp(lines[0]),
        (R"({"ts": TS, "level": "info", "logger": "Trevalo", "message": "Three-day purge applied", )"
         R"("session_id": ")" +
         session.toUtf8() +
         R"(", "app_version": "1.0.0", "event_code": "POLICY_DECISION/LOG_PURGE", "extra": {"today_tag": ")" +
         utcDate(0).toUtf8() + R"(", "yesterday_tag": ")" + utcDate(1).toUtf8() +
         R"(", "day_before_yesterday_tag": ")" + utcDate(2).toUtf8() +
         R"(", "removed_count": 1, "removed_files": ["trevalo-)" + utcDate(5).toUtf8() + R"(.log"]}})"));
    EXPECT_EQ(parsed(lines[1])["event_code"], "APP/INFO");

    // A second set-up appends to the same file and replaces the handlers.
    qputenv("TRV_CONSOLE_LOG", "1");
    const LoggingSetup again = setup_structured_logging();
    EXPECT_EQ(again.logfile_path, setup.logfile_path);
    EXPECT_EQ(again.logger->handlers().size(), 2u);
    testing::internal::CaptureStdout();
    log_event(again.logger, QStringLiteral("APP/WARN"), QStringLiteral("warning"));
    log_event(again.logger, QStringLiteral("APP/INFO2"));
    const std::string console = testing::internal::GetCapturedStdout();
    // The console handler is stricter than the file: a warning passes, while the info event
    // reaches just the file.
    EXPECT_NE(console.find("\"event_code\": \"APP/WARN\""), std::string::npos) << console;
    EXPECT_EQ(console.find("APP/INFO2"), std::string::npos) << console;

    const QList<QByteArray> all = fileLines(setup.logfile_path);
    // Two lines from the first set-up, then the second purge record, the warning and the info
    // event. Had the old file handler stayed beside the new one, the last two would appear twice
    // and the count would be higher.
    ASSERT_EQ(all.size(), 5);
    EXPECT_EQ(parsed(all[2])["event_code"], "POLICY_DECISION/LOG_PURGE");
    EXPECT_EQ(parsed(all[2])["session_id"], qEnvironmentVariable("TRV_SESSION_ID").toStdString());
    EXPECT_EQ(parsed(all[3])["event_code"], "APP/WARN");
    EXPECT_EQ(parsed(all[4])["event_code"], "APP/INFO2");

    // The installed hook writes its two records into the log file (and, being errors,
    // to the console).
    testing::internal::CaptureStdout();
    handle_uncaught_exception(std::make_exception_ptr(trv::OSError(QStringLiteral("boom"))));
    EXPECT_NE(testing::internal::GetCapturedStdout().find("Unhandled exception"), std::string::npos);
    const QList<QByteArray> withHook = fileLines(setup.logfile_path);
    // The five lines so far plus the event record and the exception record from the hook.
    ASSERT_EQ(withHook.size(), 7);
    EXPECT_EQ(parsed(withHook[5])["event_code"], "UNCAUGHT_EXCEPTION");
    EXPECT_EQ(parsed(withHook[6])["exc_type"], "OSError");
    // Hook and handlers outlive the test; left in place they would hold on to a log file in a
    // folder about to be deleted.
    set_uncaught_exception_hook({});
    again.logger->setHandlers({});
}

TEST(SetupStructuredLogging, ALogFileThatCannotBeOpenedFailsAfterPublishingAndLeavesNoHandler) {
    const LogVariables restore;
    const test_support::TempDir dir;
    const QString logDir = dir.file(QStringLiteral("logs"));
    // A folder where today's log file should be.
    ASSERT_TRUE(QDir().mkpath(logDir + QStringLiteral("/trevalo-%1.log").arg(utcDate(0))));
    environment_text::set("TRV_LOG_DIR", logDir);  // the Windows environment is wide
    // Cleared first, so that a value found after the failure must come from this set-up and not
    // from an earlier test.
    qunsetenv("TRV_LOGFILE_PATH");
    EXPECT_THROW(setup_structured_logging(), trv::OSError);
    EXPECT_FALSE(qEnvironmentVariable("TRV_LOGFILE_PATH").isEmpty());
    const logging_facility::Logger &app = logging_facility::getLogger(APP_NAME);
    EXPECT_EQ(app.level(), Level::Info);
    // A failed set-up must not leave the logger with a half-built list of handlers or with those
    // of an earlier run.
    EXPECT_TRUE(app.handlers().empty());
}
