/*
 * Writes a route table as JSON into a temporary folder, runs a Python server on it and learns the
 * port from the first line the server prints. Tests build URLs from that port and read back the
 * request log, which lies in the same folder. The constructor does the whole start-up; if it
 * fails, the test is marked failed but goes on, with the port still 0.
 */
#pragma once

// Starts tests/support/http_test_server.py on 127.0.0.1 for one test and stops
// it again; see that script for the shape of the routes.

#include <gtest/gtest.h>

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "host_process.h"
#include "test_support.h"

namespace test_support {

class HttpTestServer {
public:
    using Routes = std::map<std::string, nlohmann::json>;

    explicit HttpTestServer(const Routes &routes, bool tls = false) {
        EXPECT_TRUE(dir_.isValid());
        writeFile(dir_.filePath(QStringLiteral("routes.json")),
                  QByteArray::fromStdString(nlohmann::json(routes).dump()));
        QStringList args{script(), QStringLiteral("--routes"), dir_.filePath(QStringLiteral("routes.json")),
                         QStringLiteral("--log"), logPath()};
        if (tls) {
            args << QStringLiteral("--tls-dir") << dir_.filePath(QStringLiteral("tls"));
        }
        process_ = std::make_unique<HostProcess>(QStringLiteral("python3"), args);
        if (!process_->started()) {
            ADD_FAILURE() << "python3 did not start";
            return;
        }
        // The result can be ignored: after a timeout or an early exit the check for "PORT " below
        // fails and reports the output.
        process_->waitForLine(20000);
        const QByteArray output = process_->output();
        // Without a newline indexOf gives -1, so the line is empty and is refused. "PORT 8080\n"
        // is taken whole, and mid(5) leaves "8080\n", trimmed to 8080. Standard error is merged
        // in, so a warning printed first also fails the check.
        const QByteArray line = output.left(output.indexOf('\n') + 1);
        if (!line.startsWith("PORT ")) {
            ADD_FAILURE() << "the test server did not report its port: " << output.toStdString();
            return;
        }
        port_ = line.mid(5).trimmed().toInt();
        scheme_ = tls ? QStringLiteral("https") : QStringLiteral("http");
    }

    HttpTestServer(const HttpTestServer &) = delete;
    HttpTestServer &operator=(const HttpTestServer &) = delete;

    int port() const { return port_; }
    QString url(const QString &pathAndQuery) const {
        return scheme_ + QStringLiteral("://127.0.0.1:") + QString::number(port_) + pathAndQuery;
    }
    QString caBundle() const { return dir_.filePath(QStringLiteral("tls/ca.pem")); }
    QString otherCaBundle() const { return dir_.filePath(QStringLiteral("tls/other_ca.pem")); }

    // The requests the server received so far, oldest first.
    std::vector<nlohmann::json> requests() const {
        std::vector<nlohmann::json> out;
        QFile f(logPath());
        // A log that cannot be opened, such as one not yet created, counts as no requests.
        if (!f.open(QIODevice::ReadOnly)) {
            return out;
        }
        while (!f.atEnd()) {
            const QByteArray line = f.readLine().trimmed();
            if (!line.isEmpty()) {
                out.push_back(nlohmann::json::parse(line.toStdString()));
            }
        }
        return out;
    }

private:
    static QString script() {
        return QDir::cleanPath(QStringLiteral(TREVALO_FIXTURES_DIR "/../support/http_test_server.py"));
    }
    QString logPath() const { return dir_.filePath(QStringLiteral("requests.jsonl")); }

    // Declared before process_ and so destroyed after it: the server is stopped before its folder
    // is removed.
    QTemporaryDir dir_;
    std::unique_ptr<HostProcess> process_;  // stopped when the server goes
    int port_ = 0;
    QString scheme_ = QStringLiteral("http");
};

}  // namespace test_support
