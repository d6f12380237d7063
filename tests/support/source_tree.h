#pragma once

// Builds backup sources at test time with the real tools: images made by ImageMagick's
// `convert`, archives made by `7z` (which marks UTF-8 names, as Takeout archives do)
// or by Info-ZIP's `zip`.

#include <gtest/gtest.h>

#include <QByteArray>
#include <QCryptographicHash>
#include <QDateTime>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QMap>
#include <QRandomGenerator>
#include <QString>
#include <QStringList>
#include <QTimeZone>

#include "host_process.h"
#include "test_support.h"

namespace source_tree {

inline QString sha1Hex(const QByteArray &bytes) {
    return QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha1).toHex());
}

// Runs a tool to its end; a failure fails the test with the tool's output.
inline void runTool(const QString &program, const QStringList &args, const QString &workdir = {}) {
    test_support::HostProcess p(program, args, {workdir, {}, {}});
    ASSERT_TRUE(p.started()) << program.toStdString() << " did not start";
    ASSERT_TRUE(p.waitForFinished(120000)) << program.toStdString() << " did not finish";
    ASSERT_EQ(p.exitCode(), 0) << program.toStdString() << " " << args.join(u' ').toStdString() << "\n"
                               << p.output().toStdString();
}

// The fixed time given to files whose names carry no date (2022-05-10 12:00 UTC).
inline QDateTime fixedTime() {
    return QDateTime(QDate(2022, 5, 10), QTime(12, 0, 0), QTimeZone::utc());
}

inline void setMtime(const QString &path, const QDateTime &when = fixedTime()) {
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::ReadWrite)) << path.toStdString();
    ASSERT_TRUE(f.setFileTime(when, QFileDevice::FileModificationTime)) << path.toStdString();
}

inline void writeWithTime(const QString &path, const QByteArray &content,
                          const QDateTime &when = fixedTime()) {
    test_support::writeFile(path, content);
    setMtime(path, when);
}

// A real image of the given size and colours; the format follows the extension of
// `path`. Returns its bytes.
inline QByteArray makeImage(const QString &path, int width, int height, const QString &from,
                            const QString &to) {
    QDir().mkpath(QFileInfo(path).absolutePath());
    runTool(QStringLiteral("convert"),
            {QStringLiteral("-size"), QStringLiteral("%1x%2").arg(width).arg(height),
             QStringLiteral("gradient:%1-%2").arg(from, to), QStringLiteral("+set"),
             QStringLiteral("date:create"), QStringLiteral("+set"), QStringLiteral("date:modify"), path});
    setMtime(path);
    return test_support::readFile(path);
}

// A PNG whose first data chunk no longer matches its CRC-32 (one data byte flipped).
inline QByteArray withBadPngCrc(QByteArray png) {
    const qsizetype idat = png.indexOf("IDAT");
    EXPECT_GT(idat, 0);
    png[idat + 6] = char(png[idat + 6] ^ 0x5A);
    return png;
}

// The marker segments of a real JPEG up to its scan header, for generated photos.
inline QByteArray jpegHead(const QString &scratch) {
    const QString path = scratch + QStringLiteral("/head.jpg");
    const QByteArray data = makeImage(path, 32, 24, QStringLiteral("red"), QStringLiteral("blue"));
    qsizetype pos = 2;
    while (pos + 4 <= data.size()) {
        const auto marker = quint8(data[pos + 1]);
        const int length = (quint8(data[pos + 2]) << 8) | quint8(data[pos + 3]);
        pos += 2 + length;
        if (marker == 0xDA) {
            return data.left(pos);
        }
    }
    ADD_FAILURE() << "no scan header in the JPEG made by convert";
    return {};
}

// A photo that passes the head and structure checks: a real head, unique bytes, EOI.
inline QByteArray generatedPhoto(const QByteArray &head, QRandomGenerator &rng, int bodySize) {
    QByteArray body(bodySize, Qt::Uninitialized);
    for (qsizetype k = 0; k < body.size(); ++k) {
        body[k] = char(rng.bounded(0, 0xFF));  // never 0xFF: no stray marker
    }
    return head + body + QByteArray("\xFF\xD9", 2);
}

enum class ZipTool { SevenZip, InfoZip };

// Archives the contents of `folder` (entry names relative to it) into `zipPath`.
inline void zipFolder(const QString &zipPath, const QString &folder, ZipTool tool) {
    QDir().mkpath(QFileInfo(zipPath).absolutePath());
    const QString target = QFileInfo(zipPath).absoluteFilePath();
    if (tool == ZipTool::SevenZip) {
        runTool(QStringLiteral("7z"),
                {QStringLiteral("a"), QStringLiteral("-tzip"), QStringLiteral("-bd"), target,
                 QStringLiteral(".")},
                folder);
    } else {
        runTool(
            QStringLiteral("zip"),
            {QStringLiteral("-q"), QStringLiteral("-r"), QStringLiteral("-X"), target, QStringLiteral(".")},
            folder);
    }
}

// Every regular file under `root` (relative path -> bytes), skipping the index folder.
inline QMap<QString, QByteArray> treeFiles(const QString &root) {
    QMap<QString, QByteArray> files;
    QDirIterator it(root, QDir::Files | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
    const QDir base(root);
    while (it.hasNext()) {
        const QString path = it.next();
        const QString rel = base.relativeFilePath(path);
        if (!rel.startsWith(QStringLiteral(".trv-index/"))) {
            files.insert(rel, test_support::readFile(path));
        }
    }
    return files;
}

// The realistic source of the organiser's end-to-end tests. `content` maps a label to
// the bytes written under it, so that tests can name hashes.
struct RealisticSource {
    QString root;
    QMap<QString, QByteArray> content;
};

// root/
//   takeout-20240101T000000Z-001.zip  Takeout: album "Férias 2019" (photo, PNG, video,
//                                     a .jpg that is no JPEG, a PNG with a bad CRC, a
//                                     .json), and Takeout/Drive/scan_20200202.jpg
//   takeout-20240101T000000Z-002.zip  Takeout: album "Álbum Cópias" (only copies of
//                                     archive 1), album "Praia" (one new photo)
//   takeout-20240101T000000Z-003.zip  a plain archive (no Takeout/Google Fotos/)
//   outros.zip                        not Takeout-named: never read
//   IMG_20210301_090000.jpg, notes.txt
//   sub/IMG_20210301_090000.jpg       other content, same place: a name clash
//   sub/movie.MOV
//   sub/deeper/deepest/IMG_20150101_000000.jpg   copy of the plain archive's photo
//   sub/deeper/foto sem data.png
inline RealisticSource buildRealisticSource(const QString &root, const QString &scratch) {
    RealisticSource src{root, {}};
    auto &c = src.content;
    const QString stage = scratch + QStringLiteral("/stage");
    const auto img = [&](const QString &label, const QString &ext, int w, int h, const char *from,
                         const char *to) {
        c[label] = makeImage(scratch + QStringLiteral("/img/") + label + ext, w, h, QLatin1String(from),
                             QLatin1String(to));
    };
    img(QStringLiteral("J1"), QStringLiteral(".jpg"), 40, 30, "red", "blue");
    img(QStringLiteral("J2"), QStringLiteral(".jpg"), 40, 30, "green", "white");
    img(QStringLiteral("J3"), QStringLiteral(".jpg"), 48, 32, "orange", "black");
    img(QStringLiteral("J4"), QStringLiteral(".jpg"), 30, 40, "yellow", "navy");
    img(QStringLiteral("J5"), QStringLiteral(".jpg"), 36, 36, "purple", "pink");
    img(QStringLiteral("J6"), QStringLiteral(".jpg"), 50, 20, "gray", "cyan");
    img(QStringLiteral("J7"), QStringLiteral(".jpg"), 20, 50, "brown", "lime");
    img(QStringLiteral("P1"), QStringLiteral(".png"), 16, 16, "blue", "white");
    img(QStringLiteral("P2"), QStringLiteral(".png"), 24, 12, "red", "yellow");
    img(QStringLiteral("PX"), QStringLiteral(".png"), 20, 20, "teal", "gold");
    c[QStringLiteral("PBAD")] = withBadPngCrc(c[QStringLiteral("PX")]);
    c[QStringLiteral("BADJ")] = QByteArray("this is not a JPEG at all, only text\n");
    c[QStringLiteral("V1")] = QByteArray(
                                  "\x00\x00\x00\x18"
                                  "ftypmp42",
                                  12) +
                              QByteArray(5000, 'v');
    c[QStringLiteral("V2")] = QByteArray(
                                  "\x00\x00\x00\x14"
                                  "ftypqt  ",
                                  12) +
                              QByteArray(7000, 'q');
    c[QStringLiteral("JSON")] = QByteArray("{\"title\": \"IMG_20190704_101010.jpg\"}");

    const auto put = [&](const QString &dir, const QString &rel, const QString &label) {
        writeWithTime(dir + u'/' + rel, c[label]);
    };
    const QString a = stage + QStringLiteral("/A");
    put(a, QStringLiteral("Takeout/Google Fotos/Férias 2019/IMG_20190704_101010.jpg"), QStringLiteral("J1"));
    put(a, QStringLiteral("Takeout/Google Fotos/Férias 2019/IMG_20190704_101010.jpg.json"),
        QStringLiteral("JSON"));
    put(a, QStringLiteral("Takeout/Google Fotos/Férias 2019/IMG_20190705_120000.png"), QStringLiteral("P1"));
    put(a, QStringLiteral("Takeout/Google Fotos/Férias 2019/VID_20190706_130000.mp4"), QStringLiteral("V1"));
    put(a, QStringLiteral("Takeout/Google Fotos/Férias 2019/IMG_20190707_140000.jpg"),
        QStringLiteral("BADJ"));
    put(a, QStringLiteral("Takeout/Google Fotos/Férias 2019/IMG_20180308_150000.png"),
        QStringLiteral("PBAD"));
    put(a, QStringLiteral("Takeout/Drive/scan_20200202.jpg"), QStringLiteral("J2"));
    zipFolder(root + QStringLiteral("/takeout-20240101T000000Z-001.zip"), a, ZipTool::SevenZip);

    const QString b = stage + QStringLiteral("/B");
    put(b, QStringLiteral("Takeout/Google Fotos/Álbum Cópias/IMG_20190704_101010.jpg"), QStringLiteral("J1"));
    put(b, QStringLiteral("Takeout/Google Fotos/Álbum Cópias/copy_of_png.png"), QStringLiteral("P1"));
    put(b, QStringLiteral("Takeout/Google Fotos/Praia/IMG_20210815_101010.jpg"), QStringLiteral("J3"));
    put(b, QStringLiteral("Takeout/Google Fotos/Praia/IMG_20210815_101010.jpg.JSON"), QStringLiteral("JSON"));
    zipFolder(root + QStringLiteral("/takeout-20240101T000000Z-002.zip"), b, ZipTool::SevenZip);

    const QString p = stage + QStringLiteral("/C");
    put(p, QStringLiteral("fotos/antigas/IMG_20150101_000000.jpg"), QStringLiteral("J4"));
    put(p, QStringLiteral("fotos/antigas/DSC0001.JPG"), QStringLiteral("J5"));
    zipFolder(root + QStringLiteral("/takeout-20240101T000000Z-003.zip"), p, ZipTool::InfoZip);

    const QString o = stage + QStringLiteral("/O");
    put(o, QStringLiteral("Takeout/Google Fotos/Nunca/IMG_20200101_000000.jpg"), QStringLiteral("J6"));
    zipFolder(root + QStringLiteral("/outros.zip"), o, ZipTool::InfoZip);

    put(root, QStringLiteral("IMG_20210301_090000.jpg"), QStringLiteral("J6"));
    writeWithTime(root + QStringLiteral("/notes.txt"), "not media");
    put(root, QStringLiteral("sub/IMG_20210301_090000.jpg"), QStringLiteral("J7"));
    put(root, QStringLiteral("sub/movie.MOV"), QStringLiteral("V2"));
    put(root, QStringLiteral("sub/deeper/deepest/IMG_20150101_000000.jpg"), QStringLiteral("J4"));
    put(root, QStringLiteral("sub/deeper/foto sem data.png"), QStringLiteral("P2"));
    return src;
}

// A large source for runs that are interrupted: one Takeout archive of `entries`
// generated photos in a few albums, and `loose` loose photos. Returns the bytes of
// every item by its entry name or loose path relative to `root`.
inline QMap<QString, QByteArray> buildLargeSource(const QString &root, const QString &scratch, int entries,
                                                  int loose, int photoSize) {
    QMap<QString, QByteArray> items;
    const QByteArray head = jpegHead(scratch);
    QRandomGenerator rng(20261221);
    const QString stage = scratch + QStringLiteral("/stage-large");
    for (int n = 0; n < entries; ++n) {
        const QString member = QStringLiteral("Takeout/Google Fotos/Album %1/IMG_2023%2%3_%4.jpg")
                                   .arg(n % 5)
                                   .arg(n % 12 + 1, 2, 10, QLatin1Char('0'))
                                   .arg(n % 28 + 1, 2, 10, QLatin1Char('0'))
                                   .arg(n, 6, 10, QLatin1Char('0'));
        items[member] = generatedPhoto(head, rng, photoSize);
        writeWithTime(stage + u'/' + member, items[member]);
    }
    zipFolder(root + QStringLiteral("/takeout-20230101T000000Z-001.zip"), stage, ZipTool::InfoZip);
    for (int n = 0; n < loose; ++n) {
        const QString rel =
            QStringLiteral("soltas/d%1/LOOSE_%2.jpg").arg(n % 7).arg(n, 5, 10, QLatin1Char('0'));
        items[rel] = generatedPhoto(head, rng, photoSize);
        writeWithTime(root + u'/' + rel, items[rel]);
    }
    return items;
}

}  // namespace source_tree
