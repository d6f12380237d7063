#pragma once

// Small pieces that the benchmark programs share: the data folder and a reporter
// that keeps the results for the ratios printed at the end.

#include <benchmark/benchmark.h>

#include <QDir>
#include <QString>
#include <QTemporaryDir>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace bench_support {

// TRV_BENCH_DIR when set (the data stays there for later runs), else a temporary
// folder removed with this object.
class DataDir {
public:
    DataDir() : path_(qEnvironmentVariable("TRV_BENCH_DIR")) {
        if (path_.isEmpty()) {
            own_.emplace();
            path_ = own_->path();
        }
        QDir().mkpath(path_);
    }
    const QString &path() const { return path_; }
    QString file(const QString &name) const { return path_ + QLatin1Char('/') + name; }

private:
    std::optional<QTemporaryDir> own_;
    QString path_;
};

// Keeps every run's mean real time (seconds) and its counters by benchmark name.
class RecordingReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run> &runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run &run : runs) {
            const std::string &name = run.run_name.function_name;
            seconds_[name] = run.GetAdjustedRealTime() / 1e3;  // runs report in ms
            for (const auto &[counterName, counter] : run.counters) {
                counters_[name + "/" + counterName] = counter.value;
            }
        }
    }
    // 0 when the benchmark did not run.
    double seconds(const std::string &name) const { return valueOr0(seconds_, name); }
    double counter(const std::string &name, const std::string &counterName) const {
        return valueOr0(counters_, name + "/" + counterName);
    }

private:
    static double valueOr0(const std::map<std::string, double> &map, const std::string &key) {
        const auto it = map.find(key);
        return it == map.end() ? 0.0 : it->second;
    }
    std::map<std::string, double> seconds_;
    std::map<std::string, double> counters_;
};

}  // namespace bench_support
