#include <QCryptographicHash>
#include <QHash>
#include <exception>
#include <vector>

#include "fuzz_input_file.h"
#include "fuzz_targets.h"
#include "zip_reader.h"

namespace fuzz_targets {

namespace {

using Reading = zip_reader::ZipArchive::Reading;

// A few bytes can declare gigabytes; past this much output the input has shown what it can.
constexpr qint64 MAX_BYTES_PER_INPUT = 64 * 1024 * 1024;
constexpr qint64 CHUNK = 1024 * 1024;

// What one reading of an archive gave: how the opening failed, or the listing and, for
// each entry read, the digest of its bytes or its refusal.
struct Outcome {
    QByteArray openFailure;
    std::size_t recordCount = 0;
    std::vector<zip_reader::ZipEntry> entries;
    std::vector<std::pair<qint64, QString>> unlisted;
    std::vector<QByteArray> reads;
};

bool sameEntry(const zip_reader::ZipEntry &a, const zip_reader::ZipEntry &b) {
    return a.name == b.name && a.size == b.size && a.dosDate == b.dosDate && a.dosTime == b.dosTime &&
           a.crc32 == b.crc32 && a.index == b.index;
}

// Reads one entry to its end. Returns the bytes read, or -1 when the reader refused the
// entry (which is allowed for bad input); `digest` receives what was read, or "refused".
// Aborts on a broken contract. `unique` says whether no other entry has the same name:
// an entry is opened by its name, so of several entries of one name the stream may be
// another one's.
qint64 readEntry(const zip_reader::ZipArchive &archive, const zip_reader::ZipEntry &entry, bool unique,
                 qint64 budget, QByteArray &digest) {
    digest = QByteArrayLiteral("refused");
    std::unique_ptr<zip_reader::EntryStream> stream;
    try {
        // Half the entries by name alone, half with the directory position the scan gives.
        stream = entry.index % 2 == 0 ? archive.openEntry(entry.name) : archive.openEntry(entry.name, entry.index);
    } catch (const zip_reader::ZipError &) {
        return -1;
    }
    if (!stream) {
        fail("openEntry returned no stream for", qPrintable(entry.name));
    }
    QCryptographicHash hash(QCryptographicHash::Sha1);
    std::vector<char> buffer(CHUNK);
    qint64 total = 0;
    try {
        while (total < budget) {
            const qint64 n = stream->read(buffer.data(), CHUNK);
            if (n < 0 || n > CHUNK) {
                fail("read returned a count outside 0..maxSize for", qPrintable(entry.name));
            }
            if (n == 0) {
                // A stream that ends cleanly has given the whole entry, no less, no more.
                if (unique && total != entry.size) {
                    fail("entry ended cleanly at a size other than the listed one:", qPrintable(entry.name));
                }
                digest = hash.result();
                return total;
            }
            hash.addData(QByteArrayView(buffer.data(), n));
            total += n;
        }
    } catch (const zip_reader::ZipError &) {
        return -1;
    }
    digest = QByteArrayLiteral("cut short at ") + QByteArray::number(total);
    return total;
}

Outcome readArchive(const QString &path, Reading reading) {
    Outcome outcome;
    try {
        const zip_reader::ZipArchive archive(path, reading);
        outcome.recordCount = archive.recordCount();
        const std::vector<zip_reader::ZipEntry> &entries = archive.entries();
        outcome.entries = entries;
        for (const zip_reader::UnlistedEntry &left : archive.unlisted()) {
            outcome.unlisted.emplace_back(left.index, left.name);
        }
        QHash<QString, int> nameCount;
        for (const zip_reader::ZipEntry &entry : entries) {
            ++nameCount[entry.name];
        }
        qint64 budget = MAX_BYTES_PER_INPUT;
        for (const zip_reader::ZipEntry &entry : entries) {
            if (entry.size < 0) {
                fail("negative listed size for", qPrintable(entry.name));
            }
            if (entry.isDirectory()) {
                continue;
            }
            if (budget <= 0) {
                break;
            }
            QByteArray digest;
            const qint64 got = readEntry(archive, entry, nameCount.value(entry.name) == 1, budget, digest);
            outcome.reads.push_back(digest);
            if (got > 0) {
                budget -= got;
            }
        }
    } catch (const zip_reader::ZipError &) {
        // Not a readable archive: allowed.
        outcome.openFailure = "ZipError";
    } catch (const trv::OSError &) {
        // libzip may describe an unreadable archive as a file failure: allowed.
        outcome.openFailure = "OSError";
    } catch (const std::exception &e) {
        fail("unexpected failure kind:", e.what());
    }
    return outcome;
}

}  // namespace

int zip_archive(const std::uint8_t *data, std::size_t size) {
    const QString path = writeScratch(QStringLiteral("input.zip"), data, size);
    // The archive as the program reads it must be the archive as libzip reads it.
    const Outcome read = readArchive(path, Reading::Automatic);
    const Outcome reference = readArchive(path, Reading::LibzipOnly);
    if (read.openFailure != reference.openFailure) {
        fail("the archive opens otherwise than through libzip:", read.openFailure.constData());
    }
    if (read.recordCount != reference.recordCount || read.unlisted != reference.unlisted ||
        !std::equal(read.entries.begin(), read.entries.end(), reference.entries.begin(), reference.entries.end(),
                    sameEntry)) {
        fail("the archive is listed otherwise than through libzip");
    }
    for (std::size_t i = 0; i < read.reads.size() && i < reference.reads.size(); ++i) {
        if (read.reads[i] != reference.reads[i]) {
            fail("an entry reads otherwise than through libzip:", read.reads[i].toHex().constData());
        }
    }
    if (read.reads.size() != reference.reads.size()) {
        fail("a different number of entries was read than through libzip");
    }
    return 0;
}

}  // namespace fuzz_targets
