/*
 * Exercises the content side of backup_io with GoogleTest: hashing, path and source identifiers,
 * copying and extraction, damage checks, progress callbacks and the error log. Small builders at
 * the top turn fixture archives and loose files into MediaItem values, and the tests pass these to
 * the functions and compare results with bytes read independently. Two ways of failing are pinned:
 * hashing throws, while writing, head reading and the structural check report failure through
 * their return values. Tests that write do so in their own TempDir, and some depend on the order
 * of their steps, since a folder or log made by one call is examined after the next.
 */
#include <QDateTime>
#include <QDir>
#include <QRegularExpression>
#include <cerrno>
#include <cmath>
#include <functional>
#include <limits>
#include <stdexcept>

#include "backup_io.h"
#include "fault_mounts.h"
#include "pathrules.h"
#include "source_tree.h"
#include "test_support.h"
#include "zip_reader.h"

using namespace test_support;
using namespace backup_io;
using source_tree::sha1Hex;

namespace {

QString zipFixture(const char *name) {
    return fixturePath(QStringLiteral("zip/") + QLatin1String(name));
}
QString imageFixture(const char *name) {
    return fixturePath(QStringLiteral("images/") + QLatin1String(name));
}

// Text of the numbers 1 to 20000, one per line, 108894 bytes in all. The tests compare it with the
// seq.txt entry of several archives, so those fixtures and this loop must stay in step.
QByteArray seqContent() {
    QByteArray out;
    for (int i = 1; i <= 20000; ++i) {
        out += QByteArray::number(i) + '\n';
    }
    return out;
}

// The member name goes into the item as UTF-8 bytes, while the archive path stays a QString. The
// type defaults to the generic archive kind; tests pass SOURCE_TAKEOUT_ZIP to show that both kinds
// are handled alike.
MediaItem entryItem(const QString &zip, const QString &member, const QString &type = SOURCE_ZIP_GENERIC) {
    return MediaItem{type, zip, member.toUtf8(), 0, 0};
}
// A loose file is named by its path alone, so the member field stays empty.
MediaItem looseItem(const QString &path, const QString &type = SOURCE_OUTRAS_FS) {
    return MediaItem{type, path, QByteArray(), 0, 0};
}

// Everything in the folder, hidden files included.
QStringList listing(const QString &folder) {
    // The hidden and system flags matter: a leftover temporary file with a dotted name would
    // otherwise go unnoticed. Sorting by name gives a fixed order to compare with.
    return QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                                  QDir::Name);
}

// Archives with the named entry's stored CRC-32 changed, in the folder.
QString zipWithWrongCrc(const TempDir &tmp, const char *fixture, const QByteArray &entry) {
    QByteArray bytes = readFile(zipFixture(fixture));
    // PK 01 02 starts a record of the ZIP central directory. Only these records are altered; the
    // local header in front of the data keeps its old checksum.
    const qsizetype central = bytes.indexOf(QByteArray("PK\x01\x02"));
    for (qsizetype at = central; at >= 0; at = bytes.indexOf("PK\x01\x02", at + 4)) {
        // In a central record the name length is a little-endian 16-bit value at offset 28 and the
        // name starts at offset 46. The quint8 casts keep bytes above 0x7F from being
        // sign-extended: 0x90 must count as 144, not -112.
        const int nameLength = quint8(bytes[at + 28]) | (quint8(bytes[at + 29]) << 8);
        if (bytes.mid(at + 46, nameLength) == entry) {
            // The CRC-32 sits at offset 16. XOR with a non-zero value always changes the byte, so
            // the stored checksum can no longer be the right one, while the compressed data stays
            // intact.
            bytes[at + 16] = char(bytes[at + 16] ^ 0x5A);
        }
    }
    // The name is fixed, so a second call with the same TempDir writes to the same path; use one
    // result before asking for the next.
    const QString path = tmp.file(QStringLiteral("wrong_crc.zip"));
    writeFile(path, bytes);
    return path;
}

}  // namespace

// ---- Hashing ------------------------------------------------------------------------

TEST(ContentHash, Sha1StreamStopsAtTheFirstEmptyChunk) {
    QList<QByteArray> chunks = {"ab", "c", "", "ignored"};
    qsizetype next = 0;
    // The source counts its calls through next, which makes visible how far the hash function
    // reads. After "ab" and "c" the third call returns the empty chunk, so next ends at 3 and
    // "ignored" is left out of the digest.
    const QString h = _sha1_stream([&] { return next < chunks.size() ? chunks[next++] : QByteArray(); });
    EXPECT_EQ(h, sha1Hex("abc"));
    EXPECT_EQ(next, 3);  // the chunk after the empty one is never asked for
    // A stream that ends at once is no error: it gives the digest of zero bytes.
    EXPECT_EQ(_sha1_stream([] { return QByteArray(); }),
              QStringLiteral("da39a3ee5e6b4b0d3255bfef95601890afd80709"));
}

TEST(ContentHash, SameBytesGiveTheSameHashWhateverTheSourceAndChunkSize) {
    TempDir tmp;
    const QString seqFile = tmp.file(QStringLiteral("seq.txt"));
    writeFile(seqFile, seqContent());
    const QString expected = sha1Hex(seqContent());
    // Chunk borders must not affect the digest. One byte per read is the extreme case; 4093 does
    // not divide the 108894 bytes, so after 26 full reads a last short one of 2476 bytes follows.
    for (const qint64 buf : {qint64(1), qint64(4093), CHUNK_SIZE}) {
        EXPECT_EQ(_sha1_file(seqFile, buf), expected) << buf;
        EXPECT_EQ(_sha1_zip_member(zipFixture("lzma.zip"), QStringLiteral("seq.txt"), buf), expected) << buf;
    }
    for (const char *zip : {"bzip2.zip", "zip64.zip"}) {
        EXPECT_EQ(_sha1_zip_member(zipFixture(zip), QStringLiteral("seq.txt")), expected) << zip;
    }
    // The same picture inside an archive and as a loose file.
    const QString picture = imageFixture("photo.jpg");
    const QString member = QStringLiteral("Takeout/Google Fotos/Viagem/IMG_0001.jpg");
    // The archive entry and the loose picture are both compared with the hash of the fixture's
    // bytes, so equal content gets an equal hash wherever it is stored.
    EXPECT_EQ(_hash_for_item(entryItem(zipFixture("plain.zip"), member, SOURCE_TAKEOUT_ZIP)),
              sha1Hex(readFile(picture)));
    EXPECT_EQ(_hash_for_item(looseItem(picture)), sha1Hex(readFile(picture)));
    // Any other source type is a loose file, read through its origin.
    EXPECT_EQ(_hash_for_item(MediaItem{QStringLiteral("OTHER"), picture, member.toUtf8(), 0, 0}),
              sha1Hex(readFile(picture)));
    // Empty content.
    EXPECT_EQ(_sha1_zip_member(zipFixture("plain.zip"), QStringLiteral("empty.txt")), sha1Hex({}));
}

// Hashing never turns a failure into a digest. The exception type tells the cause apart: OSError
// when the file or archive is missing, ZipError when the archive or the entry cannot be read.
TEST(ContentHash, FailuresPropagate) {
    TempDir tmp;
    EXPECT_THROW(_sha1_file(tmp.file(QStringLiteral("missing.jpg"))), trv::OSError);
    EXPECT_THROW(_sha1_file(tmp.path()), trv::Error);  // a folder
    // A chunk size of zero has to be refused up front: reads of zero bytes look like the end of
    // the stream, and any file would get the hash of empty content.
    EXPECT_THROW(_sha1_file(imageFixture("photo.jpg"), 0), trv::ValueError);
    EXPECT_THROW(_sha1_zip_member(tmp.file(QStringLiteral("missing.zip")), QStringLiteral("a")),
                 trv::OSError);
    EXPECT_THROW(_sha1_zip_member(zipFixture("not_a_zip.zip"), QStringLiteral("a")), zip_reader::ZipError);
    EXPECT_THROW(_sha1_zip_member(zipFixture("plain.zip"), QStringLiteral("missing.jpg")),
                 zip_reader::ZipError);
    EXPECT_THROW(_sha1_zip_member(zipFixture("zipcrypto.zip"), QStringLiteral("seq.txt")),
                 zip_reader::ZipError);
    // A wrong checksum must surface even though the bytes themselves decompress, otherwise a
    // damaged entry would get a hash that looks valid.
    EXPECT_THROW(_hash_for_item(entryItem(zipWithWrongCrc(tmp, "plain.zip", "photos/seq.txt"),
                                          QStringLiteral("photos/seq.txt"))),
                 zip_reader::ZipError);
}

// ---- Canonical paths and source identifiers -----------------------------------------------

TEST(SourceIdentity, CanonicalPathsAreAbsoluteAndNormalised) {
    TempDir tmp;
    // The current directory belongs to the whole process, so it is remembered here and put back at
    // the end; otherwise later tests would resolve relative paths inside a folder that is gone.
    const QString before = QDir::currentPath();
    ASSERT_TRUE(QDir::setCurrent(tmp.path()));
    // Read back from the system instead of using tmp.path(), because the current directory can be
    // reported with symbolic links resolved and would then differ in spelling.
    const QString cwd = pathrules::host::abspath(QDir::currentPath());
#ifdef _WIN32
    // On the current drive, "\\" between names, and case folded: Windows compares names
    // without regard to case.
    EXPECT_EQ(_canon_path(QStringLiteral("/Fotos//x/.././IMG_1.JPG")), cwd.left(2).toLower() + QStringLiteral("\\fotos\\img_1.jpg"));
    EXPECT_EQ(_canon_path(QStringLiteral("sub/IMG.jpg")), (cwd + QStringLiteral("\\sub\\IMG.jpg")).toLower());
    EXPECT_EQ(_canon_path(QStringLiteral("")), cwd.toLower());
#else
    // The double slash collapses, "x/.." cancels out and "." is dropped, while the case of the
    // names is kept.
    EXPECT_EQ(_canon_path(QStringLiteral("/Fotos//x/.././IMG_1.JPG")), QStringLiteral("/Fotos/IMG_1.JPG"));
    EXPECT_EQ(_canon_path(QStringLiteral("sub/IMG.jpg")), cwd + QStringLiteral("/sub/IMG.jpg"));
    EXPECT_EQ(_canon_path(QStringLiteral("")), cwd);
#endif
    // Null and empty differ on input: an empty path means the current directory, a null one stays
    // without a path.
    EXPECT_EQ(_canon_path(QString()), QString());
    QDir::setCurrent(before);
}

TEST(SourceIdentity, IdentifiersOfEntriesAndLooseFiles) {
    // The "./" shows that the archive's own path goes through _canon_path before the member is
    // appended.
    const QString zip = QStringLiteral("/b/./Fotos-1.zip");
    const QString canonZip = _canon_path(zip);
    struct Case {
        QString member;
        QString suffix;
    };
    // Backslashes in a member become "/", but ".." and "::" inside it stay as they are, since a
    // member is a name within the archive and not a path on disk. An entry without a name still
    // gets the "::" separator, which keeps it distinct from the archive file itself.
    const Case cases[] = {
        {QStringLiteral("Album\\IMG_1.JPG"), QStringLiteral("::Album/IMG_1.JPG")},
        {QStringLiteral("a::b/../c.jpg"), QStringLiteral("::a::b/../c.jpg")},  // taken unchanged
        {QString(), QStringLiteral("::")},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(_source_id_for_item(entryItem(zip, c.member)), canonZip + c.suffix);
        EXPECT_EQ(_source_id_for_item(entryItem(zip, c.member, SOURCE_TAKEOUT_ZIP)), canonZip + c.suffix);
    }
    // Member names keep their case on every platform, even where the archive's path is
    // case-folded.
    EXPECT_NE(_source_id_for_item(entryItem(zip, QStringLiteral("a.jpg"))),
              _source_id_for_item(entryItem(zip, QStringLiteral("A.jpg"))));
#ifdef _WIN32
    EXPECT_EQ(_source_id_for_item(looseItem(QStringLiteral("/f/./2023/../IMG_2.JPG"))),
              QDir::currentPath().left(2).toLower() + QStringLiteral("\\f\\img_2.jpg"));
#else
    EXPECT_EQ(_source_id_for_item(looseItem(QStringLiteral("/f/./2023/../IMG_2.JPG"))),
              QStringLiteral("/f/IMG_2.JPG"));
#endif
    // An unknown type is identified like a loose file: the origin alone counts and the member "m"
    // is ignored.
    EXPECT_EQ(_source_id_for_item(MediaItem{QStringLiteral("OTHER"), zip, "m", 0, 0}), canonZip);
}

// ---- Copy and extraction -------------------------------------------------------------------

TEST(ContentWrite, ExtractionAndCopyWriteTheWholeContentIntoNewFolders) {
    TempDir tmp;
    const QString member = QStringLiteral("Takeout/Google Fotos/Viagem/IMG_0001.jpg");
    // Neither a nor a/b exists yet; the write functions have to create the missing parents
    // themselves.
    const QString extracted = tmp.file(QStringLiteral("a/b/IMG_0001.jpg"));
    EXPECT_TRUE(_write_zip_member_to_path(zipFixture("plain.zip"), member, extracted));
    EXPECT_EQ(readFile(extracted), readFile(imageFixture("photo.jpg")));

    const QString lzma = tmp.file(QStringLiteral("c/seq.txt"));
    EXPECT_TRUE(_write_zip_member_to_path(zipFixture("lzma.zip"), QStringLiteral("seq.txt"), lzma));
    EXPECT_EQ(readFile(lzma), seqContent());

    const QString empty = tmp.file(QStringLiteral("c/empty.txt"));
    EXPECT_TRUE(_write_zip_member_to_path(zipFixture("plain.zip"), QStringLiteral("empty.txt"), empty));
    // An empty entry must still produce a file. The size alone would not show this, because
    // QFileInfo also reports 0 for a path that does not exist.
    EXPECT_TRUE(QFileInfo(empty).isFile());
    EXPECT_EQ(QFileInfo(empty).size(), 0);

    const QString copied = tmp.file(QStringLiteral("d/e/photo.png"));
    EXPECT_TRUE(_copy_file_to_path(imageFixture("photo.png"), copied));
    EXPECT_EQ(readFile(copied), readFile(imageFixture("photo.png")));
    const QString emptySource = tmp.file(QStringLiteral("empty.src"));
    writeFile(emptySource, {});
    EXPECT_TRUE(_copy_file_to_path(emptySource, tmp.file(QStringLiteral("d/empty"))));
    EXPECT_EQ(QFileInfo(tmp.file(QStringLiteral("d/empty"))).size(), 0);
    // No temporary file stays behind.
    EXPECT_EQ(listing(tmp.file(QStringLiteral("c"))),
              QStringList({QStringLiteral("empty.txt"), QStringLiteral("seq.txt")}));
    EXPECT_EQ(listing(tmp.file(QStringLiteral("d/e"))), QStringList({QStringLiteral("photo.png")}));
}

// Extraction opens the archive and the entry before it touches the destination. A source that
// fails at that point therefore leaves not even the parent folder "new" behind.
TEST(ContentWrite, ExtractionThatCannotOpenItsSourceCreatesNothing) {
    TempDir tmp;
    const QString target = tmp.file(QStringLiteral("new/x.jpg"));
    EXPECT_FALSE(_write_zip_member_to_path(zipFixture("plain.zip"), QStringLiteral("missing.jpg"), target));
    EXPECT_FALSE(_write_zip_member_to_path(zipFixture("zipcrypto.zip"), QStringLiteral("seq.txt"), target));
    EXPECT_FALSE(_write_zip_member_to_path(zipFixture("ppmd.zip"), QStringLiteral("seq.txt"), target));
    EXPECT_FALSE(_write_zip_member_to_path(zipFixture("not_a_zip.zip"), QStringLiteral("seq.txt"), target));
    EXPECT_FALSE(QFileInfo::exists(tmp.file(QStringLiteral("new"))));
}

TEST(ContentWrite, FailedWritesLeaveNothingAtTheTarget) {
    TempDir tmp;
    // Damaged data is found only once the bytes have streamed through.
    for (const char *zip : {"plain.zip", "lzma.zip"}) {
        // The same text is stored under a different name in each archive, and zipWithWrongCrc
        // alters only the entry whose full name matches.
        const QByteArray entry = QByteArray(zip) == "plain.zip" ? "photos/seq.txt" : "seq.txt";
        const QString target = tmp.file(QStringLiteral("crc/seq.txt"));
        EXPECT_FALSE(
            _write_zip_member_to_path(zipWithWrongCrc(tmp, zip, entry), QString::fromLatin1(entry), target))
            << zip;
        // The folder exists by now, because the mismatch shows up after writing has begun. The
        // empty listing proves that both the target and any temporary file are gone.
        EXPECT_EQ(listing(tmp.file(QStringLiteral("crc"))), QStringList()) << zip;
    }
    // A missing source: the folder has been made, no file lies in it.
    EXPECT_FALSE(
        _copy_file_to_path(tmp.file(QStringLiteral("missing.jpg")), tmp.file(QStringLiteral("m/x.jpg"))));
    // Unlike extraction, a copy creates the target's folder before it finds out that the source is
    // missing, so callers may be left with an empty folder.
    EXPECT_TRUE(QFileInfo(tmp.file(QStringLiteral("m"))).isDir());
    EXPECT_EQ(listing(tmp.file(QStringLiteral("m"))), QStringList());
    // A folder as the source.
    EXPECT_FALSE(_copy_file_to_path(tmp.path(), tmp.file(QStringLiteral("m/y.jpg"))));
    EXPECT_EQ(listing(tmp.file(QStringLiteral("m"))), QStringList());
    // The target's folder path is taken by a file.
    writeFile(tmp.file(QStringLiteral("blocker")), "x");
    // The parent of the target is a regular file. The write has to fail without replacing it, both
    // when the file is the direct parent and when it sits one level higher.
    EXPECT_FALSE(_copy_file_to_path(imageFixture("photo.png"), tmp.file(QStringLiteral("blocker/x.png"))));
    EXPECT_FALSE(_write_zip_member_to_path(zipFixture("plain.zip"), QStringLiteral("empty.txt"),
                                           tmp.file(QStringLiteral("blocker/sub/x.txt"))));
    EXPECT_EQ(readFile(tmp.file(QStringLiteral("blocker"))), QByteArray("x"));
}

TEST(ContentWrite, AnExistingTargetIsNeverReplaced) {
    TempDir tmp;
    const QString target = tmp.file(QStringLiteral("keep/IMG.jpg"));
    writeFile(target, "old content");
    // Both writers refuse an occupied name instead of overwriting it, so picking a free name is up
    // to the caller. The listing below also shows that no temporary file remains beside the old
    // one.
    EXPECT_FALSE(_copy_file_to_path(imageFixture("photo.jpg"), target));
    EXPECT_FALSE(_write_zip_member_to_path(
        zipFixture("plain.zip"), QStringLiteral("Takeout/Google Fotos/Viagem/IMG_0001.jpg"), target));
    EXPECT_EQ(readFile(target), QByteArray("old content"));
    EXPECT_EQ(listing(tmp.file(QStringLiteral("keep"))), QStringList({QStringLiteral("IMG.jpg")}));
    // Nor is a folder of that name.
    QDir().mkpath(tmp.file(QStringLiteral("keep/folder.jpg")));
    EXPECT_FALSE(_copy_file_to_path(imageFixture("photo.jpg"), tmp.file(QStringLiteral("keep/folder.jpg"))));
    EXPECT_TRUE(QFileInfo(tmp.file(QStringLiteral("keep/folder.jpg"))).isDir());
    EXPECT_EQ(listing(tmp.file(QStringLiteral("keep"))),
              QStringList({QStringLiteral("IMG.jpg"), QStringLiteral("folder.jpg")}));
}

TEST(ContentWrite, OnlyAFullOrReadOnlyDestinationIsAFaultOfEveryWrite) {
    using F = DestinationFault;
    // Maps an error code and its domain to a fault of the destination as a whole. Only a lack of
    // space or quota and write protection count; errors tied to a single name, file or folder map
    // to None. The domain must go with the code, since the same number means different things in
    // the two: 28 is NoSpace as a Linux errno but None as a Win32 code.
    const struct {
        long code;
        ErrorDomain domain;
        DestinationFault fault;
    } cases[] = {
        {ENOSPC, ErrorDomain::Posix, F::NoSpace},
#ifdef EDQUOT  // not in the Windows C library
        {EDQUOT, ErrorDomain::Posix, F::NoSpace},
#endif
        {EROFS, ErrorDomain::Posix, F::ReadOnly},
        {0, ErrorDomain::Posix, F::None},
        {ENAMETOOLONG, ErrorDomain::Posix, F::None},
        {EEXIST, ErrorDomain::Posix, F::None},
        {ENOTDIR, ErrorDomain::Posix, F::None},
        {EACCES, ErrorDomain::Posix, F::None},
        {EIO, ErrorDomain::Posix, F::None},
        {EINVAL, ErrorDomain::Posix, F::None},
        {112, ErrorDomain::Win32, F::NoSpace},   // ERROR_DISK_FULL
        {39, ErrorDomain::Win32, F::NoSpace},    // ERROR_HANDLE_DISK_FULL
        {1295, ErrorDomain::Win32, F::NoSpace},  // ERROR_DISK_QUOTA_EXCEEDED
        {19, ErrorDomain::Win32, F::ReadOnly},   // ERROR_WRITE_PROTECT
        {0, ErrorDomain::Win32, F::None},
        {5, ErrorDomain::Win32, F::None},    // ERROR_ACCESS_DENIED
        {123, ErrorDomain::Win32, F::None},  // ERROR_INVALID_NAME
        {206, ErrorDomain::Win32, F::None},  // ERROR_FILENAME_EXCED_RANGE
        {80, ErrorDomain::Win32, F::None},   // ERROR_FILE_EXISTS
        {28, ErrorDomain::Win32, F::None},   // a Win32 code equal to ENOSPC is no full disk there
    };
    for (const auto &c : cases) {
        EXPECT_EQ(_destination_fault_of(c.code, c.domain), c.fault)
            << c.code << (c.domain == ErrorDomain::Win32 ? " (Win32)" : " (errno)");
    }
}

TEST(ContentWrite, FailuresOfTheSourceOrOfOneNameAreNoDestinationFault) {
    TempDir tmp;
    writeFile(tmp.file(QStringLiteral("blocker")), "x");
    // 304 characters with the extension, above the limit of 255 that common file systems set for
    // one name.
    const QString longName = QString(300, QLatin1Char('n')) + QStringLiteral(".jpg");
    struct Case {
        const char *what;
        // Each case takes the failure record as a pointer, so that the same write can be run with
        // a record and with nullptr.
        std::function<bool(WriteFailure *)> write;
    };
    const Case cases[] = {
        {"missing source",
         [&](WriteFailure *why) {
             return _copy_file_to_path(tmp.file(QStringLiteral("missing.jpg")),
                                       tmp.file(QStringLiteral("a/x")), why);
         }},
        {"missing entry",
         [&](WriteFailure *why) {
             return _write_zip_member_to_path(zipFixture("plain.zip"), QStringLiteral("missing.jpg"),
                                              tmp.file(QStringLiteral("a/y")), why);
         }},
        {"wrong CRC",
         [&](WriteFailure *why) {
             // The archive is built anew on each run of the case, which keeps the second run
             // independent of the first.
             return _write_zip_member_to_path(zipWithWrongCrc(tmp, "plain.zip", "photos/seq.txt"),
                                              QStringLiteral("photos/seq.txt"),
                                              tmp.file(QStringLiteral("a/z")), why);
         }},
        {"folder in the way",
         [&](WriteFailure *why) {
             return _copy_file_to_path(imageFixture("photo.png"), tmp.file(QStringLiteral("blocker/x.png")),
                                       why);
         }},
        {"name too long",
         [&](WriteFailure *why) {
             return _copy_file_to_path(imageFixture("photo.png"), tmp.file(QStringLiteral("a/") + longName),
                                       why);
         }},
    };
    for (const Case &c : cases) {
        // A fresh record for each case, so that no message from the previous one can satisfy the
        // checks.
        WriteFailure why;
        EXPECT_FALSE(c.write(&why)) << c.what;
        // None does not mean success: the return value says that the write failed, the fault only
        // whether the destination as a whole is to blame. The message is filled in either way.
        EXPECT_EQ(why.fault, DestinationFault::None) << c.what << ": " << why.message.toStdString();
        EXPECT_FALSE(why.message.isEmpty()) << c.what;
        // The record is optional. Running the failed write again must give false again, as the
        // first attempt left nothing that would change the outcome.
        EXPECT_FALSE(c.write(nullptr)) << c.what;
    }
}

TEST(ContentWrite, AFullOrReadOnlyDiskIsReportedAndLeavesNoPartialFile) {
    // Mounting a file system needs rights that a test run may lack, so the test is skipped there
    // instead of failing.
    if (!fault_mounts::canMount()) {
        GTEST_SKIP() << fault_mounts::whyNoMount("a small disk");
    }
    TempDir tmp;
    const QString disk = tmp.file(QStringLiteral("disk"));
    // Declared after tmp and thus destroyed before it, so the mount object goes away before the
    // folder that holds its mount point.
    fault_mounts::Tmpfs tmpfs(disk, 256 * 1024);
    ASSERT_TRUE(tmpfs.mounted()) << tmpfs.error();
    // Larger than the disk: the write runs out of room part-way.
    const QString big = tmp.file(QStringLiteral("big.bin"));
    // 600 KiB against a disk of 256 KiB. The file and the archive made from it lie outside the
    // small disk, so only the writes under test use up its room.
    writeFile(big, QByteArray(600 * 1024, 'b'));
    const QString bigZip = tmp.file(QStringLiteral("big.zip"));
    // The 0 in -q0 stores the data uncompressed. The macro is needed because a fatal assertion
    // inside runTool only leaves that function; without it the test would go on with no archive.
    ASSERT_NO_FATAL_FAILURE(source_tree::runTool(
        QStringLiteral("zip"), {QStringLiteral("-q0"), bigZip, QStringLiteral("big.bin")}, tmp.path()));

    WriteFailure why;
    EXPECT_FALSE(_copy_file_to_path(big, disk + QStringLiteral("/a/big.bin"), &why));
    EXPECT_EQ(why.fault, DestinationFault::NoSpace) << why.message.toStdString();
    // The record keeps the raw errno beside the classified fault, so a log can name the exact
    // cause.
    EXPECT_EQ(why.code, ENOSPC);
    EXPECT_FALSE(why.system_message.isEmpty());
    EXPECT_TRUE(why.message.contains(disk + QStringLiteral("/a/"))) << why.message.toStdString();
    // Cleared between the writes, so the next checks cannot pass on values left by the copy.
    why = {};
    EXPECT_FALSE(_write_zip_member_to_path(bigZip, QStringLiteral("big.bin"),
                                           disk + QStringLiteral("/a/z.bin"), &why));
    EXPECT_EQ(why.fault, DestinationFault::NoSpace) << why.message.toStdString();
    EXPECT_EQ(listing(disk + QStringLiteral("/a")), QStringList());
    // A small file still fits.
    EXPECT_TRUE(_copy_file_to_path(imageFixture("photo.png"), disk + QStringLiteral("/a/photo.png"), &why));

    ASSERT_TRUE(tmpfs.setReadOnly(true));
    // The first target lies in a folder that exists, the second needs a new one. Creating a file
    // and creating a folder must both be reported as ReadOnly.
    for (const QString &target :
         {disk + QStringLiteral("/a/again.png"), disk + QStringLiteral("/new/x.png")}) {
        why = {};
        EXPECT_FALSE(_copy_file_to_path(imageFixture("photo.png"), target, &why));
        EXPECT_EQ(why.fault, DestinationFault::ReadOnly) << why.message.toStdString();
        EXPECT_EQ(why.code, EROFS);
    }
    ASSERT_TRUE(tmpfs.setReadOnly(false));
    EXPECT_EQ(listing(disk + QStringLiteral("/a")), QStringList({QStringLiteral("photo.png")}));
}

// ---- Damage checks ------------------------------------------------------------------------

TEST(DamageChecks, SupportedImageNames) {
    // The extension is what follows the last dot of the last path component, compared without
    // regard to case. So "pic.jpg.json" counts as json, the dot in "pasta.jpg/leiame" belongs to a
    // folder, and ".png" is a name with a leading dot and no extension.
    const std::pair<QString, bool> cases[] = {
        {QStringLiteral("Takeout/Google Fotos/Viagem/IMG_2041.JPG"), true},
        {QStringLiteral("scan.TIFF"), true},
        {QStringLiteral("a\\b\\c.webp"), true},
        {QStringLiteral("x.jpeg"), true},
        {QStringLiteral("x.tif"), true},
        {QStringLiteral("x.png"), true},
        {QStringLiteral("clip.mp4"), false},
        {QStringLiteral("pic.gif"), false},
        {QStringLiteral("pic.heic"), false},
        {QStringLiteral("pic.jpg.json"), false},
        {QStringLiteral(".png"), false},
        {QStringLiteral("pasta.jpg/leiame"), false},
        {QStringLiteral("photo."), false},
        {QStringLiteral(""), false},
        {QString(), false},
    };
    for (const auto &[name, expected] : cases) {
        EXPECT_EQ(_is_supported_image_name(name), expected) << name.toStdString();
    }
}

TEST(DamageChecks, MagicBytes) {
    // Builds a byte array from integers, since a string literal with embedded zero bytes would be
    // cut at the first one when converted.
    const auto bytes = [](std::initializer_list<int> values) {
        QByteArray out;
        for (int v : values) {
            out += char(v);
        }
        return out;
    };
    const QByteArray png = bytes({0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A});
    // The four bytes after RIFF hold a length and may have any value; WEBP follows at offset 8.
    // Twelve bytes are needed, so the head cut to 11 fails.
    const QByteArray webp = QByteArray("RIFF") + bytes({1, 2, 3, 4}) + QByteArray("WEBP");
    struct Case {
        QString ext;
        QByteArray head;
        bool ok;
    };
    // The head must match the signature of the given extension from its first byte. For JPEG, FF
    // D8 is enough. TIFF has two byte orders, and the number 42 must be stored in the order
    // announced: 49 49 goes with 2A 00 and 4D 4D with 00 2A, so mixed pairs are rejected. An
    // extension outside the supported set fails even with a genuine signature, as .gif does, and
    // so does one without its dot.
    const Case cases[] = {
        {QStringLiteral(".JPG"), bytes({0xFF, 0xD8, 0xFF, 0xE0, 0x00}), true},
        {QStringLiteral(".jpeg"), bytes({0xFF, 0xD8}), true},
        {QStringLiteral(".jpg"), bytes({0xFF}), false},
        {QStringLiteral(".jpg"), bytes({0x00, 0xFF, 0xD8}), false},
        {QStringLiteral(".png"), png + "more", true},
        {QStringLiteral(".png"), png.left(7), false},
        {QStringLiteral(".webp"), webp, true},
        {QStringLiteral(".webp"), webp.left(11), false},
        {QStringLiteral(".webp"), QByteArray("RIFF") + bytes({1, 2, 3, 4}) + QByteArray("WAVE"), false},
        {QStringLiteral(".tif"), bytes({0x49, 0x49, 0x2A, 0x00}), true},
        {QStringLiteral(".tiff"), bytes({0x4D, 0x4D, 0x00, 0x2A}), true},
        {QStringLiteral(".tif"), bytes({0x49, 0x49, 0x00, 0x2A}), false},
        {QStringLiteral(".tif"), bytes({0x4D, 0x4D, 0x2A, 0x00}), false},
        {QStringLiteral(".tif"), bytes({0x49, 0x49, 0x2B, 0x00}), false},
        {QStringLiteral(".tif"), bytes({0x4D, 0x4D, 0x00, 0x2B}), false},
        {QStringLiteral(".gif"), QByteArray("GIF89a"), false},
        {QString(), bytes({0xFF, 0xD8}), false},
        {QStringLiteral(".png"), QByteArray(), false},
        {QStringLiteral("jpg"), bytes({0xFF, 0xD8}), false},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(_magic_bytes_ok(c.ext, c.head), c.ok)
            << c.ext.toStdString() << " " << c.head.toHex().constData();
    }
}

TEST(DamageChecks, HeadBytesComeStraightFromTheSource) {
    TempDir tmp;
    const QString loose = tmp.file(QStringLiteral("ten.bin"));
    writeFile(loose, "0123456789");
    // A source shorter than the requested length yields what it has, without padding and without
    // an error.
    EXPECT_EQ(_read_head_bytes_for_item(looseItem(loose)), QByteArray("0123456789"));
    EXPECT_EQ(_read_head_bytes_for_item(looseItem(loose), 4), QByteArray("0123"));

    // An entry of several MiB, made with Info-ZIP.
    QByteArray big;
    // Different numbers keep the text from being one repeated pattern. The entry spans at least
    // five chunks, far more than the head that is asked for.
    for (qint64 i = 0; big.size() < 5 * CHUNK_SIZE; ++i) {
        big += QByteArray::number(i * 7919) + ' ';
    }
    writeFile(tmp.file(QStringLiteral("big.txt")), big);
    ASSERT_NO_FATAL_FAILURE(source_tree::runTool(
        QStringLiteral("zip"), {QStringLiteral("-q"), QStringLiteral("big.zip"), QStringLiteral("big.txt")},
        tmp.path()));
    // With no length given, the head is 32 bytes, enough for the longest signature checked above,
    // which takes 12.
    EXPECT_EQ(
        _read_head_bytes_for_item(entryItem(tmp.file(QStringLiteral("big.zip")), QStringLiteral("big.txt"))),
        big.left(32));

    // A head that cannot be read comes back empty instead of as an exception, for loose files and
    // for entries. _magic_bytes_ok rejects an empty head, so such an item fails the damage check
    // without special handling.
    const MediaItem failing[] = {
        looseItem(tmp.file(QStringLiteral("missing.jpg"))),
        looseItem(tmp.path()),
        entryItem(zipFixture("not_a_zip.zip"), QStringLiteral("a.jpg")),
        entryItem(zipFixture("plain.zip"), QStringLiteral("missing.jpg")),
        entryItem(zipFixture("zipcrypto.zip"), QStringLiteral("seq.txt")),
    };
    for (const MediaItem &item : failing) {
        EXPECT_EQ(_read_head_bytes_for_item(item), QByteArray()) << item.origin.toStdString();
    }
    // An empty entry gives the same result as an unreadable one; the two cannot be told apart from
    // the head alone.
    EXPECT_EQ(_read_head_bytes_for_item(entryItem(zipFixture("plain.zip"), QStringLiteral("empty.txt"))),
              QByteArray());
}

TEST(DamageChecks, StructuralCheckReportsByValue) {
    TempDir tmp;
    const std::pair<bool, QString> passed{true, QString()};
    // The reason is one fixed string, the same for a missing file as for a damaged one, so callers
    // can compare it but learn no detail from it.
    const std::pair<bool, QString> failed{false, QStringLiteral("pillow_verify_failed")};
    EXPECT_EQ(_pillow_verify_file(imageFixture("photo.png")), passed);
    EXPECT_EQ(_pillow_verify_file(imageFixture("photo.jpg")), passed);
    EXPECT_EQ(_pillow_verify_file(tmp.file(QStringLiteral("missing.png"))), failed);
    // A .jpg whose first three bytes are FF D8 00 passes the head check but not this one.
    QByteArray jpeg = readFile(imageFixture("photo.jpg"));
    // After FF D8 the next marker has to begin with FF. Overwriting that byte breaks the structure
    // but leaves the two bytes that the head check looks at.
    jpeg[2] = '\0';
    writeFile(tmp.file(QStringLiteral("bad.jpg")), jpeg);
    EXPECT_TRUE(_magic_bytes_ok(QStringLiteral(".jpg"), jpeg.left(32)));
    EXPECT_EQ(_pillow_verify_file(tmp.file(QStringLiteral("bad.jpg"))), failed);
}

// ---- Progress ------------------------------------------------------------------------------

TEST(SafeProgress, ClampsCutsAndSwallows) {
    std::vector<std::pair<int, QString>> seen;
    const ProgressCB sink = [&](int pct, const QString &msg) { seen.emplace_back(pct, msg); };
    // Values outside 0 to 100 are pulled to the nearer end, and fractions are cut off, not
    // rounded: 42.9 arrives as 42.
    const std::pair<double, int> percentages[] = {{-5, 0},    {150, 100}, {0, 0},
                                                  {100, 100}, {42.9, 42}, {-0.5, 0}};
    for (const auto &[pct, expected] : percentages) {
        seen.clear();
        _safe_progress(sink, pct, QStringLiteral("m"));
        ASSERT_EQ(seen.size(), 1u);
        EXPECT_EQ(seen[0].first, expected) << pct;
    }
    seen.clear();
    // NaN cannot be clamped or converted to an int in a defined way, so the whole call is dropped
    // and the callback does not run.
    _safe_progress(sink, std::numeric_limits<double>::quiet_NaN(), QStringLiteral("m"));
    EXPECT_TRUE(seen.empty());

    seen.clear();
    _safe_progress(sink, 1, QString(300, QLatin1Char('x')));
    _safe_progress(sink, 1, QString());
    // 219 letters and a character outside the BMP make 220 code points.
    const QString emoji = QString::fromUcs4(U"\U0001F4F7");
    // Messages are cut at 220 code points, not UTF-16 units. The emoji takes two units, so this
    // text keeps 221 of them; cutting at 220 units would split the surrogate pair and leave half a
    // character.
    _safe_progress(sink, 1, QString(219, QLatin1Char('a')) + emoji + QStringLiteral("tail"));
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[0].second, QString(220, QLatin1Char('x')));
    EXPECT_EQ(seen[1].second, QString());
    EXPECT_EQ(seen[2].second, QString(219, QLatin1Char('a')) + emoji);

    // An exception from the listener must not reach the caller, since a faulty display would
    // otherwise stop the work being reported on.
    EXPECT_NO_THROW(
        _safe_progress([](int, const QString &) { throw std::runtime_error("sink"); }, 1, QString()));
    EXPECT_NO_THROW(_safe_progress(ProgressCB(), 1, QStringLiteral("nobody listens")));
}

// ---- Error log --------------------------------------------------------------------------------

TEST(ErrorLog, AppendsOneRecordPerFailureInTheFixedLayout) {
    TempDir tmp;
    // Neither folder exists yet, so the first call has to create the path before it can write the
    // log; the next two append to the same file.
    const QString root = tmp.file(QStringLiteral("new/dest"));
    _write_error_log(root, trv::OSError(QStringLiteral("disk full")));
    _write_error_log(root, std::runtime_error("boom"));
    _write_error_log(root, std::runtime_error("line one\nline two"));
    const QByteArray log = readFile(root + QStringLiteral("/backup_error.log"));
    ASSERT_FALSE(log.isEmpty());
    // Looks for a line feed preceded by anything other than a carriage return. The two-line
    // message matters here, as its inner line break has to be converted too.
    EXPECT_FALSE(QString::fromUtf8(log).contains(QRegularExpression(QStringLiteral("[^\r]\n"))))
        << "every line ends in CR LF";

    const QString text = QString::fromUtf8(log);
    const QString equals(72, QLatin1Char('='));
    // One record is an empty line, a rule of 72 equals signs, the local time, a line with the
    // error's type and text, then the trace lines up to the next empty line. The last group is
    // lazy, so it stops at the first empty line and does not swallow the following record.
    const QRegularExpression record(
        QStringLiteral("\r\n%1\r\n(\\d{4}-\\d{2}-\\d{2} \\d{2}:\\d{2}:\\d{2})\r\n(.*?)\r\n((?:.*\r\n)*?)\r\n")
            .arg(equals));
    auto it = record.globalMatch(text);
    QStringList kinds, traces, stamps;
    qsizetype covered = 0;
    while (it.hasNext()) {
        const auto m = it.next();
        // Each match has to start where the one before ended, and the last must end with the text.
        // Together this shows that nothing stands before, between or after the records.
        EXPECT_EQ(m.capturedStart(), covered) << "records follow each other directly";
        covered = m.capturedEnd();
        stamps << m.captured(1);
        kinds << m.captured(2);
        traces << m.captured(3);
    }
    EXPECT_EQ(covered, text.size());
    // Fatal on purpose, because the checks below index all three records.
    ASSERT_EQ(kinds.size(), 3);
    EXPECT_EQ(kinds[0], QStringLiteral("OSError: OSError('disk full')"));
    EXPECT_EQ(kinds[1], QStringLiteral("std::runtime_error: std::runtime_error('boom')"));
    // For a trv error the trace ends with the type and the message, after at least one line of
    // call trace. A standard exception carries no trace, so its part is the message alone.
    EXPECT_TRUE(traces[0].endsWith(QStringLiteral("OSError: disk full\r\n"))) << traces[0].toStdString();
    EXPECT_GT(traces[0].count(QStringLiteral("\r\n")), 1) << "the call trace precedes the last line";
    EXPECT_EQ(traces[1], QStringLiteral("std::runtime_error: boom\r\n"));
    // In the heading line a line break inside the message is written as a backslash and n, which
    // keeps that part of the record on one line. The trace below shows the real break.
    EXPECT_EQ(kinds[2], QStringLiteral("std::runtime_error: std::runtime_error('line one\\nline two')"));
    EXPECT_EQ(traces[2], QStringLiteral("std::runtime_error: line one\r\nline two\r\n"));
    const QDateTime written = QDateTime::fromString(stamps[0], QStringLiteral("yyyy-MM-dd HH:mm:ss"));
    // The stamp is compared with the local clock; a minute of tolerance covers slow runs.
    EXPECT_LE(std::abs(written.secsTo(QDateTime::currentDateTime())), 60);
}

TEST(ErrorLog, UnwritableRootsAreSilent) {
    TempDir tmp;
    writeFile(tmp.file(QStringLiteral("file")), "x");
    // The root is an existing file, so no log can be created below it. The logger runs while
    // another failure is being handled, so it must neither throw nor harm that file.
    EXPECT_NO_THROW(_write_error_log(tmp.file(QStringLiteral("file")), trv::OSError(QStringLiteral("a"))));
    EXPECT_NO_THROW(_write_error_log(QString(), trv::OSError(QStringLiteral("a"))));
    EXPECT_EQ(readFile(tmp.file(QStringLiteral("file"))), QByteArray("x"));
    // A lone surrogate from a Windows file name is left out, the rest written.
    const QString lone = QStringLiteral("name ") + QChar(0xD800) + QStringLiteral(" end");
    _write_error_log(tmp.path(), trv::OSError(lone));
    const QByteArray log = readFile(tmp.file(QStringLiteral("backup_error.log")));
    EXPECT_TRUE(log.contains("OSError('name  end')"));
}
