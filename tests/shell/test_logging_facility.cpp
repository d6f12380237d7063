/*
 * Checks the logging facility from outside: the logger tree and its levels, how records climb to
 * handlers, the fallbacks on stderr, failing handlers, file output from two threads and exception
 * text. Several tests attach a MemoryHandler or FileHandler, log through a logger and compare the
 * bytes that came out. getLogger returns the same object for the same name, so levels and handlers
 * set in one test outlast it; a new test needs names of its own or must clear what it set.
 */
#include <gtest/gtest.h>

#include <thread>

#include "logging_facility.h"
#include "shell_test_support.h"
#include "test_support.h"
#include "trv_error.h"

using namespace logging_facility;
using shell_test_support::RootWithoutHandlers;

namespace {

// Keeps what write() receives: the formatted record with its line end, after level and formatter
// have been applied. The list has no lock and tests read it directly, so it suits tests that log
// from one thread.
class MemoryHandler : public Handler {
public:
    using Handler::Handler;
    QList<QByteArray> lines;

protected:
    void write(const QByteArray &bytes) override { lines.append(bytes); }
};

// Fails for one message and returns any other unchanged, so a single handler can be watched before
// and after a failure.
class ThrowingFormatter : public Formatter {
public:
    QString format(const LogRecord &record) const override {
        if (record.message == u"bad") {
            throw trv::ValueError(QStringLiteral("cannot format"));
        }
        return record.message;
    }
};

QByteArray line(const char *text) {
    return QByteArray(text) + LINE_END;
}

}  // namespace

TEST(LoggingFacility, LoggersFormADottedHierarchyByExactName) {
    Logger &ui = getLogger(QStringLiteral("trv.ui"));
    EXPECT_EQ(&ui, &getLogger(QStringLiteral("trv.ui")));
    ASSERT_NE(ui.parent(), nullptr);
    EXPECT_EQ(ui.parent(), &getLogger(QStringLiteral("trv")));
    EXPECT_EQ(ui.parent()->parent(), &rootLogger());
    EXPECT_EQ(&getLogger(QString()), &rootLogger());
    EXPECT_EQ(rootLogger().name(), u"root");
    EXPECT_NE(&getLogger(QStringLiteral("Trevalo")), &getLogger(QStringLiteral("trevalo")));
    // Just the full name is asked for, so the lookup itself has to supply "a.b" as the parent
    // instead of hanging "a.b.c" straight under the root.
    EXPECT_EQ(getLogger(QStringLiteral("a.b.c")).parent()->name(), u"a.b");
}

TEST(LoggingFacility, EffectiveLevelComesFromTheNearestAncestorThatHasOne) {
    Logger &parent = getLogger(QStringLiteral("levels"));
    // The middle name "levels.child" gets no level, so the search from the leaf has to pass over
    // it to reach "levels".
    Logger &child = getLogger(QStringLiteral("levels.child.leaf"));
    EXPECT_FALSE(child.level().has_value());
    EXPECT_EQ(child.effectiveLevel(), Level::Warning);  // the root's
    parent.setLevel(Level::Debug);
    EXPECT_EQ(child.effectiveLevel(), Level::Debug);
    child.setLevel(Level::Error);
    EXPECT_EQ(child.effectiveLevel(), Level::Error);
    EXPECT_FALSE(child.isEnabledFor(Level::Warning));
}

TEST(LoggingFacility, RecordsPropagateToAncestorHandlersThatAcceptTheirLevel) {
    const RootWithoutHandlers root;
    Logger &parent = getLogger(QStringLiteral("prop"));
    Logger &child = getLogger(QStringLiteral("prop.child"));
    child.setLevel(Level::Info);
    auto childAll = std::make_shared<MemoryHandler>(Level::Debug);
    auto childWarnings = std::make_shared<MemoryHandler>(Level::Warning);
    auto parentAll = std::make_shared<MemoryHandler>(Level::Debug);
    child.setHandlers({childAll, childWarnings});
    parent.setHandlers({parentAll});

    // The level of the logger that is called decides first: child is at Info, so this record is
    // dropped although childAll and parentAll both accept Debug.
    child.log(Level::Debug, QStringLiteral("below the logger"));
    child.log(Level::Info, QStringLiteral("info"));
    child.log(Level::Critical, QStringLiteral("crit"));
    // Records climb and do not descend, so the child's handlers must not see this one. parent has
    // no level of its own and uses the root's Warning, which Error passes.
    parent.log(Level::Error, QStringLiteral("parent only"));

    EXPECT_EQ(childAll->lines, (QList<QByteArray>{line("info"), line("crit")}));
    EXPECT_EQ(childWarnings->lines, (QList<QByteArray>{line("crit")}));
    // The info record arrives here although parent itself would refuse it: on the way up the
    // handler's level counts, not the ancestor logger's.
    EXPECT_EQ(parentAll->lines, (QList<QByteArray>{line("info"), line("crit"), line("parent only")}));
}

TEST(LoggingFacility, LastResortWritesBareWarningsOnlyWhenNoHandlerExistsOnTheChain) {
    const RootWithoutHandlers root;
    Logger &lonely = getLogger(QStringLiteral("lonely.one"));
    // With the logger open to Debug, the missing info line must come from the last resort's own
    // threshold.
    lonely.setLevel(Level::Debug);
    testing::internal::CaptureStderr();
    lonely.log(Level::Info, QStringLiteral("dropped"));
    lonely.log(Level::Error, QStringLiteral("bare message"));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), std::string("bare message") + LINE_END);

    // A handler anywhere on the chain, whatever its level, turns the last resort off.
    auto strict = std::make_shared<MemoryHandler>(Level::Critical);
    getLogger(QStringLiteral("lonely")).setHandlers({strict});
    testing::internal::CaptureStderr();
    lonely.log(Level::Error, QStringLiteral("not shown"));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_TRUE(strict->lines.isEmpty());
    // The logger outlives the test, and a handler left here would keep the last resort off for
    // "lonely.one" if the test ran again in this process.
    getLogger(QStringLiteral("lonely")).setHandlers({});
}

TEST(LoggingFacility, RootDefaultOutputTakesOverFromTheLastResort) {
    const RootWithoutHandlers root;
    testing::internal::CaptureStderr();
    // With no handler on the root, this first call installs the default one, which writes
    // LEVEL:logger:message. The warning from trv.ui climbs to the same handler, and the info
    // record fails the Warning level inherited from the root.
    logOnRoot(Level::Error, QStringLiteral("não há pasta"));
    getLogger(QStringLiteral("trv.ui")).log(Level::Warning, QStringLiteral("from the window"));
    getLogger(QStringLiteral("trv.ui")).log(Level::Info, QStringLiteral("dropped"));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), std::string("ERROR:root:não há pasta") + LINE_END +
                                                          "WARNING:trv.ui:from the window" + LINE_END);
    EXPECT_EQ(rootLogger().handlers().size(), 1u);
    // A second call has to reuse that handler; another one would print each record twice.
    logOnRoot(Level::Error, QStringLiteral("again"));
    EXPECT_EQ(rootLogger().handlers().size(), 1u);
}

TEST(LoggingFacility, AFailingRecordIsDroppedWithAReportAndTheHandlerStaysInService) {
    const RootWithoutHandlers root;
    Logger &logger = getLogger(QStringLiteral("failing"));
    auto handler = std::make_shared<MemoryHandler>();
    handler->setFormatter(std::make_unique<ThrowingFormatter>());
    logger.setHandlers({handler});
    testing::internal::CaptureStderr();
    logger.log(Level::Warning, QStringLiteral("before"));
    // The exception from format() must not reach this caller. The report has to name the logger
    // and carry the exception's message, and "after" has to arrive through the same handler.
    logger.log(Level::Warning, QStringLiteral("bad"));
    logger.log(Level::Warning, QStringLiteral("after"));
    const std::string report = testing::internal::GetCapturedStderr();
    EXPECT_NE(report.find("failing"), std::string::npos) << report;
    EXPECT_NE(report.find("cannot format"), std::string::npos) << report;
    EXPECT_EQ(handler->lines, (QList<QByteArray>{line("before"), line("after")}));
}

TEST(LoggingFacility, FileHandlerAppendsAndFailsClearlyWhenTheFileCannotBeOpened) {
    const test_support::TempDir dir;
    const QString path = dir.file(QStringLiteral("app.log"));
    test_support::writeFile(path, "old line\n");
    {
        FileHandler handler(path);
        LogRecord record;
        record.message = QStringLiteral("new line");
        handler.handle(record);
        // Written and flushed at once, while the handler is still open.
        EXPECT_EQ(test_support::readFile(path), QByteArray("old line\nnew line") + LINE_END);
    }
    try {
        FileHandler handler(dir.file(QStringLiteral("missing/folder/app.log")));
        FAIL() << "opened a file in a missing folder";
    } catch (const trv::OSError &error) {
        EXPECT_TRUE(error.message().contains(QStringLiteral("missing/folder/app.log"))) << error.what();
    }
}

TEST(LoggingFacility, AWriteErrorDropsTheRecordWithAReport) {
    if (!QFileInfo::exists(QStringLiteral("/dev/full"))) {
        GTEST_SKIP() << "no /dev/full here";
    }
    const RootWithoutHandlers root;
    Logger &logger = getLogger(QStringLiteral("fulldisk"));
    // On Linux /dev/full opens normally but writes to it fail with a no-space error, so the
    // handler can be built and the failure comes with the record.
    auto full = std::make_shared<FileHandler>(QStringLiteral("/dev/full"));
    auto memory = std::make_shared<MemoryHandler>();
    logger.setHandlers({full, memory});
    testing::internal::CaptureStderr();
    logger.log(Level::Warning, QStringLiteral("first"));
    logger.log(Level::Warning, QStringLiteral("second"));
    const std::string report = testing::internal::GetCapturedStderr();
    EXPECT_NE(report.find("/dev/full"), std::string::npos) << report;
    // The other handler and the next record are unaffected.
    EXPECT_EQ(memory->lines, (QList<QByteArray>{line("first"), line("second")}));
    logger.setHandlers({});
}

TEST(LoggingFacility, TwoThreadsLoggingTogetherNeverInterleaveLines) {
    const RootWithoutHandlers root;
    const test_support::TempDir dir;
    const QString path = dir.file(QStringLiteral("threads.log"));
    Logger &logger = getLogger(QStringLiteral("threads"));
    logger.setLevel(Level::Info);
    logger.setHandlers({std::make_shared<FileHandler>(path)});
    // Each line is one letter repeated 300 times, so a line mixed from both threads equals neither
    // text and is missing from the counts a and b.
    const QString longA = QString(300, QLatin1Char('a'));
    const QString longB = QString(300, QLatin1Char('b'));
    constexpr int perThread = 2000;
    auto writer = [&logger](const QString &text) {
        for (int i = 0; i < perThread; ++i) {
            logger.log(Level::Info, text);
        }
    };
    std::thread first(writer, longA);
    std::thread second(writer, longB);
    first.join();
    second.join();
    // Both writers have ended, so dropping the handler here releases the file before it is read
    // and before the temporary folder goes away.
    logger.setHandlers({});

    const QList<QByteArray> lines = test_support::readFile(path).split('\n');
    ASSERT_EQ(lines.size(), 2 * perThread + 1);  // last element: after the final line end
    int a = 0;
    int b = 0;
    for (qsizetype i = 0; i + 1 < lines.size(); ++i) {
        const QByteArray text = lines[i].endsWith('\r') ? lines[i].chopped(1) : lines[i];
        a += text == longA.toUtf8();
        b += text == longB.toUtf8();
    }
    EXPECT_EQ(a, perThread);
    EXPECT_EQ(b, perThread);
}

// An empty message drops the ": " as well, and an empty trace drops the heading. With a trace,
// each of its lines is indented by two spaces below the heading.
TEST(LoggingFacility, ExceptionTextEndsWithTypeAndMessageAfterTheTrace) {
    const Formatter formatter;
    EXPECT_EQ(formatter.formatException({QStringLiteral("OSError"), QStringLiteral("disk full"), QString()}),
              u"OSError: disk full");
    EXPECT_EQ(formatter.formatException({QStringLiteral("ValueError"), QString(), QString()}), u"ValueError");
    EXPECT_EQ(formatter.formatException({QStringLiteral("OSError"), QStringLiteral("x"),
                                         QStringLiteral("main in app\nrun in app")}),
              u"Traceback (most recent call last):\n  main in app\n  run in app\nOSError: x");
}
