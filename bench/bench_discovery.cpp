// Discovery benchmark:
//  - the loose-file scan of a tree of 100,000 media files in 1,000 folders against
//    `find DIR -type f -print0 | xargs -0 stat` on the same tree, in the same run;
//  - the skip of a known 2 GiB Takeout archive: the bytes this process reads while the
//    archive is tested, signed and found in the index.
// The data is made at start in TRV_BENCH_DIR (default: a temporary folder, removed at
// the end) and kept there for later runs; about 2.1 GiB of free space are needed.

#include <benchmark/benchmark.h>

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <cstdio>
#include <string>

#include "backup_index.h"
#include "backup_scan.h"
#include "bench_support.h"

namespace {

constexpr int kTopFolders = 10;
constexpr int kFoldersPerTop = 100;
constexpr int kFilesPerFolder = 100;
constexpr qint64 kBigEntrySize = qint64(2) << 30;

bool runTool(const QString &program, const QStringList &args, const QString &workdir = {}) {
    QProcess p;
    p.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    p.setWorkingDirectory(workdir);
    p.start(program, args);
    if (!p.waitForFinished(-1) || p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0) {
        std::fprintf(stderr, "%s failed\n", qPrintable(program));
        return false;
    }
    return true;
}

// root/aNN/bNNN/IMG_NNNNNN.jpg: 1,000 leaf folders of 100 empty photos each.
bool makeTree(const QString &root) {
    const QString done = root + QStringLiteral("/.complete");
    if (QFile::exists(done)) {
        return true;
    }
    int n = 0;
    for (int a = 0; a < kTopFolders; ++a) {
        for (int b = 0; b < kFoldersPerTop; ++b) {
            const QString folder = QStringLiteral("%1/a%2/b%3")
                                       .arg(root)
                                       .arg(a, 2, 10, QLatin1Char('0'))
                                       .arg(b, 3, 10, QLatin1Char('0'));
            if (!QDir().mkpath(folder)) {
                return false;
            }
            for (int f = 0; f < kFilesPerFolder; ++f, ++n) {
                QFile file(QStringLiteral("%1/IMG_%2.jpg").arg(folder).arg(n, 6, 10, QLatin1Char('0')));
                if (!file.open(QIODevice::WriteOnly)) {
                    return false;
                }
            }
        }
    }
    QFile marker(done);
    return marker.open(QIODevice::WriteOnly);
}

// A Takeout archive holding one stored 2 GiB video, made by Info-ZIP's zip from a
// sparse file so that only the archive itself takes space.
bool makeBigTakeout(const QString &dir, const QString &archive) {
    if (QFile::exists(archive)) {
        return true;
    }
    const QString stage = dir + QStringLiteral("/stage");
    const QString video = stage + QStringLiteral("/Takeout/Google Fotos/Album/VID_20230101_000000.mp4");
    QDir().mkpath(stage + QStringLiteral("/Takeout/Google Fotos/Album"));
    QFile sparse(video);
    if (!sparse.open(QIODevice::WriteOnly) || !sparse.resize(kBigEntrySize)) {
        return false;
    }
    sparse.close();
    const bool ok = runTool(QStringLiteral("zip"),
                            {QStringLiteral("-q"), QStringLiteral("-0"), QStringLiteral("-r"), archive,
                             QStringLiteral("Takeout")},
                            stage);
    QDir(stage).removeRecursively();
    return ok;
}

// Bytes this process has passed through read calls so far (Linux).
qint64 bytesReadSoFar() {
    QFile io(QStringLiteral("/proc/self/io"));
    if (!io.open(QIODevice::ReadOnly)) {
        return -1;
    }
    for (const QByteArray &line : io.readAll().split('\n')) {
        if (line.startsWith("rchar:")) {
            return line.mid(6).trimmed().toLongLong();
        }
    }
    return -1;
}

}  // namespace

int main(int argc, char **argv) {
    benchmark::Initialize(&argc, argv);
    const bench_support::DataDir data;
    const QString &dir = data.path();
    const QString tree = dir + QStringLiteral("/tree_100k");
    const QString archive = dir + QStringLiteral("/takeout-20230101T000000Z-001.zip");

    std::fprintf(stderr, "making the data in %s ...\n", qPrintable(dir));
    if (!makeTree(tree) || !makeBigTakeout(dir, archive)) {
        std::fprintf(stderr, "cannot make the benchmark data in %s\n", qPrintable(dir));
        return 1;
    }
    const size_t expected = size_t(kTopFolders) * kFoldersPerTop * kFilesPerFolder;
    if (backup_scan::scan_outras_fotos(tree).size() != expected) {  // also warms the cache
        std::fprintf(stderr, "the scan did not find the %zu files\n", expected);
        return 1;
    }

    benchmark::RegisterBenchmark("scan_outras_fotos_100k",
                                 [&](benchmark::State &state) {
                                     for (auto _ : state) {
                                         benchmark::DoNotOptimize(backup_scan::scan_outras_fotos(tree));
                                     }
                                 })
        ->Unit(benchmark::kMillisecond)
        ->Iterations(5)
        ->UseRealTime();

    const QString findStat =
        QStringLiteral("find '%1' -type f -print0 | xargs -0 stat --printf '%s %Y\\n' >/dev/null").arg(tree);
    benchmark::RegisterBenchmark(
        "find_xargs_stat_100k",
        [&](benchmark::State &state) {
            for (auto _ : state) {
                if (!runTool(QStringLiteral("sh"), {QStringLiteral("-c"), findStat})) {
                    state.SkipWithError("find | stat failed");
                    break;
                }
            }
        })
        ->Unit(benchmark::kMillisecond)
        ->Iterations(5)
        ->UseRealTime();

    bench_support::RecordingReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);

    const double ours = reporter.seconds("scan_outras_fotos_100k");
    const double floor = reporter.seconds("find_xargs_stat_100k");
    if (ours > 0 && floor > 0) {
        std::printf("\nscan_outras_fotos / find|stat time ratio: %.3f (aim: 2 or less)\n", ours / floor);
    }

    // The known-archive skip: the index already holds the archive's signature.
    backup_index::TrvIndex index(dir + QStringLiteral("/dest/.trv-index"));
    index.add_zip(backup_scan::_zip_signature_fast(archive), archive, 1);
    const qint64 archiveSize = QFile(archive).size();

    // Reading /proc/self/io counts too: measure that once and take it off.
    const qint64 probe = bytesReadSoFar();
    const qint64 probeCost = bytesReadSoFar() - probe;

    const qint64 beforeSignature = bytesReadSoFar();
    const QString sig = backup_scan::_zip_signature_fast(archive);
    const qint64 signatureBytes = bytesReadSoFar() - beforeSignature - probeCost;

    int skipped = 0;
    const qint64 beforeSkip = bytesReadSoFar();
    const auto result = backup_scan::indexar_takeout_items({archive}, &index, [&](int, const QString &text) {
        skipped += text.startsWith(QStringLiteral("Pulando ZIP já conhecido")) ? 1 : 0;
    });
    const qint64 skipBytes = bytesReadSoFar() - beforeSkip - probeCost;

    std::printf("\nknown Takeout archive of %lld bytes (signature %s):\n",
                static_cast<long long>(archiveSize), qPrintable(sig));
    std::printf("  signature alone read %lld bytes (limit: two chunks, %lld bytes)\n",
                static_cast<long long>(signatureBytes), static_cast<long long>(2 * backup_io::CHUNK_SIZE));
    std::printf(
        "  whole skip (Takeout test, signature, index look-up) read %lld bytes; skipped: %s, items: %zu\n",
        static_cast<long long>(skipBytes), skipped == 1 ? "yes" : "NO", result.items.size());
    index.close();
    benchmark::Shutdown();
    return skipped == 1 && signatureBytes <= 2 * backup_io::CHUNK_SIZE ? 0 : 1;
}
