#pragma once

// Shared set-up of the window tests: one QApplication per test process, and a data
// folder and settings document in a temporary folder, so that no test touches the
// user's own settings. Include from exactly one place per test executable.

#include <gtest/gtest.h>

#include <QApplication>
#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <memory>
#include <mutex>
#include <ostream>
#include <vector>

#include "logging_facility.h"

// Failure messages show texts as text, not as arrays of UTF-16 units.
inline void PrintTo(const QString &text, std::ostream *out) {
    *out << '"' << text.toStdString() << '"';
}

namespace window_test {

// The settings document of this test process; fixed when the settings module first
// loads, which the environment below makes happen inside a temporary folder.
inline QTemporaryDir &dataRoot() {
    static QTemporaryDir dir;
    return dir;
}

inline QString settingsPath() {
    return dataRoot().filePath(QStringLiteral("state/settings.json"));
}

class WindowEnvironment : public testing::Environment {
public:
    void SetUp() override {
        ASSERT_TRUE(dataRoot().isValid());
        QDir(dataRoot().path()).mkpath(QStringLiteral("state"));
        qputenv("LOCALAPPDATA", QFile::encodeName(dataRoot().filePath(QStringLiteral("localappdata"))));
        qputenv("TRV_STATE_PATH", QFile::encodeName(settingsPath()));
        static int argc = 1;
        static char name[] = "window_test";
        static char *argv[] = {name, nullptr};
        app_ = std::make_unique<QApplication>(argc, argv);
    }
    void TearDown() override { app_.reset(); }

private:
    std::unique_ptr<QApplication> app_;
};

// Removes the settings document (a file or a folder put in its way).
inline void resetSettings() {
    QFile::remove(settingsPath());
    QDir(settingsPath()).removeRecursively();
}

// One captured record: level, logger, message and, for event records, code and extra.
struct CapturedRecord {
    logging_facility::Level level;
    QString logger;
    QString message;
    QString eventCode;  // empty when the record has none
    QString extra;      // the extra record as one-line JSON, empty when none
};

// Collects every record that reaches a logger while it is alive; lowers the logger's
// level to debug meanwhile and restores it afterwards.
class RecordCapture {
public:
    explicit RecordCapture(logging_facility::Logger &logger) : logger_(logger), level_(logger.level()) {
        handler_ = std::make_shared<Handler>(this);
        logger_.addHandler(handler_);
        logger_.setLevel(logging_facility::Level::Debug);
    }
    ~RecordCapture() {
        auto handlers = logger_.handlers();
        std::erase(handlers, handler_);
        logger_.setHandlers(handlers);
        // The facility cannot unset a level; warning is what "trv.ui" inherits.
        logger_.setLevel(level_.value_or(logging_facility::Level::Warning));
    }
    RecordCapture(const RecordCapture &) = delete;
    RecordCapture &operator=(const RecordCapture &) = delete;

    std::vector<CapturedRecord> records() const {
        std::lock_guard lock(mutex_);
        return records_;
    }
    std::vector<CapturedRecord> withCode(const QString &code) const {
        std::vector<CapturedRecord> found;
        for (const auto &record : records()) {
            if (record.eventCode == code) {
                found.push_back(record);
            }
        }
        return found;
    }

private:
    class Handler : public logging_facility::Handler {
    public:
        explicit Handler(RecordCapture *owner) : logging_facility::Handler(logging_facility::Level::Debug) {
            setFormatter(std::make_unique<Recorder>(owner));
        }

    protected:
        void write(const QByteArray &) override {}
    };
    // Formatting is where a handler sees the whole record; keep it there.
    class Recorder : public logging_facility::Formatter {
    public:
        explicit Recorder(RecordCapture *owner) : owner_(owner) {}
        QString format(const logging_facility::LogRecord &record) const override {
            std::lock_guard lock(owner_->mutex_);
            owner_->records_.push_back(
                {record.level, record.loggerName, record.message, record.eventCode.value_or(QString()),
                 record.extraData ? QString::fromStdString(record.extraData->dump()) : QString()});
            return {};
        }

    private:
        RecordCapture *owner_;
    };

    logging_facility::Logger &logger_;
    std::optional<logging_facility::Level> level_;
    std::shared_ptr<Handler> handler_;
    mutable std::mutex mutex_;
    std::vector<CapturedRecord> records_;
};

}  // namespace window_test
