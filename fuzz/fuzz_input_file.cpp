/*
 * Turns fuzz input held in memory into files on disk, inside one scratch folder that is made on
 * first use and shared by the whole process. Writing a name again replaces its earlier content.
 * Problems here end in an abort, never in a returned error.
 */
#include "fuzz_input_file.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <cstdio>
#include <cstdlib>

namespace fuzz_targets {

namespace {

const QTemporaryDir &scratchDir() {
    static const QTemporaryDir dir(QDir::tempPath() + QStringLiteral("/trevalo-fuzz-XXXXXX"));
    if (!dir.isValid()) {
        fail("cannot create the scratch folder");
    }
    return dir;
}

}  // namespace

QString scratchPath(const QString &name) {
    return scratchDir().filePath(name);
}

QString writeScratch(const QString &name, const std::uint8_t *data, std::size_t size) {
    const QString path = scratchPath(name);
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
        fail("cannot write the scratch file", qPrintable(path));
    }
    // Empty input may come with a null pointer, so the write is skipped and the file stays empty.
    if (size > 0 && file.write(reinterpret_cast<const char *>(data), qint64(size)) != qint64(size)) {
        fail("short write of the scratch file", qPrintable(path));
    }
    return path;
}

void fail(const char *what, const char *detail) {
    std::fprintf(stderr, "fuzz contract broken: %s %s\n", what, detail);
    std::fflush(stderr);
    std::abort();
}

}  // namespace fuzz_targets
