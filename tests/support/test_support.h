#pragma once

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QString>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#ifdef _WIN32
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#endif

namespace test_support {

// A literal written in UTF-8 source, as a QString.
inline QString S(const char *utf8) {
    return QString::fromUtf8(utf8);
}

// Whether this Windows program runs under Wine, whose file system is a Linux one
// underneath: where Wine and Windows differ, a test says so and skips.
inline bool underWine() {
#ifdef _WIN32
    const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
#else
    return false;
#endif
}

// Path of a committed fixture file.
inline QString fixturePath(const QString &relative) {
    return QStringLiteral(TREVALO_FIXTURES_DIR "/") + relative;
}

// A temporary folder that is removed with everything in it when the test ends.
class TempDir {
public:
    TempDir() { EXPECT_TRUE(dir_.isValid()); }
    QString path() const { return dir_.path(); }
    QString file(const QString &relative) const { return dir_.filePath(relative); }

private:
    QTemporaryDir dir_;
};

// A "/"-separated relative path with the host's separators, as the index keeps places.
inline QString hostSeparators(const QString &relative) {
#ifdef _WIN32
    QString host = relative;
    return host.replace(QLatin1Char('/'), QLatin1Char('\\'));
#else
    return relative;
#endif
}

// `root` and a "/"-separated path below it, joined as the program's folder walks join
// what they find: by the host's separator ("\\" on Windows), without doubling one that
// `root` already ends with.
inline QString hostJoin(const QString &root, const QString &relative) {
#ifdef _WIN32
    const bool endsWithSep = root.endsWith(QLatin1Char('/')) || root.endsWith(QLatin1Char('\\'));
    return endsWithSep ? root + hostSeparators(relative) : root + QLatin1Char('\\') + hostSeparators(relative);
#else
    return root.endsWith(QLatin1Char('/')) ? root + relative : root + QLatin1Char('/') + relative;
#endif
}

inline void writeFile(const QString &path, const QByteArray &content) {
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly)) << path.toStdString();
    ASSERT_EQ(f.write(content), content.size());
}

inline QByteArray readFile(const QString &path) {
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly)) {
        return {};
    }
    return f.readAll();
}

}  // namespace test_support
