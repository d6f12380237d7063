#pragma once

// Captures the JSON records that reach one logger, for tests that check what the
// program logged. The logger's own level is set so that info records get through;
// both are put back when the capture ends.

#include <QByteArray>
#include <QList>
#include <QString>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <vector>

#include "logger_config.h"
#include "logging_facility.h"

namespace test_support {

class LogCapture {
public:
    explicit LogCapture(const QString &loggerName)
        : logger_(logging_facility::getLogger(loggerName)),
          savedHandlers_(logger_.handlers()),
          savedLevel_(logger_.level()),
          sink_(std::make_shared<Sink>()) {
        sink_->setFormatter(
            std::make_unique<logger_config::TrevaloFormatter>(QStringLiteral("test-session")));
        logger_.setHandlers({sink_});
        logger_.setLevel(logging_facility::Level::Debug);
    }
    ~LogCapture() {
        logger_.setHandlers(savedHandlers_);
        // A logger without a level of its own gets its parent's, which it had in effect.
        logger_.setLevel(savedLevel_.value_or(logger_.parent() != nullptr
                                                  ? logger_.parent()->effectiveLevel()
                                                  : logging_facility::Level::Warning));
    }
    LogCapture(const LogCapture &) = delete;
    LogCapture &operator=(const LogCapture &) = delete;

    // The records written so far, parsed, in order.
    std::vector<nlohmann::ordered_json> records() const {
        std::vector<nlohmann::ordered_json> out;
        for (const QByteArray &line : sink_->lines()) {
            out.push_back(nlohmann::ordered_json::parse(line.trimmed().toStdString()));
        }
        return out;
    }

    // The records whose "event_code" is `code`.
    std::vector<nlohmann::ordered_json> withCode(const std::string &code) const {
        std::vector<nlohmann::ordered_json> out;
        for (auto &record : records()) {
            if (record.value("event_code", std::string()) == code) {
                out.push_back(record);
            }
        }
        return out;
    }

private:
    class Sink : public logging_facility::Handler {
    public:
        QList<QByteArray> lines() const {
            const std::lock_guard lock(linesMutex_);
            return lines_;
        }

    protected:
        void write(const QByteArray &bytes) override {
            const std::lock_guard lock(linesMutex_);
            lines_.append(bytes);
        }

    private:
        mutable std::mutex linesMutex_;
        QList<QByteArray> lines_;
    };

    logging_facility::Logger &logger_;
    std::vector<std::shared_ptr<logging_facility::Handler>> savedHandlers_;
    std::optional<logging_facility::Level> savedLevel_;
    std::shared_ptr<Sink> sink_;
};

// The member names of a JSON object, in order.
inline std::vector<std::string> keysOf(const nlohmann::ordered_json &object) {
    std::vector<std::string> keys;
    for (auto it = object.begin(); it != object.end(); ++it) {
        keys.push_back(it.key());
    }
    return keys;
}

}  // namespace test_support
