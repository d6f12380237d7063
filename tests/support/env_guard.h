#pragma once

// Sets or removes environment variables for one test and puts the old values
// back afterwards.

#include <QByteArray>
#include <QList>
#include <initializer_list>
#include <optional>
#include <utility>

namespace test_support {

class EnvGuard {
public:
    EnvGuard() = default;
    // Puts these variables back afterwards.
    explicit EnvGuard(std::initializer_list<const char *> kept) {
        for (const char *name : kept) {
            keep(name);
        }
    }
    ~EnvGuard() {
        for (auto it = saved_.crbegin(); it != saved_.crend(); ++it) {
            if (it->second) {
                qputenv(it->first.constData(), *it->second);
            } else {
                qunsetenv(it->first.constData());
            }
        }
    }
    EnvGuard(const EnvGuard &) = delete;
    EnvGuard &operator=(const EnvGuard &) = delete;

    void set(const char *name, const QByteArray &value) {
        keep(name);
        qputenv(name, value);
    }
    void unset(const char *name) {
        keep(name);
        qunsetenv(name);
    }

private:
    // Puts the variable back afterwards, for code under test that changes it.
    void keep(const char *name) {
        std::optional<QByteArray> old;
        if (qEnvironmentVariableIsSet(name)) {
            old = qgetenv(name);
        }
        saved_.append({QByteArray(name), old});
    }

    QList<std::pair<QByteArray, std::optional<QByteArray>>> saved_;
};

}  // namespace test_support
