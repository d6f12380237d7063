#pragma once

// The vocabulary that the whole engine shares: the media item record, the progress
// sink and the fixed names of the destination tree and of the index.

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <QtGlobal>
#include <array>
#include <functional>
#include <limits>

namespace backup_io {

// Source types held by MediaItem::source_type (and recorded by the index).
inline const QString SOURCE_TAKEOUT_ZIP = QStringLiteral("TAKEOUT_ZIP");
inline const QString SOURCE_ZIP_GENERIC = QStringLiteral("ZIP_GENERIC");
inline const QString SOURCE_OUTRAS_FS = QStringLiteral("OUTRAS_FS");

// One media file found in a source. Built once with every field given, never changed.
struct MediaItem {
    QString source_type;
    QString origin;  // path of the ZIP archive, or of the loose file itself
    // Entry name inside the archive, as UTF-8; empty for a loose file. Kept as bytes: a
    // large archive's names take half the room they would take as UTF-16.
    QByteArray member;
    qint64 size = 0;
    qint64 mtime_epoch = 0;
    quint32 crc32 = 0;  // archive entry: CRC-32 from the central directory; 0 for a loose file
    // Archive entry: the directory position of the first entry of this name, so that a
    // read needs no lookup by name; NO_ENTRY_INDEX when not known. Only a shortcut: it
    // takes no part in what the item is.
    quint32 entry_index = NO_ENTRY_INDEX;
    // A loose file's path as the scan read it from the file system, where `origin` does
    // not encode back to it (a name that is not UTF-8); empty otherwise.
    QByteArray native_origin{};

    static constexpr quint32 NO_ENTRY_INDEX = std::numeric_limits<quint32>::max();

    bool operator==(const MediaItem &other) const {
        return source_type == other.source_type && origin == other.origin && member == other.member &&
               size == other.size && mtime_epoch == other.mtime_epoch && crc32 == other.crc32 &&
               native_origin == other.native_origin;
    }

    QString memberName() const { return QString::fromUtf8(member); }

    bool isArchiveEntry() const { return source_type == SOURCE_TAKEOUT_ZIP || source_type == SOURCE_ZIP_GENERIC; }
};

// Progress sink: whole-number percentage and a message text. An empty function means none.
using ProgressCB = std::function<void(int, const QString &)>;

inline const QString GOOGLE_FOTOS_DIRNAME = QStringLiteral("Google Fotos");
inline const QString DEST_OUTRAS_DIRNAME = QStringLiteral("Outras Fotos-Vídeos");
inline const QString DEST_DUPLICADOS_DIRNAME = QStringLiteral("Duplicados");
inline const QString DUP_SUB_REPETIDOS = QString();
inline const QString DUP_SUB_MESMO_LUGAR = QStringLiteral("Mesmo lugar na pasta");
inline const QString DEST_DANIFICADOS_DIRNAME = QStringLiteral("Danificados");
inline const QString DANIFICADOS_SUB_IMAGENS = QString();
inline const QString INDEX_DIRNAME = QStringLiteral(".trv-index");
inline const QString INDEX_DB_NAME = QStringLiteral("index.sqlite3");

inline const QStringList _SUPPORTED_IMAGE_EXTS = {
    QStringLiteral(".jpg"), QStringLiteral(".jpeg"), QStringLiteral(".png"),
    QStringLiteral(".webp"), QStringLiteral(".tif"),  QStringLiteral(".tiff"),
};

// Date pattern searched for in file names (year 20xx, optional separators).
inline const QStringList _DATE_PATTERNS = {
    QStringLiteral("(?<y>20\\d{2})[-_\\.]?(?<m>\\d{2})[-_\\.]?(?<d>\\d{2})"),
};

inline const std::array<QString, 12> _MONTH_NAMES_PT = {
    QStringLiteral("Janeiro"), QStringLiteral("Fevereiro"), QStringLiteral("Março"),
    QStringLiteral("Abril"),   QStringLiteral("Maio"),      QStringLiteral("Junho"),
    QStringLiteral("Julho"),   QStringLiteral("Agosto"),    QStringLiteral("Setembro"),
    QStringLiteral("Outubro"), QStringLiteral("Novembro"),  QStringLiteral("Dezembro"),
};

// Chunk size of every content read and write.
inline constexpr qint64 CHUNK_SIZE = 1024 * 1024;

}  // namespace backup_io
