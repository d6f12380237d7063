#pragma once

// Writes ZIP archives at test time with Python's zipfile module, which keeps entry names
// exactly as given (leading "/", "..", drive letters, control characters, repeated
// names), and finds the header fields of an archive so that tests can damage them.

#include <gtest/gtest.h>

#include <QByteArray>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QString>
#include <QtEndian>
#include <vector>

#include "host_process.h"

namespace zip_builder {

struct Entry {
    QString name;
    QByteArray data;
    bool deflate = true;
    QByteArray extra{};  // the entry's extra field, as written into both headers
};

// Every entry is stamped 2022-05-10 12:00:00; names that are not ASCII are flagged UTF-8.
inline void writeZip(const QString &path, const std::vector<Entry> &entries) {
    static const char *const script = R"(
import json, sys, zipfile
request = json.load(sys.stdin)
with zipfile.ZipFile(sys.argv[1], "w") as z:
    for e in request["entries"]:
        info = zipfile.ZipInfo(e["name"], date_time=(2022, 5, 10, 12, 0, 0))
        info.compress_type = zipfile.ZIP_DEFLATED if e["deflate"] else zipfile.ZIP_STORED
        info.external_attr = 0o644 << 16
        info.extra = bytes.fromhex(e["extra"])
        z.writestr(info, bytes.fromhex(e["hex"]))
)";
    QJsonArray list;
    for (const Entry &e : entries) {
        list.append(QJsonObject{{QStringLiteral("name"), e.name},
                                {QStringLiteral("hex"), QString::fromLatin1(e.data.toHex())},
                                {QStringLiteral("deflate"), e.deflate},
                                {QStringLiteral("extra"), QString::fromLatin1(e.extra.toHex())}});
    }
    const QByteArray request =
        QJsonDocument(QJsonObject{{QStringLiteral("entries"), list}}).toJson();
    test_support::HostProcess p(QStringLiteral("python3"),
                                {QStringLiteral("-W"), QStringLiteral("ignore"), QStringLiteral("-c"),
                                 QString::fromLatin1(script), path},
                                {{}, request, {}});
    ASSERT_TRUE(p.started());
    ASSERT_TRUE(p.waitForFinished(60000));
    ASSERT_EQ(p.exitCode(), 0) << p.output().toStdString();
}

inline quint32 u32(const QByteArray &b, qsizetype at) {
    return qFromLittleEndian<quint32>(b.constData() + at);
}
inline quint16 u16(const QByteArray &b, qsizetype at) {
    return qFromLittleEndian<quint16>(b.constData() + at);
}
inline void putU32(QByteArray &b, qsizetype at, quint32 v) {
    qToLittleEndian<quint32>(v, b.data() + at);
}

// Where one entry's headers lie in the archive.
struct EntryHeaders {
    qsizetype central = 0;  // its central-directory record ("PK\1\2")
    qsizetype local = 0;    // its local header ("PK\3\4")
    qsizetype data = 0;     // first byte of its stored data
    qsizetype compressedSize = 0;
};

struct Layout {
    qsizetype endRecord = 0;  // "PK\5\6"
    qsizetype centralStart = 0;
    std::vector<EntryHeaders> entries;
};

// The layout of an archive without ZIP64 records or a comment.
inline Layout layoutOf(const QByteArray &zip) {
    Layout layout;
    layout.endRecord = zip.lastIndexOf(QByteArray("PK\x05\x06", 4));
    EXPECT_GE(layout.endRecord, 0);
    if (layout.endRecord < 0) {
        return layout;
    }
    const int count = u16(zip, layout.endRecord + 10);
    layout.centralStart = u32(zip, layout.endRecord + 16);
    qsizetype at = layout.centralStart;
    for (int i = 0; i < count; ++i) {
        EntryHeaders h;
        h.central = at;
        const int nameLength = u16(zip, at + 28);
        const int extraLength = u16(zip, at + 30);
        const int commentLength = u16(zip, at + 32);
        h.compressedSize = u32(zip, at + 20);
        h.local = u32(zip, at + 42);
        h.data = h.local + 30 + u16(zip, h.local + 26) + u16(zip, h.local + 28);
        layout.entries.push_back(h);
        at += 46 + nameLength + extraLength + commentLength;
    }
    return layout;
}

// An extra field whose one block claims more bytes than the field holds: libzip refuses
// the directory for it, other readers pass it over.
inline QByteArray overlongExtraField() {
    return QByteArray(
        "\x99\x99\x40\x00"
        "abcd",
        8);
}

// Replaces the bytes of an entry name in both its headers (the archive holding them
// nowhere else) by `to` of the same length, e.g. to leave a name flagged UTF-8 that is
// not UTF-8.
inline void patchNameBytes(QByteArray &zip, const QByteArray &from, const QByteArray &to) {
    ASSERT_EQ(from.size(), to.size());
    ASSERT_EQ(zip.count(from), 2) << "the name is not once in each header";
    zip.replace(from, to);
}

// Sets the CRC-32 field of an entry in both its headers.
inline void patchCrc(QByteArray &zip, const EntryHeaders &h, quint32 crc) {
    putU32(zip, h.local + 14, crc);
    putU32(zip, h.central + 16, crc);
}

// Sets the uncompressed size of an entry in both its headers.
inline void patchUncompressedSize(QByteArray &zip, const EntryHeaders &h, quint32 size) {
    putU32(zip, h.local + 22, size);
    putU32(zip, h.central + 24, size);
}

}  // namespace zip_builder
