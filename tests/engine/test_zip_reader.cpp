/*
 * Opens ZIP archives through ZipArchive and checks what it lists, what bytes its entry streams
 * give and which archives or entries it refuses. Inputs are committed fixtures or archives made by
 * zip_builder, and many tests first change single header or data bytes in a temporary copy. Those
 * edits need exact offsets, which come from locate() or from the builder's layout. Most content
 * checks go through readEntry(), which drains the stream, because damage may show only at its end.
 * The last test turns whole readings into text and compares the automatic reading with the one
 * made by libzip alone.
 */
#include <QtEndian>
#include <QStringList>
#include <cstring>
#include <functional>
#include <limits>
#include <optional>
#include <vector>

#include "test_support.h"
#include "zip_builder.h"
#include "zip_reader.h"

using namespace test_support;
using zip_reader::ZipArchive;
using zip_reader::ZipError;

namespace {

// The content of seq.txt in the fixtures: "1\n2\n...\n20000\n".
QByteArray seqContent() {
    // The numbers come to 108,894 bytes: 9 lines of 2, 90 of 3, 900 of 4, 9,000 of 5 and 10,001 of
    // 6 bytes.
    QByteArray out;
    for (int i = 1; i <= 20000; ++i) {
        out += QByteArray::number(i) + '\n';
    }
    return out;
}

// Reads until the stream returns 0, the one value taken as its end; failures have to come as
// exceptions. `chunk` must be above 0, since an empty request would look like the end at once.
QByteArray readEntry(const ZipArchive &archive, const QString &name, qint64 chunk = 1024 * 1024) {
    auto stream = archive.openEntry(name);
    QByteArray out;
    QByteArray buffer(chunk, Qt::Uninitialized);
    while (const qint64 n = stream->read(buffer.data(), chunk)) {
        out.append(buffer.constData(), n);
    }
    return out;
}

// The temporary archive lives until the inner call has returned, so the stream is drained while
// its archive is still open. An error of opening and one of reading both come out of this one
// call.
QByteArray readEntry(const QString &zip, const QString &name) {
    return readEntry(ZipArchive(zip), name);
}

QString zipFixture(const char *name) {
    return fixturePath(QStringLiteral("zip/") + QLatin1String(name));
}

// Central-directory header of the named entry, and where its data starts.
struct EntryLayout {
    // The offsets count from the start of the archive's bytes; -1 means the entry was not found.
    qsizetype central = -1;
    qsizetype dataStart = -1;
    qint64 compressedSize = 0;
};

// Walks the central directory signatures and compares the name after the 46 fixed bytes of each
// header, its length taken from offset 28. A signature that merely occurs inside entry data is
// passed over because the name does not match there.
EntryLayout locate(const QByteArray &zip, const QByteArray &name) {
    for (qsizetype at = zip.indexOf("PK\x01\x02"); at >= 0; at = zip.indexOf("PK\x01\x02", at + 4)) {
        const auto u16 = [&](qsizetype o) { return qFromLittleEndian<quint16>(zip.constData() + at + o); };
        const auto u32 = [&](qsizetype o) { return qFromLittleEndian<quint32>(zip.constData() + at + o); };
        if (zip.mid(at + 46, u16(28)) != name) {
            continue;
        }
        // Offset 42 of the central header says where the local header starts.
        const qsizetype local = u32(42);
        const auto localU16 = [&](qsizetype o) {
            return qFromLittleEndian<quint16>(zip.constData() + local + o);
        };
        // The data follows the local header's 30 fixed bytes, name and extra field. Both lengths
        // are read from the local header, since its extra field may differ from the central one. A
        // 7-byte name without an extra field puts the data at local + 37.
        return {at, local + 30 + localU16(26) + localU16(28), u32(20)};
    }
    // The test is marked as failed, but the caller goes on with offsets of -1, so the name has to
    // be one the archive holds.
    ADD_FAILURE() << "no entry " << name.constData();
    return {};
}

// A copy of a fixture archive changed by `edit`, in the temporary folder.
template <typename Edit>
QString damagedCopy(const TempDir &tmp, const char *fixture, Edit edit) {
    // The edit works on bytes in memory, so the fixture itself stays as it is. Each call with the
    // same folder writes the same path, so a new copy replaces the one before it.
    QByteArray bytes = readFile(zipFixture(fixture));
    edit(bytes);
    const QString path = tmp.file(QStringLiteral("damaged.zip"));
    writeFile(path, bytes);
    return path;
}

}  // namespace

TEST(ZipReader, ListsEntriesInDirectoryOrderWithSizesAndDosStamps) {
    const ZipArchive archive(zipFixture("plain.zip"));
    const auto &entries = archive.entries();
    ASSERT_EQ(entries.size(), 5u);
    const QStringList names = {QStringLiteral("photos/"), QStringLiteral("photos/seq.txt"),
                               QStringLiteral("Takeout/Google Fotos/Viagem/IMG_0001.jpg"),
                               QStringLiteral("empty.txt"), QStringLiteral("photos/noise.bin")};
    // In the same order as the names: a folder entry counts as 0 bytes, just like the empty file.
    const QList<qint64> sizes = {0, seqContent().size(),
                                 QFileInfo(fixturePath(QStringLiteral("images/photo.jpg"))).size(), 0, 4096};
    // 2021-07-04 13:45:30 as the MS-DOS fields store it.
    const int dosDate = (41 << 9) | (7 << 5) | 4;
    // MS-DOS stores seconds in steps of two, so 30 becomes 15, and counts years from 1980, so 2021
    // became 41 above.
    const int dosTime = (13 << 11) | (45 << 5) | 15;
    for (size_t i = 0; i < entries.size(); ++i) {
        EXPECT_EQ(entries[i].name, names[i]);
        EXPECT_EQ(entries[i].size, sizes[i]) << i;
        EXPECT_EQ(entries[i].dosDate, dosDate) << i;
        EXPECT_EQ(entries[i].dosTime, dosTime) << i;
        // The first entry, whose name ends in a slash, is the one folder.
        EXPECT_EQ(entries[i].isDirectory(), i == 0);
    }
    EXPECT_EQ(archive.path(), zipFixture("plain.zip"));
}

TEST(ZipReader, DecodesEveryMethodToTheOriginalBytes) {
    // The noise is not generated here: plain.zip's entry is the reference for the copies in
    // lzma.zip and zip64.zip. Its size is asserted first so that an empty reading cannot pass as
    // the reference.
    const QByteArray noise = readEntry(zipFixture("plain.zip"), QStringLiteral("photos/noise.bin"));
    ASSERT_EQ(noise.size(), 4096);
    const QByteArray image = readFile(fixturePath(QStringLiteral("images/photo.jpg")));
    struct Case {
        const char *zip;
        const char *entry;
        QByteArray expected;
    };
    // The comments name how each entry is stored. One archive can mix methods, as lzma.zip does,
    // so the decoder has to be chosen per entry.
    const Case cases[] = {
        {"plain.zip", "photos/seq.txt", seqContent()},                     // deflate
        {"plain.zip", "Takeout/Google Fotos/Viagem/IMG_0001.jpg", image},  // deflate
        {"plain.zip", "empty.txt", {}},                                    // stored, empty
        {"bzip2.zip", "seq.txt", seqContent()},                            // bzip2
        {"lzma.zip", "seq.txt", seqContent()},                             // LZMA through liblzma
        {"lzma.zip", "photos/noise.bin", noise},                           // stored by 7z
        {"lzma.zip", "empty.txt", {}},
        {"zip64.zip", "seq.txt", seqContent()},  // ZIP64 records
        {"zip64.zip", "photos/noise.bin", noise},
        {"streamed.zip", "Takeout/Google Fotos/seq.txt", seqContent()},  // data descriptor
    };
    for (const Case &c : cases) {
        EXPECT_EQ(readEntry(zipFixture(c.zip), QString::fromUtf8(c.entry)), c.expected)
            << c.zip << " " << c.entry;
    }
}

TEST(ZipReader, SmallReadsGiveTheSameContent) {
    const ZipArchive archive(zipFixture("lzma.zip"));
    // The decoder has to keep its state between calls, down to one byte at a time. 7 does not
    // divide 108,894 and leaves 2 bytes over, so the buffer is also offered more room than there
    // is data left.
    for (const qint64 chunk : {1, 7, 4096}) {
        EXPECT_EQ(readEntry(archive, QStringLiteral("seq.txt"), chunk), seqContent()) << chunk;
    }
    const ZipArchive plain(zipFixture("plain.zip"));
    EXPECT_EQ(readEntry(plain, QStringLiteral("photos/seq.txt"), 7), seqContent());
}

TEST(ZipReader, DecodesFlaggedNamesAsUtf8AndOthersAsCodePage437) {
    const ZipArchive archive(zipFixture("names.zip"));
    ASSERT_EQ(archive.entries().size(), 2u);
    // The lookup uses the decoded name, so the same strings that are listed here have to open the
    // entries below. The differing contents show that each name leads to its own entry.
    EXPECT_EQ(archive.entries()[0].name, QStringLiteral("fotos/São João/ñandú.txt"));
    EXPECT_EQ(archive.entries()[1].name, QStringLiteral("café.txt"));
    EXPECT_EQ(readEntry(archive, QStringLiteral("café.txt")), QByteArray("cp437"));
    EXPECT_EQ(readEntry(archive, QStringLiteral("fotos/São João/ñandú.txt")), QByteArray("utf8"));
}

TEST(ZipReader, DuplicateNamesAreBothListedAndTheFirstIsOpened) {
    const ZipArchive archive(zipFixture("dupnames.zip"));
    ASSERT_EQ(archive.entries().size(), 2u);
    EXPECT_EQ(archive.entries()[0].name, archive.entries()[1].name);
    // A lookup by name alone stops at the first match; the later one can be reached by giving its
    // index, as the next test does.
    EXPECT_EQ(readEntry(archive, QStringLiteral("same.txt")), QByteArray("first"));
}

// A known index spares the lookup by name only while the entry there bears the name.
TEST(ZipReader, AnEntryIsOpenedAtAGivenIndexOnlyWhereTheNameMatches) {
    TempDir tmp;
    const QString path = tmp.file(QStringLiteral("at.zip"));
    zip_builder::writeZip(path, {{QStringLiteral("a.jpg"), "one"},
                                 {QStringLiteral("b.jpg"), "two", false},
                                 {QStringLiteral("a.jpg"), "three"}});
    const ZipArchive archive(path);
    const auto readAt = [&archive](const QString &name, std::optional<quint64> at) {
        auto stream = archive.openEntry(name, at);
        QByteArray out(64, Qt::Uninitialized);
        // A single read is enough here because the contents are at most 5 bytes long; the buffer
        // is then cut to what came back.
        out.truncate(stream->read(out.data(), out.size()));
        return out;
    };
    struct Case {
        const char *name;
        std::optional<quint64> at;
        QByteArray content;
    };
    // An index that does not fit is no error: the lookup by name takes over. Index 2 for a.jpg
    // reaches the second entry of that name, "three", where the name alone gives "one".
    for (const Case &c : std::vector<Case>{{"b.jpg", 1, "two"},
                                           {"b.jpg", 0, "two"},   // another name there
                                           {"b.jpg", 99, "two"},  // beyond the directory
                                           {"a.jpg", std::nullopt, "one"},
                                           {"a.jpg", 2, "three"}}) {
        EXPECT_EQ(readAt(QString::fromUtf8(c.name), c.at), c.content)
            << c.name << " at " << c.at.value_or(-1);
    }
    // Index 0 exists but bears another name, and the lookup that follows finds nothing either, so
    // this has to fail and not hand out a.jpg.
    EXPECT_THROW(archive.openEntry(QStringLiteral("c.jpg"), 0), ZipError);
}

TEST(ZipReader, EntriesAreVisitedInOrderUntilTheVisitStops) {
    TempDir tmp;
    const QString path = tmp.file(QStringLiteral("v.zip"));
    zip_builder::writeZip(
        path,
        {{QStringLiteral("a.jpg"), "1"}, {QStringLiteral("b.jpg"), "2"}, {QStringLiteral("c.jpg"), "3"}});
    const ZipArchive archive(path);
    std::vector<QString> seen;
    archive.forEachEntry([&seen](const zip_reader::ZipEntry &entry) {
        seen.push_back(entry.name);
        // True asks for the next entry. After a.jpg the size is 1 and the visit goes on; after
        // b.jpg it is 2 and the visit ends, so c.jpg is never seen.
        return seen.size() < 2;
    });
    EXPECT_EQ(seen, (std::vector<QString>{QStringLiteral("a.jpg"), QStringLiteral("b.jpg")}));
    seen.clear();
    archive.forEachEntry([&](const zip_reader::ZipEntry &entry) {
        // Compared before the name is added, so the expected index runs 0, 1, 2. A new visit
        // starts again at the first entry, not where the stopped one ended.
        EXPECT_EQ(entry.index, seen.size());
        seen.push_back(entry.name);
        return true;
    });
    ASSERT_EQ(seen.size(), archive.entries().size());
    for (size_t i = 0; i < seen.size(); ++i) {
        EXPECT_EQ(seen[i], archive.entries()[i].name);
    }
}

// One name flagged UTF-8 that is not, one record libzip refuses: libzip alone would
// refuse the whole directory for either.
TEST(ZipReader, EachEntryIsListedByItselfAndABadUtf8NameIsReadAsCodePage437) {
    TempDir tmp;
    const QString path = tmp.file(QStringLiteral("a.zip"));
    zip_builder::writeZip(
        path, {{QStringLiteral("A/one.jpg"), "one"},
               {QStringLiteral("A/férias.jpg"), "two"},
               {QStringLiteral("A/refused.jpg"), "three", true, zip_builder::overlongExtraField()},
               {QStringLiteral("A/four.jpg"), "four"}});
    QByteArray zip = readFile(path);
    // The two bytes of é give way to two others, so no length or offset in the archive moves. Byte
    // E9 opens a longer UTF-8 sequence, which X cannot continue, so the name is no longer valid
    // UTF-8.
    zip_builder::patchNameBytes(zip, "f\xc3\xa9rias", "f\xe9Xrias");
    writeFile(path, zip);

    const ZipArchive archive(path);
    std::vector<QString> names;
    for (const auto &entry : archive.entries()) {
        names.push_back(entry.name);
        // The builder's entries carry 10 May 2022: the year is 42 after 1980, then month 5 and day
        // 10. The date has to survive for the renamed entry too.
        EXPECT_EQ(entry.dosDate, (2022 - 1980) << 9 | 5 << 5 | 10) << entry.name.toStdString();
    }
    // In code page 437 byte E9 is Θ, and the X stays as it is.
    const QString cp437Name = QStringLiteral("A/fΘXrias.jpg");
    EXPECT_EQ(names,
              (std::vector<QString>{QStringLiteral("A/one.jpg"), cp437Name, QStringLiteral("A/four.jpg")}));
    // Listing a name is not enough; the entry also has to open under the name it was listed by.
    EXPECT_EQ(readEntry(archive, cp437Name), QByteArray("two"));
    EXPECT_EQ(readEntry(archive, QStringLiteral("A/four.jpg")), QByteArray("four"));
    ASSERT_EQ(archive.unlisted().size(), 1u);
    // Also without a listing asked for first, and once only after a stopped visit.
    const ZipArchive unlistedFirst(path);
    // This visit ends at index 0, ahead of the refused record at index 2, so unlisted() has to
    // look through the rest of the directory by itself.
    unlistedFirst.forEachEntry([](const zip_reader::ZipEntry &) { return false; });
    ASSERT_EQ(unlistedFirst.unlisted().size(), 1u);
    EXPECT_EQ(unlistedFirst.unlisted()[0].index, 2);
    EXPECT_EQ(unlistedFirst.entries().size(), 3u);
    // The full listing has passed the refused record again by now and must not have added it a
    // second time.
    EXPECT_EQ(unlistedFirst.unlisted().size(), 1u);
    EXPECT_EQ(archive.unlisted()[0].index, 2);
    EXPECT_EQ(archive.unlisted()[0].name, QStringLiteral("A/refused.jpg"));
    // The reason names the archive, so it can be understood without knowing which file was being
    // read.
    EXPECT_TRUE(archive.unlisted()[0].reason.contains(path)) << archive.unlisted()[0].reason.toStdString();
}

// The directory of our own needs the ZIP64 end records beyond 65,535 entries.
TEST(ZipReader, AnArchiveOfManyEntriesWithABadNameKeepsAllOfThem) {
    TempDir tmp;
    const QString path = tmp.file(QStringLiteral("many.zip"));
    std::vector<zip_builder::Entry> entries;
    for (int i = 0; i < 66000; ++i) {
        // Each entry holds its own number as stored text, so a later read shows whether the right
        // entry was reached.
        entries.push_back({QStringLiteral("p/%1.jpg").arg(i), QByteArray::number(i), false});
    }
    // The bad name sits at the last index, beyond what 16 bits can count. A count cut to 16 bits
    // would give 66,000 - 65,536 = 464 entries and lose it.
    entries[65999].name = QStringLiteral("p/é.jpg");
    zip_builder::writeZip(path, entries);
    QByteArray zip = readFile(path);
    // Again two bytes for two, so the offsets in the directory stay right.
    zip_builder::patchNameBytes(zip, "p/\xc3\xa9", "p/\xe9X");
    writeFile(path, zip);

    const ZipArchive archive(path);
    ASSERT_EQ(archive.entries().size(), 66000u);
    EXPECT_TRUE(archive.unlisted().empty());
    EXPECT_EQ(archive.entries().back().name, QStringLiteral("p/ΘX.jpg"));
    EXPECT_EQ(readEntry(archive, QStringLiteral("p/ΘX.jpg")), QByteArray("65999"));
    // An ordinary entry has to stay readable too, although another name in the directory is bad.
    EXPECT_EQ(readEntry(archive, QStringLiteral("p/1234.jpg")), QByteArray("1234"));
}

TEST(ZipReader, OpeningFailsOnMissingFilesAndNonArchives) {
    TempDir tmp;
    // A file that cannot be opened is a system error, while one that opens but is no archive is a
    // ZipError; callers can tell the two apart.
    EXPECT_THROW(ZipArchive(tmp.file(QStringLiteral("missing.zip"))), trv::OSError);
    EXPECT_THROW(ZipArchive(zipFixture("not_a_zip.zip")), ZipError);
    writeFile(tmp.file(QStringLiteral("empty.zip")), {});
    // A file of 0 bytes is not an archive without entries: even that needs an end record of 22
    // bytes.
    EXPECT_THROW(ZipArchive(tmp.file(QStringLiteral("empty.zip"))), ZipError);
    // Cut short: the end of the directory is gone.
    const QString cut = damagedCopy(tmp, "plain.zip", [](QByteArray &b) { b.chop(30); });
    // The braces matter: ZipArchive(cut) as a statement of its own would declare a new variable
    // named cut instead of opening the path.
    EXPECT_THROW(ZipArchive{cut}, ZipError);
}

TEST(ZipReader, OpeningAnEntryFailsWhenMissingEncryptedOrUnsupported) {
    EXPECT_THROW(ZipArchive(zipFixture("plain.zip")).openEntry(QStringLiteral("nope.txt")), ZipError);
    // Names are exact: no case folding, no separator rewriting.
    EXPECT_THROW(ZipArchive(zipFixture("plain.zip")).openEntry(QStringLiteral("PHOTOS/seq.txt")), ZipError);
    EXPECT_THROW(ZipArchive(zipFixture("plain.zip")).openEntry(QStringLiteral("photos\\seq.txt")), ZipError);
    // Two kinds of encryption and one unsupported method. The error is expected from openEntry()
    // itself, before a byte is asked for.
    EXPECT_THROW(ZipArchive(zipFixture("zipcrypto.zip")).openEntry(QStringLiteral("seq.txt")), ZipError);
    EXPECT_THROW(ZipArchive(zipFixture("aes.zip")).openEntry(QStringLiteral("seq.txt")), ZipError);
    EXPECT_THROW(ZipArchive(zipFixture("ppmd.zip")).openEntry(QStringLiteral("seq.txt")), ZipError);
}

TEST(ZipReader, DamagedEntriesFailByTheirEndAtTheLatest) {
    TempDir tmp;
    // Crc and the two sizes change what the central directory states and leave the data whole;
    // Data changes the content and leaves the statements whole.
    enum class Damage { Crc, Data, SizeUp, SizeDown };
    struct Case {
        const char *zip;
        const char *entry;
        Damage damage;
    };
    const Case cases[] = {
        {"plain.zip", "photos/seq.txt", Damage::Crc},
        {"plain.zip", "photos/noise.bin", Damage::Crc},
        {"bzip2.zip", "seq.txt", Damage::Crc},
        {"lzma.zip", "seq.txt", Damage::Crc},
        {"zip64.zip", "seq.txt", Damage::Crc},
        {"plain.zip", "photos/seq.txt", Damage::Data},
        {"bzip2.zip", "seq.txt", Damage::Data},
        {"lzma.zip", "seq.txt", Damage::Data},
        {"plain.zip", "photos/noise.bin", Damage::Data},
        {"plain.zip", "photos/seq.txt", Damage::SizeUp},
        {"plain.zip", "photos/seq.txt", Damage::SizeDown},
        {"lzma.zip", "seq.txt", Damage::SizeUp},
        {"lzma.zip", "seq.txt", Damage::SizeDown},
        {"bzip2.zip", "seq.txt", Damage::SizeDown},
    };
    // Each case starts from a fresh copy of its fixture, so damage does not add up.
    for (const Case &c : cases) {
        const QString path = damagedCopy(tmp, c.zip, [&](QByteArray &b) {
            const EntryLayout at = locate(b, c.entry);
            // Offset 24 of the central header is the uncompressed size. In zip64.zip the real size
            // sits in the ZIP64 extra field instead, so the size cases use the other archives.
            char *statedSize = b.data() + at.central + 24;
            switch (c.damage) {
                case Damage::Crc:
                    // Offset 16 is the CRC-32. XOR with a value other than 0 always changes the
                    // byte, whatever it was.
                    b[at.central + 16] = char(b[at.central + 16] ^ 0x5A);
                    break;
                case Damage::Data:
                    // The middle of the compressed data, away from any header at its start, with
                    // all bits of one byte turned over.
                    b[at.dataStart + at.compressedSize / 2] =
                        char(b[at.dataStart + at.compressedSize / 2] ^ 0xFF);
                    break;
                case Damage::SizeUp:
                    // For the sequence text the stated size goes from 108,894 to 108,994 bytes,
                    // more than the decoder can deliver.
                    qToLittleEndian<quint32>(qFromLittleEndian<quint32>(statedSize) + 100, statedSize);
                    break;
                case Damage::SizeDown:
                    // Here 108,794 bytes are stated, so 100 bytes of decoded content are left
                    // over. Stopping quietly at the stated size would hand out a shortened file.
                    qToLittleEndian<quint32>(qFromLittleEndian<quint32>(statedSize) - 100, statedSize);
                    break;
            }
        });
        // The whole entry is read, since a wrong CRC-32 can be noticed only after the last byte.
        EXPECT_THROW(readEntry(path, QString::fromUtf8(c.entry)), ZipError)
            << c.zip << " " << c.entry << " damage " << int(c.damage);
    }
}

TEST(ZipReader, LzmaDataCutShortFails) {
    TempDir tmp;
    // The stated compressed size shrinks to half: the decoder runs out of input.
    const QString path = damagedCopy(tmp, "lzma.zip", [](QByteArray &b) {
        const EntryLayout at = locate(b, "seq.txt");
        // Offset 20 is the compressed size. The data behind it stays complete, so it is the stated
        // length alone that ends the input early.
        qToLittleEndian<quint32>(quint32(at.compressedSize / 2), b.data() + at.central + 20);
    });
    EXPECT_THROW(readEntry(path, QStringLiteral("seq.txt")), ZipError);
}

TEST(ZipReader, AZip64SizeBeyondAnyFileIsListedAsTheLargestAndRefusedAtOpening) {
    TempDir tmp;
    // The central ZIP64 field of seq.txt states 2^64 - 256 bytes.
    const QString path = damagedCopy(tmp, "zip64.zip", [](QByteArray &b) {
        const EntryLayout at = locate(b, "seq.txt");
        // Past the 46 fixed bytes, the 7-byte name and the 4 bytes of the extra field's id and
        // length, so 57 bytes into the header. This holds while the ZIP64 field is the first extra
        // field; its first value is the uncompressed size.
        const qsizetype zip64Size = at.central + 46 + qsizetype(std::strlen("seq.txt")) + 4;
        qToLittleEndian<quint64>(0xFFFFFFFFFFFFFF00ull, b.data() + zip64Size);
    });
    const ZipArchive archive(path);
    ASSERT_EQ(archive.entries().size(), 2u);
    // 2^64 - 256 does not fit a signed 64-bit size. It is capped at 2^63 - 1 so that it does not
    // turn into a negative number.
    EXPECT_EQ(archive.entries()[0].size, std::numeric_limits<qint64>::max());
    EXPECT_THROW(archive.openEntry(QStringLiteral("seq.txt")), ZipError);
    // One impossible size must not keep the archive's other entries from being read.
    EXPECT_EQ(readEntry(archive, QStringLiteral("photos/noise.bin")).size(), 4096);
}

TEST(ZipReader, StoredDosFieldsComeAsStoredWithoutRangeChecks) {
    TempDir tmp;
    // Day 0 of month 0 is no calendar date; the fields still come as stored.
    const QString path = damagedCopy(tmp, "zip64.zip", [](QByteArray &b) {
        const EntryLayout at = locate(b, "seq.txt");
        // Offset 14 is the date: year 44 after 1980, so 2024, with month and day left at 0. The
        // time before it, at offset 12, is 23:59:58, its seconds stored as 29.
        qToLittleEndian<quint16>(quint16(44 << 9), b.data() + at.central + 14);
        qToLittleEndian<quint16>(quint16((23 << 11) | (59 << 5) | 29), b.data() + at.central + 12);
    });
    const ZipArchive archive(path);
    ASSERT_EQ(archive.entries().size(), 2u);
    EXPECT_EQ(archive.entries()[0].dosDate, 44 << 9);
    EXPECT_EQ(archive.entries()[0].dosTime, (23 << 11) | (59 << 5) | 29);
    // The second entry keeps its own stamp, so the edit touched the first one alone.
    EXPECT_EQ(archive.entries()[1].dosDate, (41 << 9) | (7 << 5) | 4);
}

namespace {

// What a reading of an archive gives: whether it opens, the listing, and each entry's
// bytes or "refused".
QStringList readingOf(const QString &path, ZipArchive::Reading reading) {
    // Everything goes into text lines, failures included, so two readings can be compared with one
    // == and a difference shows up in the test's output.
    QStringList out;
    try {
        const ZipArchive archive(path, reading);
        out << QStringLiteral("records %1").arg(archive.recordCount());
        for (const zip_reader::UnlistedEntry &left : archive.unlisted()) {
            out << QStringLiteral("unlisted %1 %2").arg(left.index).arg(left.name);
        }
        for (const zip_reader::ZipEntry &entry : archive.entries()) {
            QString bytes;
            try {
                // Opened by name, so for a repeated name both lines carry the first entry's bytes.
                // Hex keeps any byte value printable.
                bytes = QString::fromLatin1(readEntry(archive, entry.name).toHex());
            } catch (const ZipError &) {
                // A refused entry takes up its own line and the loop goes on, so the entries after
                // it are still compared.
                bytes = QStringLiteral("refused");
            }
            out << QStringLiteral("%1 %2 %3 %4 %5 %6 %7")
                       .arg(entry.index)
                       .arg(entry.name)
                       .arg(entry.size)
                       .arg(entry.dosDate)
                       .arg(entry.dosTime)
                       .arg(entry.crc32)
                       .arg(bytes);
        }
    } catch (const ZipError &) {
        // Lines gathered before the error stay in the list, so it also matters how far each
        // reading got.
        out << QStringLiteral("not an archive");
    } catch (const trv::OSError &) {
        out << QStringLiteral("cannot be opened");
    }
    return out;
}

}  // namespace

// Plain archives are read without libzip; each of these, plain or not quite, must read
// exactly as libzip reads it.
TEST(ZipReader, EveryArchiveReadsAsThroughLibzip) {
    TempDir tmp;
    const QString base = tmp.file(QStringLiteral("base.zip"));
    // The signature is planted in an entry that is stored and comes last, so it stands unchanged
    // in the file close to the real end record, where a search from the end could meet it.
    QByteArray stored(3000, 'x');
    stored.replace(1000, 4, QByteArray("PK\x05\x06", 4));  // a second end-record signature
    // The entries mix what a reader of its own could treat differently: deflated and stored data,
    // names outside ASCII, a folder, an empty file, a repeated name and extra fields.
    zip_builder::writeZip(base, {{QStringLiteral("Takeout/Google Fotos/a.jpg"), "one"},
                                 {QStringLiteral("Takeout/Google Fotos/ferias.jpg"), "two", false},
                                 {QStringLiteral("Takeout/São João/ñandú.jpg"), QByteArray(5000, 'n')},
                                 {QStringLiteral("Takeout/"), ""},
                                 {QStringLiteral("Takeout/empty.jpg"), "", false},
                                 {QStringLiteral("Takeout/Google Fotos/a.jpg"), "again"},
                                 {QStringLiteral("stamp.jpg"), "t", true, QByteArray("UT\x05\x00\x01\x00\x00\x00\x00", 9)},
                                 {QStringLiteral("unicode.jpg"), "u", true,
                                  QByteArray("up\x16\x00\x01\xb2\x79\x75\xc3", 9) + "unicode-named.jpg"},
                                 {QStringLiteral("end.bin"), stored, false}});
    const QByteArray zip = readFile(base);
    const zip_builder::Layout layout = zip_builder::layoutOf(zip);
    // The edits below address entries by their position, so the count has to hold before any of
    // them runs.
    ASSERT_EQ(layout.entries.size(), 9u);
    const zip_builder::EntryHeaders &deflated = layout.entries[2];
    // Every edit gets a new copy of the untouched archive, so the offsets in `layout` are valid
    // for each case as long as the edit itself does not shift bytes before using them.
    const auto edited = [&](const std::function<void(QByteArray &)> &edit) {
        QByteArray copy = zip;
        edit(copy);
        return copy;
    };
    // The second end signature is found by the x bytes behind it, which the real end record does
    // not have. The edits to names swap bytes one for one, so the lengths in the headers stay
    // true.
    const struct {
        const char *what;
        QByteArray bytes;
    } cases[] = {
        {"as written", zip},
        {"without its second end signature",
         edited([&](QByteArray &b) { b.replace(QByteArray("PK\x05\x06xxxx", 8), QByteArray(8, 'x')); })},
        {"a name of code page 437", edited([](QByteArray &b) { b.replace("ferias", "f\x82rias"); })},
        {"a name flagged UTF-8 with a control byte",
         edited([](QByteArray &b) { b.replace("\xc3\xb1" "and", "\xc3\xb1" "\x01nd"); })},
        {"a name of code page 437 with a control byte", edited([](QByteArray &b) { b.replace("ferias", "f\x01rias"); })},
        {"an archive comment", edited([](QByteArray &b) {
             // The last two bytes are the comment's length, low byte first, as the archive was
             // written without a comment. Setting 3 and appending "abc" keeps the end record
             // consistent.
             b[b.size() - 2] = 3;
             b.append("abc");
         })},
        {"data before the archive", QByteArray("prefix") + zip},
        {"its end cut off", zip.left(zip.size() - 10)},
        {"a deflated entry's data cut short", edited([&](QByteArray &b) {
             // Three bytes fewer are stated than the deflated data has, so its end is missing for
             // the decoder.
             zip_builder::putU32(b, deflated.central + 20, quint32(deflated.compressedSize - 3));
         })},
        {"a deflated entry's data damaged", edited([&](QByteArray &b) { b[deflated.data + 2] = char(b[deflated.data + 2] ^ 0x55); })},
        {"a local header that moves the data", edited([&](QByteArray &b) { b[deflated.local + 28] = 4; })},
        {"an entry beyond the end of the file", edited([&](QByteArray &b) {
             // Offset 42 holds the local header's position; the file's size as its value points
             // just past the last byte.
             zip_builder::putU32(b, layout.entries[1].central + 42, quint32(b.size()));
         })},
        {"a record count too large", edited([&](QByteArray &b) { b[layout.endRecord + 10] = 10; })},
        {"an encrypted entry", edited([&](QByteArray &b) { b[layout.entries[1].central + 8] = 1; })},
    };
    for (const auto &c : cases) {
        const QString path = tmp.file(QStringLiteral("case.zip"));
        writeFile(path, c.bytes);
        // The expected side is libzip's own reading of the same file, so no outcome is written
        // down here: a case may open or fail, but both readings have to agree.
        EXPECT_EQ(readingOf(path, ZipArchive::Reading::Automatic), readingOf(path, ZipArchive::Reading::LibzipOnly))
            << c.what;
    }
    // And the committed archives of every kind.
    for (const char *fixture : {"plain.zip", "names.zip", "dupnames.zip", "streamed.zip", "zip64.zip", "bzip2.zip",
                                "lzma.zip", "zipcrypto.zip", "aes.zip"}) {
        // Encrypted and otherwise compressed archives are included, so leaving an archive to
        // libzip has to give the same listing and the same refusals as well.
        EXPECT_EQ(readingOf(zipFixture(fixture), ZipArchive::Reading::Automatic),
                  readingOf(zipFixture(fixture), ZipArchive::Reading::LibzipOnly))
            << fixture;
    }
}
