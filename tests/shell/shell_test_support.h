#pragma once

// Helpers shared by the shell's tests: process-wide logging and environment state put
// back after a test that changes it.

#include <QList>
#include <memory>
#include <vector>

#include "env_guard.h"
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
    explicit EnvironmentRestorer(const QList<const char *> &names) {
        for (const char *name : names) {
            guard_.keep(name);
        }
    }

private:
    test_support::EnvGuard guard_;
};

}  // namespace shell_test_support
