// Every seed of the fuzzers and every input that once broke a reader, run through the
// same target function as the fuzzer. A broken contract aborts the test program.

#include <gtest/gtest.h>

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QString>

#include "fuzz_targets.h"
#include "image_verify.h"

namespace {

using Target = int (*)(const std::uint8_t *, std::size_t);

QString fixtures(const QString &relative) {
    return QStringLiteral(TREVALO_FIXTURES_DIR "/") + relative;
}

void runFile(Target target, const QString &path) {
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly)) << path.toStdString();
    const QByteArray data = file.readAll();
    SCOPED_TRACE(path.toStdString());
    EXPECT_EQ(target(reinterpret_cast<const std::uint8_t *>(data.constData()), std::size_t(data.size())), 0);
}

// Runs every file below each folder; returns how many there were.
int runFolders(Target target, const QStringList &folders) {
    int count = 0;
    for (const QString &folder : folders) {
        QDirIterator it(fixtures(folder), QDir::Files, QDirIterator::Subdirectories);
        while (it.hasNext()) {
            runFile(target, it.next());
            ++count;
        }
    }
    return count;
}

}  // namespace

TEST(FuzzSeeds, EverySeedAndCommittedInputPasses) {
    EXPECT_GT(
        runFolders(fuzz_targets::zip_archive, {QStringLiteral("zip"), QStringLiteral("fuzz/zip_archive")}),
        0);
    EXPECT_GT(runFolders(fuzz_targets::image_structure,
                         {QStringLiteral("images"), QStringLiteral("fuzz/image_structure")}),
              0);
    EXPECT_GT(runFolders(fuzz_targets::settings_document, {QStringLiteral("fuzz/seeds/settings_document"),
                                                           QStringLiteral("fuzz/settings_document")}),
              0);
    EXPECT_GT(runFolders(fuzz_targets::policy_response, {QStringLiteral("fuzz/seeds/policy_response"),
                                                         QStringLiteral("fuzz/policy_response")}),
              0);
}

TEST(FuzzSeeds, EmptyInputPassesEveryTarget) {
    for (Target target : {fuzz_targets::zip_archive, fuzz_targets::image_structure,
                          fuzz_targets::settings_document, fuzz_targets::policy_response}) {
        EXPECT_EQ(target(nullptr, 0), 0);
    }
}

// Inputs that once broke a reader, each with what it showed.

TEST(FuzzFindings, PngWhoseSidesOverflowTheirProductIsRefused) {
    // IHDR of 4294967295 x 4294967099 pixels: the product wrapped below the pixel limit,
    // so an image of absurd size passed the check (valid CRCs throughout).
    const QString png = fixtures(QStringLiteral("fuzz/image_structure/png_ihdr_size_overflow.png"));
    EXPECT_THROW(image_verify::verifyFile(png), image_verify::ImageError);
    runFile(fuzz_targets::image_structure, png);
    // The fuzzer's own input, with a bad CRC after the same header.
    runFile(fuzz_targets::image_structure,
            fixtures(QStringLiteral("fuzz/image_structure/png_ihdr_size_overflow_raw.png")));
}

TEST(FuzzFindings, LzmaEntryClaimingAHugeDictionaryStaysWithinItsSize) {
    // The LZMA properties of a 108,894-byte entry announce a dictionary of 3.4 GiB, which
    // the decoder allocated in full. tools/fuzz.sh replays this input under a malloc limit.
    runFile(fuzz_targets::zip_archive,
            fixtures(QStringLiteral("fuzz/zip_archive/lzma_dictionary_of_gigabytes.zip")));
}

TEST(FuzzFindings, LzmaEntryClaimingAHugeDictionaryAndSizeIsRefused) {
    // Both the properties and the directory announce 3.4 GiB, so the size no longer bounds
    // the dictionary; the reader refuses it. tools/fuzz.sh replays this under a malloc limit.
    runFile(fuzz_targets::zip_archive,
            fixtures(QStringLiteral("fuzz/zip_archive/lzma_dictionary_and_size_of_gigabytes.zip")));
}

TEST(FuzzFindings, Zip64SizeBeyondAnyFileIsNotListedAsNegative) {
    // A ZIP64 field stating 2^64 - 256 bytes came out of the listing as -256. Found by the
    // fuzzer in CI; this is the same field patched into the committed ZIP64 fixture.
    runFile(fuzz_targets::zip_archive,
            fixtures(QStringLiteral("fuzz/zip_archive/zip64_size_beyond_any_file.zip")));
}

TEST(FuzzFindings, AnEmptyEntryReadsAsEmptyWithoutItsLocalHeader) {
    // An entry stating no bytes whose local header lies beyond the file: libzip gives it as
    // empty without looking there, so our own reading of plain archives must too.
    runFile(fuzz_targets::zip_archive,
            fixtures(QStringLiteral("fuzz/zip_archive/empty_entry_whose_local_header_is_missing.zip")));
}

TEST(FuzzFindings, ACodePage437NameWithACarriageReturnIsListedAsLibzipListsIt) {
    // libzip gives the glyph of code page 437 for a carriage return in a name that is not
    // ASCII, so such a name is left to libzip.
    runFile(fuzz_targets::zip_archive,
            fixtures(QStringLiteral("fuzz/zip_archive/code_page_437_name_with_a_carriage_return.zip")));
}
