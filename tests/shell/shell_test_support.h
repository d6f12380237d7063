#pragma once

// Helpers shared by the shell's tests: process-wide logging state put
// back after a test that changes it.

#include <memory>
#include <vector>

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

}  // namespace shell_test_support
