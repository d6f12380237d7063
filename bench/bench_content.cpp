// Content-layer benchmark: SHA-1 of a 1 GiB file through _sha1_file against sha1sum on
// the same file, and the peak memory while hashing and extracting a 2 GiB entry of a
// ZIP64 archive. The data is made at start in TRV_BENCH_DIR (default: a temporary
// folder, removed at the end); about 4 GiB of free space are needed.

#include <benchmark/benchmark.h>

#include <QByteArray>
#include <QFile>
#include <QProcess>
#include <cstdio>

#include "backup_io.h"
#include "bench_support.h"

namespace {

// Casting before the shift keeps the arithmetic in 64 bits: 2 * GiB is 2147483648, one more than a
// 32-bit int can hold.
constexpr qint64 GiB = qint64(1) << 30;

// Writes `size` bytes made by `fill` (one 1 MiB block at a time, given its number).
template <typename Fill>
bool writeGenerated(const QString &path, qint64 size, Fill fill) {
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly)) {
        return false;
    }
    // One buffer serves the whole file, so memory use does not grow with `size`. It starts
    // uninitialised, so `fill` must overwrite every byte and keep the block's length. The last
    // block is written whole, which rounds a size that is not a multiple of the block up to the
    // next one.
    QByteArray block(backup_io::CHUNK_SIZE, Qt::Uninitialized);
    for (qint64 done = 0, n = 0; done < size; done += block.size(), ++n) {
        fill(block, n);
        if (file.write(block) != block.size()) {
            return false;
        }
    }
    return true;
}

void randomBlock(QByteArray &block, qint64 n) {
    // The seed depends on the block number alone, so every run makes the same file while the
    // blocks differ from each other. The state must not be zero, because shifts and XORs would
    // then give zeros for ever; the constant prevents that for small block numbers.
    quint64 x = 0x9E3779B97F4A7C15ull ^ quint64(n);
    auto *words = reinterpret_cast<quint64 *>(block.data());
    for (qsizetype i = 0; i < block.size() / 8; ++i) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        words[i] = x;
    }
}

// Text-like, compressible content such as a long log or a raw video would not give,
// but it keeps the archive's making quick.
void textBlock(QByteArray &block, qint64 n) {
    QByteArray text;
    // The loop stops at the first number that reaches the block size, so the text can run over by
    // part of one number. The 32 spare bytes take that overrun without a reallocation.
    text.reserve(block.size() + 32);
    for (qint64 i = 0; text.size() < block.size(); ++i) {
        // Block 0 begins with "0", a line feed, then "7919 " and "15838 "; a line feed follows
        // every thirteenth number. Block 1 starts from 1000003 instead, so blocks do not repeat.
        text += QByteArray::number(n * 1000003 + i * 7919) + (i % 13 == 0 ? '\n' : ' ');
    }
    // The overrun is cut off because writeGenerated counts its progress in block lengths.
    block = text.left(block.size());
}

// Peak resident memory of this process since the last reset (Linux), in MiB.
void resetPeakMemory() {
    QFile clear(QStringLiteral("/proc/self/clear_refs"));
    if (clear.open(QIODevice::WriteOnly)) {
        // The value 5 makes the kernel set the peak back to the present resident size, not to
        // zero, so a later reading still includes what the process already holds.
        clear.write("5");
    }
}
double peakMemoryMiB() {
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly)) {
        return -1;
    }
    for (const QByteArray &line : status.readAll().split('\n')) {
        if (line.startsWith("VmHWM:")) {
            // The kernel gives this value in kB: "VmHWM: 65536 kB" loses its six-character label,
            // then its unit, and becomes 65536 / 1024 = 64.0.
            return line.mid(6).trimmed().split(' ').first().toDouble() / 1024.0;
        }
    }
    return -1;
}

}  // namespace

int main(int argc, char **argv) {
    benchmark::Initialize(&argc, argv);
    // This must outlive the benchmark runs, since a temporary folder disappears together with it.
    const bench_support::DataDir data;
    const QString dir = data.path();
    const QString plain = data.file(QStringLiteral("plain_1GiB.bin"));
    const QString entrySource = data.file(QStringLiteral("entry_2GiB.txt"));
    const QString archive = data.file(QStringLiteral("zip64_2GiB.zip"));
    const QString extracted = data.file(QStringLiteral("extracted/entry_2GiB.txt"));

    std::fprintf(stderr, "making the data in %s ...\n", qPrintable(dir));
    if (!QFile::exists(plain) && !writeGenerated(plain, GiB, randomBlock)) {
        std::fprintf(stderr, "cannot write %s\n", qPrintable(plain));
        return 1;
    }
    if (!QFile::exists(archive)) {
        if (!writeGenerated(entrySource, 2 * GiB, textBlock)) {
            std::fprintf(stderr, "cannot write %s\n", qPrintable(entrySource));
            return 1;
        }
        QProcess zip;
        zip.setWorkingDirectory(dir);
        // A 2 GiB entry fits the classic format, so -fz is needed to force ZIP64 records. The
        // working folder lets the entry be stored under its bare name, the one looked up later as
        // `member`.
        zip.start(QStringLiteral("zip"), {QStringLiteral("-q"), QStringLiteral("-1"), QStringLiteral("-fz"),
                                          archive, QStringLiteral("entry_2GiB.txt")});
        // The -1 removes the default 30 second limit, which compressing 2 GiB may exceed.
        if (!zip.waitForFinished(-1) || zip.exitCode() != 0) {
            std::fprintf(stderr, "zip failed: %s\n", zip.readAllStandardError().constData());
            return 1;
        }
        QFile::remove(entrySource);
    }
    const QString member = QStringLiteral("entry_2GiB.txt");
    backup_io::_sha1_file(plain);  // page cache warm for both contenders

    benchmark::RegisterBenchmark("sha1_file_1GiB",
                                 [&](benchmark::State &state) {
                                     for (auto _ : state) {
                                         benchmark::DoNotOptimize(backup_io::_sha1_file(plain));
                                     }
                                 })
        ->Unit(benchmark::kMillisecond)
        ->Iterations(3)
        ->UseRealTime();

    // Wall-clock time is essential here, because the hashing happens in a child process whose CPU
    // time is not this one's. Process start-up is part of the measurement.
    benchmark::RegisterBenchmark("sha1sum_1GiB",
                                 [&](benchmark::State &state) {
                                     for (auto _ : state) {
                                         QProcess sha1sum;
                                         sha1sum.start(QStringLiteral("sha1sum"), {plain});
                                         if (!sha1sum.waitForFinished(-1) || sha1sum.exitCode() != 0) {
                                             state.SkipWithError("sha1sum failed");
                                             break;
                                         }
                                     }
                                 })
        ->Unit(benchmark::kMillisecond)
        ->Iterations(3)
        ->UseRealTime();

    benchmark::RegisterBenchmark(
        "sha1_zip64_entry_2GiB",
        [&](benchmark::State &state) {
            for (auto _ : state) {
                // Resetting inside the loop keeps the peaks of earlier benchmarks out of this one.
                resetPeakMemory();
                benchmark::DoNotOptimize(backup_io::_sha1_zip_member(archive, member));
                state.counters["peak_rss_MiB"] = peakMemoryMiB();
            }
        })
        ->Unit(benchmark::kMillisecond)
        ->Iterations(1)
        ->UseRealTime();

    benchmark::RegisterBenchmark(
        "extract_zip64_entry_2GiB",
        [&](benchmark::State &state) {
            for (auto _ : state) {
                QFile::remove(extracted);
                resetPeakMemory();
                if (!backup_io::_write_zip_member_to_path(archive, member, extracted)) {
                    state.SkipWithError("extraction failed");
                    break;
                }
                state.counters["peak_rss_MiB"] = peakMemoryMiB();
            }
            // A failed extraction breaks out of the loop and also arrives here, so a partial file
            // is removed too.
            QFile::remove(extracted);
        })
        ->Unit(benchmark::kMillisecond)
        ->Iterations(1)
        ->UseRealTime();

    bench_support::RecordingReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();

    const double ours = reporter.seconds("sha1_file_1GiB");
    const double theirs = reporter.seconds("sha1sum_1GiB");
    // A missing time reads as 0, so this also guards the division. For example, 0.55 s against
    // 0.50 s prints 1.100.
    if (ours > 0 && theirs > 0) {
        std::printf("\n_sha1_file / sha1sum time ratio: %.3f (aim: 1.1 or less)\n", ours / theirs);
    }
    for (const char *name : {"sha1_zip64_entry_2GiB", "extract_zip64_entry_2GiB"}) {
        // An unreadable peak (-1) and a missing counter (0) both print nothing.
        if (const double peak = reporter.counter(name, "peak_rss_MiB"); peak > 0) {
            std::printf("%s peak memory: %.1f MiB (aim: under 64 MiB)\n", name, peak);
        }
    }
    // The aims are only printed; missing one does not change the exit code.
    return 0;
}
