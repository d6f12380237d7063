#include <QHash>
#include <exception>
#include <vector>

#include "fuzz_input_file.h"
#include "fuzz_targets.h"
#include "zip_reader.h"

namespace fuzz_targets {

namespace {

// A few bytes can declare gigabytes; past this much output the input has shown what it can.
constexpr qint64 MAX_BYTES_PER_INPUT = 64 * 1024 * 1024;
constexpr qint64 CHUNK = 1024 * 1024;

// Reads one entry to its end. Returns the bytes read, or -1 when the reader refused the
// entry (which is allowed for bad input). Aborts on a broken contract.
// `unique` says whether no other entry has the same name: an entry is opened by its
// name, so of several entries of one name the stream may be another one's.
qint64 readEntry(const zip_reader::ZipArchive &archive, const zip_reader::ZipEntry &entry, bool unique,
                 qint64 budget) {
    std::unique_ptr<zip_reader::EntryStream> stream;
    try {
        stream = archive.openEntry(entry.name);
    } catch (const zip_reader::ZipError &) {
        return -1;
    }
    if (!stream) {
        fail("openEntry returned no stream for", qPrintable(entry.name));
    }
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
                return total;
            }
            total += n;
        }
    } catch (const zip_reader::ZipError &) {
        return -1;
    }
    return total;
}

}  // namespace

int zip_archive(const std::uint8_t *data, std::size_t size) {
    const QString path = writeScratch(QStringLiteral("input.zip"), data, size);
    try {
        const zip_reader::ZipArchive archive(path);
        const std::vector<zip_reader::ZipEntry> &entries = archive.entries();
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
            const qint64 got = readEntry(archive, entry, nameCount.value(entry.name) == 1, budget);
            if (got > 0) {
                budget -= got;
            }
        }
    } catch (const zip_reader::ZipError &) {
        // Not a readable archive: allowed.
    } catch (const trv::OSError &) {
        // libzip may describe an unreadable archive as a file failure: allowed.
    } catch (const std::exception &e) {
        fail("unexpected failure kind:", e.what());
    }
    return 0;
}

}  // namespace fuzz_targets
