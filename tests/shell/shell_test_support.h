#pragma once

// Helpers shared by the shell's tests: process-wide logging and environment state put
// back after a test that changes it.

#include <QByteArray>
#include <QList>
#include <utility>

#include "logging_facility.h"

namespace shell_test_support {

// Sets the root logger's handlers aside for the test's duration, so that whatever an
// earlier test gave the root does not change where records go.
class RootWithoutHandlers {
public:
    RootWithoutHandlers() : saved_(logging_facility::rootLogger().handlers()) {
        logging_facility::rootLogger().setHandlers({});
    }
    ~RootWithoutHandlers() { logging_facility::rootLogger().setHandlers(saved_); }
    RootWithoutHandlers(const RootWithoutHandlers &) = delete;
    RootWithoutHandlers &operator=(const RootWithoutHandlers &) = delete;

private:
    std::vector<std::shared_ptr<logging_facility::Handler>> saved_;
};

// Puts the named environment variables back as they were (set or unset).
class EnvironmentRestorer {
public:
    explicit EnvironmentRestorer(QList<const char *> names) : names_(std::move(names)) {
        for (const char *name : names_) {
            saved_.append({qEnvironmentVariableIsSet(name), qgetenv(name)});
        }
    }
    ~EnvironmentRestorer() {
        for (qsizetype i = 0; i < names_.size(); ++i) {
            saved_[i].first ? (void)qputenv(names_[i], saved_[i].second) : (void)qunsetenv(names_[i]);
        }
    }
    EnvironmentRestorer(const EnvironmentRestorer &) = delete;
    EnvironmentRestorer &operator=(const EnvironmentRestorer &) = delete;

private:
    QList<const char *> names_;
    QList<std::pair<bool, QByteArray>> saved_;
};

}  // namespace shell_test_support
