#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QLineEdit>
#include <QProcess>
#include <QPushButton>
#include <QRandomGenerator>
#include <QThread>
#include <QTimer>
#include <algorithm>
#include <csignal>
#include <cstdio>
#include <memory>
#include <thread>

#include "app_main.h"
#include "logger_config.h"
#include "run_lock.h"
#include "ui.h"
#include "ui_actions_run.h"

#ifndef _WIN32
#include <signal.h>
#endif

#include "env_guard.h"
#include "http_test_server.h"
#include "test_support.h"

using nlohmann::json;
using test_support::HttpTestServer;
using Json = nlohmann::ordered_json;

namespace {

// SetUp unsets each of these through env_, so that a setting in the calling shell cannot decide a
// test. The proxy names are listed in both spellings because either could divert a request meant
// for the local server. Tests that later call qputenv or qunsetenv directly do so on names from
// this list, which env_ has already handled.
const char *const TOUCHED_VARIABLES[] = {"TRV_UPDATE_POLICY_URL",
                                         "TRV_UPDATE_AVAILABLE",
                                         "TRV_UPDATE_LATEST_VERSION",
                                         "TRV_UPDATE_URL",
                                         "TRV_LOG_STDOUT",
                                         "TRV_CONSOLE_LOG",
                                         "TRV_LOG_DIR",
                                         "TRV_BASE_DIR",
                                         "TRV_SESSION_ID",
                                         "TRV_LOGFILE_PATH",
                                         "TRV_STATE_PATH",
                                         "LOCALAPPDATA",
                                         "http_proxy",
                                         "https_proxy",
                                         "all_proxy",
                                         "no_proxy",
                                         "HTTP_PROXY",
                                         "HTTPS_PROXY",
                                         "ALL_PROXY",
                                         "NO_PROXY"};

// Collects the records of the application logger as parsed JSON lines.
class RecordCapture : public logging_facility::Handler {
public:
    // The handler takes records from Debug upwards, so what gets through is decided by the level
    // of the logger, which SetUp puts at Info.
    RecordCapture() : logging_facility::Handler(logging_facility::Level::Debug) {
        // The formatter turns each record into the JSON text that write() parses; without it there
        // would be no event_code or extra to compare.
        setFormatter(std::make_unique<logger_config::TrevaloFormatter>(QStringLiteral("test")));
    }
    std::vector<json> records;

protected:
    // parse throws on malformed text, so output that is not JSON cannot end up in records looking
    // like a normal entry.
    void write(const QByteArray &bytes) override { records.push_back(json::parse(bytes.toStdString())); }
};

// Reduces each record to one comparable string, in the order given: its event_code, or its message
// if it has no code, or an empty string if it has neither. The fallback matters for the trace
// record of the exception hook, which has no code and so appears as "Unhandled exception" in the
// expected lists.
std::vector<std::string> codesOf(const std::vector<json> &records) {
    std::vector<std::string> codes;
    for (const auto &r : records) {
        codes.push_back(r.value("event_code", r.value("message", std::string())));
    }
    return codes;
}

// Joins the lines of the log files in file name order, keeping the written order within each file;
// tests that index the result depend on that. A folder that does not exist gives an empty result,
// which lets a caller poll before the program has created it. Each line that is not blank must be
// complete JSON, or parse throws.
std::vector<json> readLogLines(const QString &folder) {
    std::vector<json> out;
    for (const QString &name : QDir(folder).entryList({QStringLiteral("*.log")}, QDir::Files)) {
        for (const QByteArray &line : test_support::readFile(QDir(folder).filePath(name)).split('\n')) {
            // Splitting after the final newline leaves an empty piece, which parse would reject.
            if (!line.trimmed().isEmpty()) {
                out.push_back(json::parse(line.toStdString()));
            }
        }
    }
    return out;
}

// The body goes in as plain text and not as a JSON value, so a route can also serve HTML, nothing
// at all, or JSON that is not an object.
json policyRoute(const std::string &body, int status = 200) {
    return {{"status", status}, {"body", body}, {"headers", {{"Content-Type", "application/json"}}}};
}

// Gives each test a cleared environment, its own temporary folder and an application logger whose
// only handler is the capture.
class UpdateCheckTest : public ::testing::Test {
protected:
    // The unsetting must come first: LOCALAPPDATA and TRV_STATE_PATH are in the list too, and
    // would lose their temporary paths if it ran later.
    void SetUp() override {
        for (const char *name : TOUCHED_VARIABLES) {
            env_.unset(name);
        }
        // This and the state path point into the temporary folder, which keeps the settings of the
        // person running the tests out of play.
        env_.set("LOCALAPPDATA", temp_.file(QStringLiteral("appdata")).toLocal8Bit());
        env_.set("TRV_STATE_PATH", temp_.file(QStringLiteral("state/settings.json")).toLocal8Bit());
        logger_ = &logging_facility::getLogger(QString(app_main::LOGGER_NAME));
        // Must be read before setHandlers replaces the list, as TearDown has nothing else to put
        // back.
        savedHandlers_ = logger_->handlers();
        capture_ = std::make_shared<RecordCapture>();
        logger_->setHandlers({capture_});
        logger_->setLevel(logging_facility::Level::Info);
    }
    // The logger is shared by the whole process, so without this the next test would start with
    // this test's capture still attached.
    void TearDown() override { logger_->setHandlers(savedHandlers_); }

    std::vector<std::string> codes() const { return codesOf(capture_->records); }
    static QString env(const char *name) { return qEnvironmentVariable(name); }

    test_support::EnvGuard env_;
    test_support::TempDir temp_;
    // Not owned: it points to the object that getLogger returns by reference.
    logging_facility::Logger *logger_ = nullptr;
    std::vector<std::shared_ptr<logging_facility::Handler>> savedHandlers_;
    // Shared with the logger's handler list, so the fixture can still read the records after
    // start-up has changed that list.
    std::shared_ptr<RecordCapture> capture_;
};

TEST(Versions, NormReadsThreeWholeNumbers) {
    struct Case {
        const char *text;
        std::array<qint64, 3> expected;
    };
    const Case cases[] = {
        {"1.0.0", {1, 0, 0}},
        {"1.0", {1, 0, 0}},
        {"1.0.0.9", {1, 0, 0}},
        {"1.2-beta", {1, 0, 0}},
        {"V2.1", {0, 1, 0}},
        {"", {0, 0, 0}},
        {"1..2", {1, 0, 2}},
        {"  2 . 3 ", {2, 3, 0}},
        {"+1.-2.3", {1, -2, 3}},
        {"1.+.3", {1, 0, 3}},
        {"1.2 3.4", {1, 0, 4}},
        {"١.٢", {1, 2, 0}},
        {"1.0.0-rc1", {1, 0, 0}},
        {"0x1.1e2.1_0", {0, 0, 0}},
        {"99999999999999999999999", {9223372036854775807, 0, 0}},
    };
    for (const Case &c : cases) {
        // fromUtf8 is needed for the row with non-Latin digits; fromLatin1 would turn each of its
        // bytes into a separate character.
        EXPECT_EQ(app_main::norm(QString::fromUtf8(c.text)), c.expected) << c.text;
    }
}

TEST(Versions, CompareFromTheLeft) {
    struct Case {
        const char *a;
        const char *b;
        int expected;
    };
    const Case cases[] = {
        {"1.0.0", "1.0", 0},    {"1.0.0", "1.0.0.5", 0}, {"1.0.0", "1.0.0-rc1", 0}, {"1.0.0", "0.9.9", 1},
        {"1.0.0", "1.0.1", -1}, {"1.0.0", "1.1", -1},    {"1.0.0", "2", -1},        {"1.10", "1.9", 1},
        {"2.0", "10.0", -1},    {"", "0.0.0", 0},        {"1.0.0", "V2.0", 1},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(app_main::_compare_versions(QString::fromLatin1(c.a), QString::fromLatin1(c.b)), c.expected)
            << c.a << " vs " << c.b;
    }
}

// Values that count as empty (zero, false, null, an empty list or object) become empty text, and
// so does an absent key. Other values become their JSON text, as in [1] giving "[1]". Strings come
// back untouched, spaces included, which is why the string "0" survives while the number 0 does
// not.
TEST(ResponseReading, KeysReadAsText) {
    const Json response =
        Json::parse(R"({"s": " 1.1 ", "i": 2, "f": 1.5, "zero": 0, "fzero": 0.0, "no": false,
        "yes": true, "null": null, "empty": "", "arr": [], "obj": {}, "digit0": "0", "list": [1]})");
    struct Case {
        const char *key;
        const char *expected;
    };
    const Case cases[] = {
        {"s", " 1.1 "}, {"i", "2"},      {"f", "1.5"},    {"zero", ""},   {"fzero", ""},
        {"no", ""},     {"yes", "true"}, {"null", ""},    {"empty", ""},  {"arr", ""},
        {"obj", ""},    {"digit0", "0"}, {"list", "[1]"}, {"absent", ""},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(app_main::_response_text(response, c.key), QString::fromLatin1(c.expected)) << c.key;
    }
}

TEST(ResponseReading, DownloadAddressChoice) {
    const QString fallback = app_main::default_download_page();
    struct Case {
        const char *response;
        QString expected;
    };
    const Case cases[] = {
        {R"({"download_page_url": " https://x.example/dl ", "reason": "see https://y.example"})",
         QStringLiteral("https://x.example/dl")},
        {R"({"download_page_url": "not even an address"})", QStringLiteral("not even an address")},
        {R"({"download_page_url": "   ", "reason": "get it at https://y.example/a."})",
         QStringLiteral("https://y.example/a")},
        {R"j({"reason": "first http://a.example then (https://b.example/x?y=1);.,)"})j",
         QStringLiteral("https://b.example/x?y=1")},
        {R"({"reason": "HTTPS://caps.example only"})", fallback},
        {R"({"reason": "an http address is promised"})", fallback},
        {R"({"reason": "https://a.example\nhttps://b.example"})", QStringLiteral("https://b.example")},
        // Any white space ends an address, also beyond ASCII (no-break, ideographic).
        {"{\"reason\": \"https://a.example/x\u00a0more https://b.example/y\u3000z\"}",
         QStringLiteral("https://b.example/y")},
        {R"({"reason": 5})", fallback},
        {R"({})", fallback},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(app_main::_choose_download_url(Json::parse(c.response)), c.expected) << c.response;
    }
    // With an empty default, the fallback rows above would also pass for a function that simply
    // returned nothing.
    EXPECT_FALSE(fallback.isEmpty());
}

TEST_F(UpdateCheckTest, PolicyAddressComesFromTheEnvironmentOrTheDefault) {
    EXPECT_EQ(app_main::_get_update_policy_url(), app_main::default_policy_url());
    EXPECT_TRUE(app_main::default_policy_url().endsWith(QStringLiteral("/api/v1/update/policy")));
    // A value of nothing but white space counts as not set.
    env_.set("TRV_UPDATE_POLICY_URL", " \t ");
    EXPECT_EQ(app_main::_get_update_policy_url(), app_main::default_policy_url());
    // Surrounding spaces are removed, while the query is kept, since the check later adds its own
    // parameters to it.
    env_.set("TRV_UPDATE_POLICY_URL", "  http://127.0.0.1:9/custom?x=1 ");
    EXPECT_EQ(app_main::_get_update_policy_url(), QStringLiteral("http://127.0.0.1:9/custom?x=1"));
}

// Only status 200 with a JSON object counts as an answer. An object without a newer version passes
// silently, and everything else is logged as a failure. "/created" and "/broken" carry a version
// that would be announced if the status were ignored, and "/array" does the same for the type of
// the body.
TEST_F(UpdateCheckTest, OutcomeOfEachServerAnswer) {
    HttpTestServer server({
        {"/newer",
         policyRoute(R"({"latest_version": " 1.0.1 ", "download_page_url": "https://dl.example/p"})")},
        {"/number", policyRoute(R"({"latest_version": 2, "reason": "at https://r.example/x)."})")},
        {"/same", policyRoute(R"({"latest_version": "1.0", "download_page_url": "https://dl.example/p"})")},
        {"/older", policyRoute(R"({"latest_version": "0.9.9"})")},
        {"/empty", policyRoute("{}")},
        {"/array", policyRoute(R"([{"latest_version": "9"}])")},
        {"/null", policyRoute("null")},
        {"/string", policyRoute(R"("9.0")")},
        {"/html", policyRoute("<html></html>")},
        {"/created", policyRoute(R"({"latest_version": "9"})", 201)},
        {"/nocontent", policyRoute("", 204)},
        {"/broken", policyRoute(R"({"latest_version": "9"})", 500)},
    });
    struct Case {
        const char *path;
        // An empty list means that the check must not log at all, which is how "up to date"
        // differs from "failed".
        std::vector<std::string> codes;
        const char *latest;  // nullptr: no variable written
        const char *url;
    };
    const Case cases[] = {
        {"/newer", {"UPDATE_AVAILABLE_NOTICE_ONLY"}, "1.0.1", "https://dl.example/p"},
        {"/hop/2/newer", {"UPDATE_AVAILABLE_NOTICE_ONLY"}, "1.0.1", "https://dl.example/p"},
        {"/number", {"UPDATE_AVAILABLE_NOTICE_ONLY"}, "2", "https://r.example/x"},
        {"/same", {}, nullptr, nullptr},
        {"/older", {}, nullptr, nullptr},
        {"/empty", {}, nullptr, nullptr},
        {"/array", {"UPDATE_CHECK_FAIL"}, nullptr, nullptr},
        {"/null", {"UPDATE_CHECK_FAIL"}, nullptr, nullptr},
        {"/string", {"UPDATE_CHECK_FAIL"}, nullptr, nullptr},
        {"/html", {"UPDATE_CHECK_FAIL"}, nullptr, nullptr},
        {"/created", {"UPDATE_CHECK_FAIL"}, nullptr, nullptr},
        {"/nocontent", {"UPDATE_CHECK_FAIL"}, nullptr, nullptr},
        {"/missing", {"UPDATE_CHECK_FAIL"}, nullptr, nullptr},
        {"/broken", {"UPDATE_CHECK_FAIL"}, nullptr, nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.path);
        // The check does not remove the variables of an earlier outcome, so without this a silent
        // case would still see the values of the case before it.
        for (const char *name : {"TRV_UPDATE_AVAILABLE", "TRV_UPDATE_LATEST_VERSION", "TRV_UPDATE_URL"}) {
            qunsetenv(name);
        }
        // Each case is judged on its own records, and at(0) below has to be the record of this
        // case.
        capture_->records.clear();
        env_.set("TRV_UPDATE_POLICY_URL", server.url(QString::fromLatin1(c.path)).toUtf8());
        app_main::_check_update_policy_notice_only();
        EXPECT_EQ(codes(), c.codes);
        if (c.latest != nullptr) {
            EXPECT_EQ(env("TRV_UPDATE_AVAILABLE"), QStringLiteral("1"));
            EXPECT_EQ(env("TRV_UPDATE_LATEST_VERSION"), QString::fromLatin1(c.latest));
            EXPECT_EQ(env("TRV_UPDATE_URL"), QString::fromLatin1(c.url));
            // at() throws when there is no record, where operator[] would be undefined; the EXPECT
            // on the codes does not stop the test before this line.
            const json &record = capture_->records.at(0);
            EXPECT_EQ(record["message"], "Update disponível (modo informativo).");
            // Both values are logged as text, even when the server sent a number: "/number"
            // answers 2 and the record holds "2".
            EXPECT_EQ(record["extra"], json({{"latest_version", c.latest}, {"download_page_url", c.url}}));
        } else {
            EXPECT_FALSE(qEnvironmentVariableIsSet("TRV_UPDATE_AVAILABLE"));
            EXPECT_FALSE(qEnvironmentVariableIsSet("TRV_UPDATE_URL"));
        }
    }
    // This is the record of the last case in the table, so that case has to stay one that fails.
    const json &fail = capture_->records.at(0);
    EXPECT_EQ(fail["level"], "info");
    EXPECT_EQ(fail["message"], "Falha ao consultar policy de update (rede/offline).");
    EXPECT_EQ(fail["extra"], json::object());
}

// The address already has a query, so the three parameters must follow with "&" and leave token=a
// in front. A second "?" or a rebuilt query would change the expected text. The os value is the
// same on whichever platform the test runs.
TEST_F(UpdateCheckTest, RequestCarriesTheThreeParametersOnTheAddressAsGiven) {
    HttpTestServer server({{"/custom", policyRoute("{}")}});
    env_.set("TRV_UPDATE_POLICY_URL", server.url(QStringLiteral("/custom?token=a")).toUtf8());
    app_main::_check_update_policy_notice_only();
    const auto seen = server.requests();
    // Stops here on a wrong count, because the next line indexes the first request. It also shows
    // that one check sends one request.
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0]["path"], "/custom?token=a&app_version=1.0.0&os=windows&channel=stable");
}

TEST_F(UpdateCheckTest, AddressesThatAreNotHttpFail) {
    // The first address has no scheme at all and the second has one that is not HTTP; both must
    // end as a logged failure and not as an exception.
    for (const char *url : {"127.0.0.1:8/api/v1/update/policy", "ftp://127.0.0.1/api/v1/update/policy"}) {
        SCOPED_TRACE(url);
        capture_->records.clear();
        env_.set("TRV_UPDATE_POLICY_URL", url);
        app_main::_check_update_policy_notice_only();
        EXPECT_EQ(codes(), std::vector<std::string>{"UPDATE_CHECK_FAIL"});
    }
}

// An answer that says "up to date" leaves the variables alone, so a notice published earlier stays
// in force for the rest of the process.
TEST_F(UpdateCheckTest, EarlierOutcomeIsNeverCleared) {
    HttpTestServer server({{"/same", policyRoute(R"({"latest_version": "1.0.0"})")}});
    env_.set("TRV_UPDATE_AVAILABLE", "1");
    env_.set("TRV_UPDATE_URL", "https://old.example");
    env_.set("TRV_UPDATE_POLICY_URL", server.url(QStringLiteral("/same")).toUtf8());
    app_main::_check_update_policy_notice_only();
    EXPECT_TRUE(codes().empty());
    EXPECT_EQ(env("TRV_UPDATE_AVAILABLE"), QStringLiteral("1"));
    EXPECT_EQ(env("TRV_UPDATE_URL"), QStringLiteral("https://old.example"));
}

TEST_F(UpdateCheckTest, SilentServerEndsTheCheckAfterTheTimeout) {
    HttpTestServer server({{"/policy", {{"delay", 30}, {"body", "{}"}}}});
    env_.set("TRV_UPDATE_POLICY_URL", server.url(QStringLiteral("/policy")).toUtf8());
    QElapsedTimer clock;
    clock.start();
    app_main::_check_update_policy_notice_only();
    const qint64 elapsed = clock.elapsed();
    EXPECT_EQ(codes(), std::vector<std::string>{"UPDATE_CHECK_FAIL"});
    // The lower bound shows that the check really waited for the server; a connection refused at
    // once would give the same code but fail here.
    EXPECT_GE(elapsed, 3400);
    EXPECT_LT(elapsed, 15000);  // far below the server's 30 s, with room for a loaded machine
}

// ---- start-up -------------------------------------------------------------

class StartupTest : public UpdateCheckTest {
protected:
    // The base has to run first, because it unsets TRV_LOG_DIR, and the value set here would be
    // lost.
    void SetUp() override {
        UpdateCheckTest::SetUp();
        logDir_ = temp_.file(QStringLiteral("logs"));
        env_.set("TRV_LOG_DIR", logDir_.toLocal8Bit());
    }
    // Builds fresh arguments for each call. They are local, so anything that keeps a reference to
    // argc or argv, as QApplication does, must be gone before this returns; the tests create
    // theirs inside the window step for that reason.
    int runWith(const app_main::WindowEntry &window) {
        int argc = 1;
        char name[] = "trevalo";
        char *argv[] = {name, nullptr};
        return app_main::run(argc, argv, window);
    }
    // Runs start-up with a window step that only counts that it was reached.
    int runWithPlainWindow(int exitCode = 0) {
        // The returned value should come out of run() unchanged when nothing goes wrong, so a test
        // can pass an unusual number to recognise it.
        return runWith([this, exitCode](int &, char **) {
            ++windowOpenings_;
            return exitCode;
        });
    }
    // Reads the files and not capture_, so it works equally for start-up in this process and in a
    // child process that inherited TRV_LOG_DIR.
    std::vector<std::string> logCodes() const { return codesOf(readLogLines(logDir_)); }

    QString logDir_;
    int windowOpenings_ = 0;
};

TEST_F(StartupTest, WindowOpensAfterTheCheckHasPublishedItsOutcome) {
    // The delay of half a second makes the order visible: a window that did not wait for the check
    // would open before the second record and the variable exist.
    HttpTestServer server(
        {{"/policy",
          {{"delay", 0.5}, {"body", R"({"latest_version": "1.1.0", "reason": "https://r.example"})"}}}});
    env_.set("TRV_UPDATE_POLICY_URL", server.url(QStringLiteral("/policy")).toUtf8());
    std::vector<std::string> codesWhenWindowOpened;
    QString announcedWhenWindowOpened;
    // The state is copied inside the window step because, after run() has returned, it could no
    // longer be told which came first.
    const int code = runWith([&](int &, char **) {
        codesWhenWindowOpened = logCodes();
        announcedWhenWindowOpened = env("TRV_UPDATE_URL");
        return 0;
    });
    EXPECT_EQ(code, 0);
    const std::vector<std::string> expected{"POLICY_DECISION/LOG_PURGE", "UPDATE_AVAILABLE_NOTICE_ONLY"};
    EXPECT_EQ(codesWhenWindowOpened, expected);
    EXPECT_EQ(announcedWhenWindowOpened, QStringLiteral("https://r.example"));
    EXPECT_EQ(logCodes(), expected);  // a normal end adds nothing
}

TEST_F(StartupTest, FailureBeyondTheCheckIsRecordedAndTheWindowStillOpens) {
    // A version holding a null character cannot go into the environment.
    HttpTestServer server({{"/policy", policyRoute(R"({"latest_version": "2.0.0\u0000"})")}});
    env_.set("TRV_UPDATE_POLICY_URL", server.url(QStringLiteral("/policy")).toUtf8());
    // 7 cannot be confused with a default of 0 or with the 1 used for failures, so it proves that
    // the window's own code is passed on.
    EXPECT_EQ(runWithPlainWindow(7), 7);
    EXPECT_EQ(windowOpenings_, 1);
    const auto lines = readLogLines(logDir_);
    // Record 0 is the log purge, so the two records of the check start at index 1.
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[1]["event_code"], "UPDATE_AVAILABLE_NOTICE_ONLY");
    EXPECT_EQ(lines[2]["event_code"], "UPDATE_CHECK_ERROR");
    EXPECT_EQ(lines[2]["level"], "warning");
    EXPECT_EQ(lines[2]["message"], "Erro inesperado na checagem de update (ignorado).");
    EXPECT_EQ(lines[2]["extra"], json({{"exc_type", "ValueError"}}));
    // What was written before the failure stays written.
    EXPECT_EQ(env("TRV_UPDATE_AVAILABLE"), QStringLiteral("1"));
    // The variables are written one after another and the version is the one that fails, so the
    // flag before it is set and the version itself is absent.
    EXPECT_FALSE(qEnvironmentVariableIsSet("TRV_UPDATE_LATEST_VERSION"));
}

TEST_F(StartupTest, FailureOfTheWindowIsRecordedThenHandedToTheHook) {
    // Nothing is expected to listen on this port, so the check fails quickly and adds a single
    // known record at index 1.
    env_.set("TRV_UPDATE_POLICY_URL", "http://127.0.0.1:1/policy");
    // The exception must not leave run(): it is logged by start-up, then by the hook, and becomes
    // exit code 1.
    const int code = runWith([](int &, char **) -> int { throw trv::OSError(QStringLiteral("no display")); });
    EXPECT_EQ(code, 1);
    const auto lines = readLogLines(logDir_);
    ASSERT_EQ(lines.size(), 5u);
    EXPECT_EQ(lines[1]["event_code"], "UPDATE_CHECK_FAIL");
    EXPECT_EQ(lines[2]["event_code"], "UNCAUGHT_EXCEPTION");
    EXPECT_EQ(lines[2]["message"], "Unhandled exception");
    EXPECT_EQ(lines[2]["extra"], json({{"exc_type", "OSError"}}));
    EXPECT_EQ(lines[3]["message"], "no display");  // the hook's event record
    EXPECT_EQ(lines[4]["exc_type"], "OSError");    // and its record with the trace
    EXPECT_FALSE(lines[4].contains("event_code"));
}

TEST_F(StartupTest, InterruptEndsTheEventLoopWithExitCodeOne) {
    env_.set("TRV_UPDATE_POLICY_URL", "http://127.0.0.1:1/policy");
    // Shows that exec() returned normally to the window step, and that the interrupt neither ended
    // the process nor was thrown through the event loop.
    bool loopEnded = false;
    const int code = runWith([&](int &argc, char **argv) {
        QApplication app(argc, argv);
        // The signal is raised from within the running loop, which is the state of a program whose
        // window is open.
        QTimer::singleShot(50, [] { std::raise(SIGINT); });
        const int loop = QApplication::exec();
        loopEnded = true;
        return loop;
    });
    EXPECT_TRUE(loopEnded);
    // The window step returns whatever exec() gave; the interrupt has to make the final exit code
    // 1.
    EXPECT_EQ(code, 1);
    const auto lines = readLogLines(logDir_);
    ASSERT_EQ(lines.size(), 5u);
    EXPECT_EQ(lines[2]["event_code"], "UNCAUGHT_EXCEPTION");
    EXPECT_EQ(lines[2]["message"], "Encerrado por KeyboardInterrupt.");
    EXPECT_EQ(lines[2]["extra"], json::object());
    EXPECT_EQ(lines[3]["extra"], json({{"exc_type", "KeyboardInterrupt"}}));
    EXPECT_EQ(lines[4]["exc_type"], "KeyboardInterrupt");
}

TEST_F(StartupTest, InterruptDuringTheCheckSkipsTheWindow) {
    HttpTestServer server({{"/policy", {{"delay", 30}, {"body", "{}"}}}});
    env_.set("TRV_UPDATE_POLICY_URL", server.url(QStringLiteral("/policy")).toUtf8());
    // The wait gives start-up time to get into the request, which the server holds for 30 seconds.
    // The signal is raised on this second thread, so the interrupt also has to reach the thread
    // that is waiting in the check.
    std::thread interrupter([] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        std::raise(SIGINT);
    });
    const int code = runWithPlainWindow();
    // Must come before the ASSERT below: a failed ASSERT returns from the test, and destroying a
    // thread that has not been joined terminates the process.
    interrupter.join();
    EXPECT_EQ(code, 1);
    EXPECT_EQ(windowOpenings_, 0);
    // Nothing of start-up's own: the purge record, then the hook's two records.
    const auto lines = readLogLines(logDir_);
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[1]["extra"], json({{"exc_type", "KeyboardInterrupt"}}));
    EXPECT_EQ(lines[2]["exc_type"], "KeyboardInterrupt");
}

// TRV_CONSOLE_LOG becomes "1" only when TRV_LOG_STDOUT is exactly "1", with no trimming and no
// "true" or "yes", and only when it is not set yet. Being set to nothing already counts as set, so
// {"1", ""} stays empty. In the table, nullopt means not set.
TEST_F(StartupTest, ConsoleSwitch) {
    struct Case {
        std::optional<QByteArray> logStdout;
        std::optional<QByteArray> consoleLog;
        std::optional<QByteArray> expected;
    };
    const Case cases[] = {
        {"1", std::nullopt, "1"},
        {"1", "0", "0"},
        {"1", "", ""},
        {" 1", std::nullopt, std::nullopt},
        {"true", std::nullopt, std::nullopt},
        {"yes", std::nullopt, std::nullopt},
        {std::nullopt, std::nullopt, std::nullopt},
    };
    env_.set("TRV_UPDATE_POLICY_URL", "http://127.0.0.1:1/policy");
    for (const Case &c : cases) {
#ifdef _WIN32
        if (c.consoleLog && c.consoleLog->isEmpty()) {
            continue;  // Windows' C runtime removes a variable set to nothing
        }
#endif
        SCOPED_TRACE(c.logStdout.value_or("<unset>").toStdString() + " / " +
                     c.consoleLog.value_or("<unset>").toStdString());
        // Both variables are put in place for each case, since the run before may have written
        // TRV_CONSOLE_LOG: the first case leaves "1" there, which would then pass for a choice
        // made by the user.
        for (const auto &[name, value] :
             {std::pair{"TRV_LOG_STDOUT", c.logStdout}, {"TRV_CONSOLE_LOG", c.consoleLog}}) {
            if (value) {
                qputenv(name, *value);
            } else {
                qunsetenv(name);
            }
        }
        EXPECT_EQ(runWithPlainWindow(), 0);
        // qgetenv returns an empty array both for an unset variable and for an empty one, so
        // presence has to be checked separately.
        EXPECT_EQ(qEnvironmentVariableIsSet("TRV_CONSOLE_LOG"), c.expected.has_value());
        if (c.expected) {
            EXPECT_EQ(qgetenv("TRV_CONSOLE_LOG"), *c.expected);
        }
    }
}

TEST_F(StartupTest, FailedLoggingSetUpStillOpensTheWindow) {
    // Neither the chosen log folder nor the fall-back can be created.
    const QString blocker = temp_.file(QStringLiteral("a-file"));
    // A plain file where a parent folder would have to be makes both folder creations fail,
    // whatever rights the user has.
    test_support::writeFile(blocker, "x");
    env_.set("TRV_LOG_DIR", (blocker + QStringLiteral("/logs")).toLocal8Bit());
    env_.set("LOCALAPPDATA", (blocker + QStringLiteral("/appdata")).toLocal8Bit());
    env_.set("TRV_UPDATE_POLICY_URL", "http://127.0.0.1:1/policy");
    EXPECT_EQ(runWithPlainWindow(), 0);
    EXPECT_EQ(windowOpenings_, 1);
    // The application logger went on as set-up left it.
    EXPECT_EQ(app_main::_logger(), &logging_facility::getLogger(QStringLiteral("Trevalo")));
}

#ifndef _WIN32
// The real program: started, left alone until the check has announced a newer
// version (so the window shows its notice), then interrupted.
TEST_F(StartupTest, ProgramRecordsItsStartAndAnInterrupt) {
    // Goes from the folder of this test executable to its sibling: a test in build/tests looks for
    // build/src/app/trevalo. Moving either target in the build tree means changing this path.
    const QString program = QDir::cleanPath(QFileInfo(QStringLiteral("/proc/self/exe")).canonicalPath() +
                                            QStringLiteral("/../src/app/trevalo"));
    ASSERT_TRUE(QFileInfo::exists(program)) << "build the trevalo target first: " << program.toStdString();
    HttpTestServer server({{"/policy", policyRoute(R"({"latest_version": "1.2.0"})")}});
    // QProcess hands the child this process's environment by default, so the log, state and policy
    // settings of the fixture reach it too.
    env_.set("TRV_UPDATE_POLICY_URL", server.url(QStringLiteral("/policy")).toUtf8());
    env_.set("QT_QPA_PLATFORM", "offscreen");
    QProcess trevalo;
    trevalo.setWorkingDirectory(temp_.path());
    trevalo.start(program, {});
    ASSERT_TRUE(trevalo.waitForStarted(10000));
    QElapsedTimer clock;
    clock.start();
    // Two records mean that the purge and the announcement are written. Running out of time does
    // not fail here; the comparison of the codes at the end does.
    while (logCodes().size() < 2 && clock.elapsed() < 20000) {
        QThread::msleep(50);
    }
    QThread::msleep(1000);  // the window is up by now
    // Has to be an ASSERT: the process id is 0 when nothing runs, and kill() with 0 signals the
    // whole process group of the caller, this test included.
    ASSERT_EQ(trevalo.state(), QProcess::Running);
    ::kill(static_cast<pid_t>(trevalo.processId()), SIGINT);
    ASSERT_TRUE(trevalo.waitForFinished(20000));
    EXPECT_EQ(trevalo.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(trevalo.exitCode(), 1);
    // After the two records of a normal start come start-up's own record of the interrupt and the
    // two of the hook, the last of which has no code and shows its message.
    const std::vector<std::string> expected{"POLICY_DECISION/LOG_PURGE", "UPDATE_AVAILABLE_NOTICE_ONLY",
                                            "UNCAUGHT_EXCEPTION", "UNCAUGHT_EXCEPTION",
                                            "Unhandled exception"};
    EXPECT_EQ(logCodes(), expected);
    EXPECT_EQ(readLogLines(logDir_).at(2)["message"], "Encerrado por KeyboardInterrupt.");
}

// Ctrl+C while a backup runs in the real program's window: a child process (this test
// executable again) runs the whole start-up, starts a run from its window and says when
// the run has reported; the test then interrupts it from outside.
const char INTERRUPT_SOURCE_VAR[] = "TRV_TEST_INTERRUPT_SOURCE";
const char INTERRUPT_DEST_VAR[] = "TRV_TEST_INTERRUPT_DEST";

// Plays the user in the child: fills in both folders, then presses the run button. It reports over
// standard output, which the parent test reads through a pipe.
void startRunFromTheWindow() {
    ui::TrevaloWindow *window = nullptr;
    for (QWidget *widget : QApplication::topLevelWidgets()) {
        if (auto *found = qobject_cast<ui::TrevaloWindow *>(widget)) {
            window = found;
        }
    }
    if (window == nullptr) {
        // Output to a pipe is buffered and _Exit does not flush it, so the explicit flush is what
        // gets the message to the parent. Exit code 3 sets this apart from the expected 1.
        std::puts("no window");
        std::fflush(stdout);
        std::_Exit(3);
    }
    window->entry_origem->setText(qEnvironmentVariable(INTERRUPT_SOURCE_VAR));
    window->entry_destino->setText(qEnvironmentVariable(INTERRUPT_DEST_VAR));
    // On the heap because the connected lambda lives on after this function has returned.
    auto told = std::make_shared<bool>(false);
    // Connected before the click, so that the first report cannot be missed. With the window as
    // context object the lambda runs in the window's thread, even if the signal comes from another
    // one. Only the first report is printed.
    QObject::connect(window, &ui::TrevaloWindow::sinal_progresso, window, [told](int, const QString &) {
        if (!*told) {
            *told = true;
            std::printf("reporting, worker running: %d\n", ui_actions::_worker_running() ? 1 : 0);
            std::fflush(stdout);
        }
    });
    window->btn_executar->click();
}

// Called whenever an application object is created in this executable, also in the other tests
// here, so the source variable acts as the switch for the child. The timer postpones the work
// until the event loop runs; at this moment the window does not exist yet.
void startRunInChild() {
    if (qEnvironmentVariableIsSet(INTERRUPT_SOURCE_VAR)) {
        QTimer::singleShot(0, &startRunFromTheWindow);
    }
}
Q_COREAPP_STARTUP_FUNCTION(startRunInChild)

// Runs only in the child process that the test below starts.
TEST(InterruptedRun, DISABLED_ChildRunsTheProgram) {
    if (!qEnvironmentVariableIsSet(INTERRUPT_SOURCE_VAR)) {
        GTEST_SKIP();
    }
    int argc = 1;
    char name[] = "trevalo";
    char *argv[] = {name, nullptr};
    // No window step is passed here, unlike in runWith(), so start-up opens the program's own
    // window.
    const int code = app_main::run(argc, argv);
    // Acts as a marker: the parent expects not to see it, because the interrupt should end the
    // process before run() returns.
    std::printf("start-up returned %d\n", code);
}

TEST_F(StartupTest, InterruptDuringARunningBackupEndsWithExitCodeOneAndItsRecords) {
    const QString source = temp_.file(QStringLiteral("videos"));
    const QString dest = temp_.file(QStringLiteral("biblioteca"));
    QDir().mkpath(source);
    // May start uninitialised, as each pass of the inner loop fills it before writing.
    QByteArray chunk(1024 * 1024, Qt::Uninitialized);
    // 40 clips of 4 MiB make 160 MiB, enough work for the run to be still going when the signal
    // arrives.
    for (int i = 0; i < 40; ++i) {
        QFile clip(source + QStringLiteral("/clip_%1.mp4").arg(i, 2, 10, QLatin1Char('0')));
        ASSERT_TRUE(clip.open(QIODevice::WriteOnly));
        // The seeds 1 to 40 make the content repeatable while giving each clip different bytes.
        QRandomGenerator random(static_cast<quint32>(i + 1));
        for (int mib = 0; mib < 4; ++mib) {
            // The length counts 32-bit values and not bytes: 1048576 / 4 = 262144.
            random.fillRange(reinterpret_cast<quint32 *>(chunk.data()), chunk.size() / 4);
            ASSERT_EQ(clip.write(chunk), chunk.size());
        }
    }
    env_.set("TRV_UPDATE_POLICY_URL", "http://127.0.0.1:1/policy");
    env_.set("QT_QPA_PLATFORM", "offscreen");
    env_.set(INTERRUPT_SOURCE_VAR, source.toLocal8Bit());
    env_.set(INTERRUPT_DEST_VAR, dest.toLocal8Bit());

    QProcess child;
    // Errors of the child appear directly in the test output, while its standard output remains
    // readable here.
    child.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    // Both arguments are needed: the filter picks the single test, and the other switch allows a
    // disabled one to run.
    child.start(QFileInfo(QStringLiteral("/proc/self/exe")).canonicalFilePath(),
                {QStringLiteral("--gtest_also_run_disabled_tests"),
                 QStringLiteral("--gtest_filter=InterruptedRun.DISABLED_ChildRunsTheProgram")});
    ASSERT_TRUE(child.waitForStarted(10000));
    QByteArray out;
    // The 60 seconds apply to each wait for output, not to the whole loop. It also ends when the
    // child exits, and the ASSERT below then shows what was printed.
    while (!out.contains("reporting") && child.waitForReadyRead(60000)) {
        out += child.readAllStandardOutput();
    }
    // A 0 here would mean that the worker had already finished, and the signal would no longer hit
    // a running backup.
    ASSERT_TRUE(out.contains("reporting, worker running: 1")) << out.toStdString();
    ::kill(static_cast<pid_t>(child.processId()), SIGINT);
    ASSERT_TRUE(child.waitForFinished(60000));
    // Collects the rest of the output after the exit; otherwise the marker of a normal return
    // could be missed.
    out += child.readAllStandardOutput();
    EXPECT_EQ(child.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(child.exitCode(), 1) << out.toStdString();
    // The process ended with the run still going, without leaving through start-up.
    EXPECT_FALSE(out.contains("start-up returned")) << out.toStdString();

    const auto lines = readLogLines(logDir_);
    const auto codes = codesOf(lines);
    // The start of the worker without a summary confirms that the backup was cut off part way.
    EXPECT_NE(std::find(codes.begin(), codes.end(), "BACKUP/WORKER_START"), codes.end());
    EXPECT_EQ(std::find(codes.begin(), codes.end(), "BACKUP/SUMMARY"), codes.end());
    // The number of backup records before the interrupt varies, so the closing three are taken
    // from the end; with fewer lines, end() - 3 would be invalid.
    ASSERT_GE(lines.size(), 3u);
    const std::vector<json> last(lines.end() - 3, lines.end());
    EXPECT_EQ(last[0]["event_code"], "UNCAUGHT_EXCEPTION");
    EXPECT_EQ(last[0]["level"], "error");
    EXPECT_EQ(last[0]["message"], "Encerrado por KeyboardInterrupt.");
    EXPECT_EQ(last[0]["extra"], json::object());
    EXPECT_EQ(last[1]["event_code"], "UNCAUGHT_EXCEPTION");
    EXPECT_EQ(last[1]["extra"], json({{"exc_type", "KeyboardInterrupt"}}));
    EXPECT_EQ(last[2]["exc_type"], "KeyboardInterrupt");
    // The library is free for the next run.
    EXPECT_NO_THROW(run_lock::RunLock next(dest + QStringLiteral("/.trv-index")));
}
#endif

}  // namespace
