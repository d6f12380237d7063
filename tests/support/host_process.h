#pragma once

// A program of the build machine (zip, 7z, convert, sqlite3, python3) run for a test,
// its standard output and error merged. On Linux it is a child process. A Windows test
// runs under Wine, which starts Linux programs but hands back neither their output nor
// their exit code: there the program is started through host_process.sh beside this
// file, which writes both into a folder that this class watches.

#include <QByteArray>
#include <QDeadlineTimer>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QThread>
#include <utility>

#ifdef _WIN32
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#endif

namespace test_support {

class HostProcess {
public:
    struct Options {
        QString workdir;
        QByteArray input;      // the program's standard input
        QStringList env;       // NAME=VALUE set for the program
    };

    HostProcess(const QString &program, const QStringList &args, const Options &options) {
#ifdef _WIN32
        if (!dir_.isValid()) {
            return;
        }
        QByteArray argv = program.toUtf8() + '\0';
        for (const QString &arg : args) {
            argv += arg.toUtf8() + '\0';
        }
        const bool written = write(QStringLiteral("argv"), argv) && write(QStringLiteral("input"), options.input) &&
                             write(QStringLiteral("cwd"), options.workdir.toUtf8()) &&
                             write(QStringLiteral("env"), options.env.join(QLatin1Char('\n')).toUtf8() + '\n');
        // The script's own path is a Linux path: the fixtures' folder without its drive,
        // which is the drive of the Linux root too.
        const QString fixtures = QDir::cleanPath(QStringLiteral(TREVALO_FIXTURES_DIR "/../support/host_process.sh"));
        const QString drive = fixtures.left(2);
        started_ = written && QProcess::startDetached(drive + QStringLiteral("/bin/bash"), {fixtures.mid(2), dir_.path()});
#else
        process_.setProcessChannelMode(QProcess::MergedChannels);
        if (!options.workdir.isEmpty()) {
            process_.setWorkingDirectory(options.workdir);
        }
        if (!options.env.isEmpty()) {
            QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
            for (const QString &assignment : options.env) {
                const qsizetype eq = assignment.indexOf(QLatin1Char('='));
                env.insert(assignment.left(eq), assignment.mid(eq + 1));
            }
            process_.setProcessEnvironment(env);
        }
        process_.start(program, args);
        started_ = process_.waitForStarted(10000);
        if (started_) {
            process_.write(options.input);
            process_.closeWriteChannel();
        }
#endif
    }
    HostProcess(const QString &program, const QStringList &args) : HostProcess(program, args, Options{}) {}

    ~HostProcess() {
        if (started_ && !finished_) {
            kill();
        }
    }
    HostProcess(const HostProcess &) = delete;
    HostProcess &operator=(const HostProcess &) = delete;

    bool started() const { return started_; }

    // Waits until the output holds a whole line, or the program has ended.
    bool waitForLine(int msecs) {
        return waitUntil(msecs, [this] { return output().contains('\n'); });
    }

    bool waitForFinished(int msecs) {
#ifdef _WIN32
        finished_ = started_ && waitUntil(msecs, [] { return false; });
#else
        finished_ = started_ && process_.waitForFinished(msecs);
#endif
        return finished_;
    }

    // Everything the program has written so far.
    QByteArray output() {
#ifdef _WIN32
        return read(QStringLiteral("output"));
#else
        output_ += process_.readAll();
        return output_;
#endif
    }

    int exitCode() const {
#ifdef _WIN32
        return finished_ ? read(QStringLiteral("exit")).trimmed().toInt() : -1;
#else
        return process_.exitStatus() == QProcess::NormalExit ? process_.exitCode() : -1;
#endif
    }

    void kill() {
#ifdef _WIN32
        write(QStringLiteral("kill"), {});
#else
        process_.kill();
#endif
        waitForFinished(10000);
    }

private:
    // Polls `done` until it holds or the program ends (true if either happened in time).
    template <typename Done>
    bool waitUntil(int msecs, Done done) {
        QDeadlineTimer deadline(msecs);
        while (true) {
#ifdef _WIN32
            if (QFile::exists(dir_.filePath(QStringLiteral("exit")))) {
                finished_ = true;
                return true;
            }
#else
            if (process_.state() == QProcess::NotRunning) {
                return true;
            }
            process_.waitForReadyRead(20);
#endif
            if (done()) {
                return true;
            }
            if (deadline.hasExpired()) {
                return false;
            }
#ifdef _WIN32
            QThread::msleep(20);
#endif
        }
    }

#ifdef _WIN32
    bool write(const QString &name, const QByteArray &content) {
        QFile f(dir_.filePath(name));
        return f.open(QIODevice::WriteOnly) && f.write(content) == content.size();
    }
    QByteArray read(const QString &name) const {
        QFile f(dir_.filePath(name));
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    }

    QTemporaryDir dir_;
#else
    QProcess process_;
    QByteArray output_;
#endif
    bool started_ = false;
    bool finished_ = false;
};

}  // namespace test_support
