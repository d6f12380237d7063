#pragma once

// Runs tests/tools/organiser_driver (built beside the test executables) and reads
// its JSON lines.

#include <gtest/gtest.h>

#include "test_support.h"

#include <QElapsedTimer>
#include <QFileInfo>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#ifdef _WIN32
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#endif

namespace driver_runner {

inline QString driverPath() {
#ifdef _WIN32
    wchar_t self[4096];
    const DWORD length = GetModuleFileNameW(nullptr, self, 4096);
    const QString dir = QFileInfo(QString::fromWCharArray(self, qsizetype(length))).absolutePath();
    return dir + QStringLiteral("/organiser_driver.exe");
#else
    std::error_code ec;
    const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
    const QString dir = QFileInfo(QString::fromStdString(self.string())).absolutePath();
    return dir + QStringLiteral("/organiser_driver");
#endif
}

// Starts `program` and waits until it runs. Wine now and then fails to start a program
// right after killing one; a second start there says whether it cannot start at all.
inline bool startAndWait(QProcess &p, const QString &program, const QStringList &args) {
    p.start(program, args);
    bool started = p.waitForStarted();
    if (!started && test_support::underWine()) {
        p.start(program, args);
        started = p.waitForStarted();
    }
    EXPECT_TRUE(started) << program.toStdString() << ": " << p.errorString().toStdString();
    return started;
}

struct Report {
    int pct = 0;
    QString text;
    bool operator==(const Report &) const = default;
};

inline void PrintTo(const Report &r, std::ostream *os) {
    *os << r.pct << " \"" << r.text.toStdString() << "\"";
}

struct DriverRun {
    int exitCode = -1;
    std::vector<Report> reports;
    std::vector<qint64> result;  // empty when the run printed none
    qint64 notCopied = 0;
    QString error;
    qint64 elapsedMs = 0;  // from the start to the end of the process
};

inline DriverRun parseLine(DriverRun run, const QByteArray &line) {
    const auto j = nlohmann::ordered_json::parse(line.toStdString());
    if (j.contains("progress")) {
        run.reports.push_back(
            {j["progress"].get<int>(), QString::fromStdString(j["text"].get<std::string>())});
    } else if (j.contains("not_copied")) {
        run.notCopied = j["not_copied"].get<qint64>();
    } else if (j.contains("result")) {
        run.result = j["result"].get<std::vector<qint64>>();
    } else if (j.contains("error")) {
        run.error = QString::fromStdString(j["error"].get<std::string>());
    }
    return run;
}

// `launcher`, when given, is a command that runs the driver (its program and its
// arguments before the driver's path), for a run under another user or other limits.
inline DriverRun runDriver(const QString &source, const QString &destination, int timeoutMs = 300000,
                           const QStringList &launcher = {}) {
    DriverRun run;
    const QString program = driverPath();
    if (!QFileInfo::exists(program)) {
        ADD_FAILURE() << "build the organiser_driver target first: " << program.toStdString();
        return run;
    }
    QStringList command = launcher;
    command << program << source << destination;
    QProcess p;
    QElapsedTimer clock;
    clock.start();
    const QString first = command.takeFirst();
    if (!startAndWait(p, first, command)) {
        return run;
    }
    if (!p.waitForFinished(timeoutMs)) {
        ADD_FAILURE() << "organiser_driver did not finish within " << timeoutMs << " ms";
        p.kill();
        p.waitForFinished();
        return run;
    }
    run.elapsedMs = clock.elapsed();
    EXPECT_EQ(p.exitStatus(), QProcess::NormalExit);
    run.exitCode = p.exitCode();
    const QByteArray out = p.readAllStandardOutput();
    for (const QByteArray &line : out.split('\n')) {
        if (!line.isEmpty()) {
            run = parseLine(std::move(run), line);
        }
    }
    return run;
}

// Starts a run and kills it (SIGKILL) at the first report for which `stopAt` holds.
// Returns the reports read before the kill, and whether the kill happened before the
// run ended by itself.
template <typename StopAt>
std::pair<DriverRun, bool> runDriverAndKill(const QString &source, const QString &destination,
                                            StopAt stopAt) {
    DriverRun run;
    QProcess p;
    startAndWait(p, driverPath(), {source, destination});
    bool killed = false;
    while (!killed && (p.state() == QProcess::Running || p.bytesAvailable() > 0)) {
        if (!p.canReadLine() && !p.waitForReadyRead(300000) && !p.canReadLine()) {
            break;
        }
        while (p.canReadLine()) {
            const QByteArray line = p.readLine().trimmed();
            if (line.isEmpty()) {
                continue;
            }
            run = parseLine(std::move(run), line);
            if (!run.reports.empty() && stopAt(run.reports.back())) {
                p.kill();
                killed = true;
                break;
            }
        }
    }
    p.waitForFinished();
    return {run, killed && run.result.empty()};
}

}  // namespace driver_runner
