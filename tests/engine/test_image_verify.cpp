#include <zlib.h>

#include <QtEndian>

#include "image_verify.h"
#include "test_support.h"

using namespace test_support;
using image_verify::Format;
using image_verify::ImageError;

namespace {

QByteArray imageFixture(const char *name) {
    return readFile(fixturePath(QStringLiteral("images/") + QLatin1String(name)));
}

// Writes the bytes into the temporary folder and verifies them.
image_verify::ImageInfo verifyBytes(const TempDir &tmp, const QByteArray &bytes) {
    const QString path = tmp.file(QStringLiteral("image.bin"));
    QFile::remove(path);
    writeFile(path, bytes);
    return image_verify::verifyFile(path);
}

bool passes(const TempDir &tmp, const QByteArray &bytes) {
    try {
        verifyBytes(tmp, bytes);
        return true;
    } catch (const ImageError &) {
        return false;
    }
}

// The PNG fixture with another size in its header, the header's CRC made right again.
QByteArray pngWithSize(quint32 width, quint32 height) {
    QByteArray png = imageFixture("photo.png");
    qToBigEndian(width, png.data() + 16);
    qToBigEndian(height, png.data() + 20);
    const auto crc = quint32(crc32(0, reinterpret_cast<const Bytef *>(png.constData() + 12), 17));
    qToBigEndian(crc, png.data() + 29);
    return png;
}

qsizetype pngChunk(const QByteArray &png, const char *type) {
    return png.indexOf(type) - 4;  // start of the chunk's length field
}

}  // namespace

TEST(ImageVerify, SoundImagesOfEveryFormatPassWithTheirSize) {
    struct Case {
        const char *file;
        Format format;
    };
    const Case cases[] = {
        {"photo.jpg", Format::Jpeg},        {"photo.png", Format::Png},
        {"photo_lossy.webp", Format::Webp}, {"photo_lossless.webp", Format::Webp},
        {"photo_alpha.webp", Format::Webp}, {"photo_le.tif", Format::Tiff},
        {"photo_be.tif", Format::Tiff},
    };
    for (const Case &c : cases) {
        const auto info =
            image_verify::verifyFile(fixturePath(QStringLiteral("images/") + QLatin1String(c.file)));
        EXPECT_EQ(info.format, c.format) << c.file;
        EXPECT_EQ(info.width, 48) << c.file;
        EXPECT_EQ(info.height, 32) << c.file;
    }
}

TEST(ImageVerify, FormatComesFromTheContentNotTheName) {
    TempDir tmp;
    const QString path = tmp.file(QStringLiteral("really_a_png.jpg"));
    writeFile(path, imageFixture("photo.png"));
    EXPECT_EQ(image_verify::verifyFile(path).format, Format::Png);
    EXPECT_FALSE(passes(tmp, QByteArray("GIF89a") + QByteArray(32, '\0')));
    EXPECT_FALSE(passes(tmp, {}));
    // JPEG only with FF D8 FF; WebP only with a VP8, VP8L or VP8X chunk at byte 12.
    QByteArray jpeg = imageFixture("photo.jpg");
    jpeg[2] = '\0';
    EXPECT_FALSE(passes(tmp, jpeg));
    QByteArray webp = imageFixture("photo_lossy.webp");
    webp.replace(12, 4, "VP9 ");
    EXPECT_FALSE(passes(tmp, webp));
    EXPECT_THROW(image_verify::verifyFile(tmp.file(QStringLiteral("missing.png"))), trv::OSError);
}

TEST(ImageVerify, PngChunksAreCheckedUpToTheEnd) {
    TempDir tmp;
    const QByteArray png = imageFixture("photo.png");
    const qsizetype idat = pngChunk(png, "IDAT");
    const qsizetype iend = pngChunk(png, "IEND");
    ASSERT_GT(idat, 0);
    ASSERT_GT(iend, idat);

    QByteArray changedData = png;
    changedData[idat + 10] = char(changedData[idat + 10] ^ 0x01);
    EXPECT_FALSE(passes(tmp, changedData));

    QByteArray changedCrc = png;
    changedCrc[iend - 1] = char(changedCrc[iend - 1] ^ 0x01);  // last byte of IDAT's CRC
    EXPECT_FALSE(passes(tmp, changedCrc));

    EXPECT_FALSE(passes(tmp, png.left(iend)));       // cut before the end chunk
    EXPECT_FALSE(passes(tmp, png.left(idat + 20)));  // cut inside the data
    EXPECT_FALSE(passes(tmp, png.left(8)));          // the signature alone
    EXPECT_TRUE(passes(tmp, png.left(iend + 8)));    // the end chunk's own CRC is not read
}

TEST(ImageVerify, PixelLimitFromTheHeader) {
    TempDir tmp;
    struct Case {
        quint32 width, height;
        bool ok;
    };
    const Case cases[] = {
        {20000, 10000, false}, {13000, 13000, true},  {17895697, 10, true},  // exactly 178,956,970
        {178956971, 1, false}, {178956971, 0, false},                        // 0 counts as 1
    };
    for (const Case &c : cases) {
        EXPECT_EQ(passes(tmp, pngWithSize(c.width, c.height)), c.ok) << c.width << "x" << c.height;
    }
    QByteArray jpeg = imageFixture("photo.jpg");
    const qsizetype sof = jpeg.indexOf("\xFF\xC0");
    ASSERT_GT(sof, 0);
    qToBigEndian<quint16>(10000, jpeg.data() + sof + 5);
    qToBigEndian<quint16>(20000, jpeg.data() + sof + 7);
    EXPECT_FALSE(passes(tmp, jpeg));
    QByteArray webp = imageFixture("photo_alpha.webp");  // VP8X canvas: 24-bit sizes less one
    webp[24] = webp[25] = webp[26] = webp[27] = webp[28] = webp[29] = char(0xFF);
    EXPECT_FALSE(passes(tmp, webp));
}

TEST(ImageVerify, JpegMarkerSegmentsUpToTheScan) {
    TempDir tmp;
    const QByteArray jpeg = imageFixture("photo.jpg");
    const qsizetype sos = jpeg.indexOf("\xFF\xDA");
    ASSERT_GT(sos, 0);
    // Compressed data cut short is not looked at.
    EXPECT_TRUE(passes(tmp, jpeg.left(sos + 20)));
    EXPECT_FALSE(passes(tmp, jpeg.left(sos + 5)));  // scan header cut
    EXPECT_FALSE(passes(tmp, jpeg.left(100)));      // inside the tables
    QByteArray noMarker = jpeg;
    noMarker[jpeg.indexOf("\xFF\xC0")] = 'x';
    EXPECT_FALSE(passes(tmp, noMarker));
    QByteArray badLength = jpeg;
    qToBigEndian<quint16>(1, badLength.data() + 4);  // the first segment's length
    EXPECT_FALSE(passes(tmp, badLength));

    // Stray bytes between two segments (some cameras pad their segments) do not make
    // an image that every viewer shows a damaged one.
    const qsizetype afterApp0 = 4 + qFromBigEndian<quint16>(jpeg.constData() + 4);
    ASSERT_EQ(quint8(jpeg.at(afterApp0)), 0xFF);
    for (const QByteArray &stray : {QByteArray(7, '\0'), QByteArray("junk\xFF\x00pad", 9)}) {
        EXPECT_TRUE(passes(tmp, QByteArray(jpeg).insert(afterApp0, stray))) << stray.toHex().constData();
    }
    // But a file with nothing after its opening marker holds no image.
    EXPECT_FALSE(passes(tmp, QByteArray("\xFF\xD8\xFF", 3) + QByteArray(200 * 1024, '\0')));
}

TEST(ImageVerify, WebpChunkLayout) {
    TempDir tmp;
    for (const char *name : {"photo_lossy.webp", "photo_lossless.webp", "photo_alpha.webp"}) {
        const QByteArray webp = imageFixture(name);
        EXPECT_FALSE(passes(tmp, webp.left(webp.size() - 1))) << name;  // shorter than its RIFF size
        QByteArray longChunk = webp;
        qToLittleEndian<quint32>(quint32(webp.size()), longChunk.data() + 16);  // first chunk too long
        EXPECT_FALSE(passes(tmp, longChunk)) << name;
    }
    QByteArray noKeyFrame = imageFixture("photo_lossy.webp");
    noKeyFrame[23] = '\0';  // VP8 start code
    EXPECT_FALSE(passes(tmp, noKeyFrame));
}

TEST(ImageVerify, TiffHeaderAndFirstDirectory) {
    TempDir tmp;
    for (const char *name : {"photo_le.tif", "photo_be.tif"}) {
        const QByteArray tiff = imageFixture(name);
        const bool big = tiff.startsWith("MM");
        const quint32 ifd = big ? qFromBigEndian<quint32>(tiff.constData() + 4)
                                : qFromLittleEndian<quint32>(tiff.constData() + 4);
        EXPECT_FALSE(passes(tmp, tiff.left(ifd + 20))) << name;  // directory cut
        QByteArray farIfd = tiff;
        big ? qToBigEndian<quint32>(1 << 20, farIfd.data() + 4)
            : qToLittleEndian<quint32>(1 << 20, farIfd.data() + 4);
        EXPECT_FALSE(passes(tmp, farIfd)) << name;
    }
    // BigTIFF is not taken.
    QByteArray bigTiff = imageFixture("photo_le.tif");
    bigTiff[2] = 0x2B;
    EXPECT_FALSE(passes(tmp, bigTiff));
}
