#pragma once

// Source discovery: the Google Takeout archives under a source folder (by name), the
// media entries of the archives to read (Takeout or plain, by content), the cheap
// signature that lets a known Takeout archive be skipped, and the loose media files
// under a source folder.
//
// Nothing here fails its caller because of a missing, unreadable or damaged archive,
// file or folder. Paths found by the folder walks are the source path as given
// followed by the names below it, joined by the host rules.

#include <QRegularExpression>
#include <QString>
#include <QStringList>
#include <QtGlobal>
#include <vector>

#include "backup_io_types.h"

namespace backup_index {
class TrvIndex;
}

namespace backup_scan {

// "takeout-", eight digits, "T", six digits, "Z", "-", three digits, ".zip", nothing
// before or after; letters in any case, digits of any script.
extern const QRegularExpression TAKEOUT_NAME_RE;

// Does the last component of the name (after "/", "\" or a drive "C:") match
// TAKEOUT_NAME_RE whole.
bool _looks_like_takeout_name(const QString &filename) noexcept;

// Paths of the Takeout-named archives anywhere under the folder `origem` (links to
// folders not followed, unlistable folders passed over), sorted by code point of the
// lower-cased path, ties in walk order. Empty when `origem` is empty or no folder.
QStringList listar_takeout_zips(const QString &origem) noexcept;

// Does some entry, with "\" read as "/" and leading "/" dropped, begin with
// "takeout/google fotos/" in any case. False for an archive that cannot be read.
bool _zip_has_takeout_google_fotos(const QString &zip_path) noexcept;

// The media entries of a plain archive as "ZIP_GENERIC" items, in entry order; empty
// when the archive cannot be read.
std::vector<backup_io::MediaItem> _indexar_zip_generico_items(const QString &zip_path) noexcept;

// 40 lower-case hex digits over the file's size, its modification time in whole
// seconds, the raw SHA-1 of its first `chunk` bytes and, when it is larger than one
// chunk, the raw SHA-1 of its last `chunk` bytes. Reads at most two chunks; what
// cannot be read is left out.
QString _zip_signature_fast(const QString &zip_path, qint64 chunk = backup_io::CHUNK_SIZE) noexcept;

// A Takeout archive whose entries indexar_takeout_items listed.
struct ListedTakeout {
    QString zip_sig;   // its signature, for TrvIndex::add_zip
    QString zip_path;  // its path as given in `zips`
    bool operator==(const ListedTakeout &) const = default;
};

// An archive, or one entry of it, that could not be listed, named as the index names
// sources (the archive alone by its canonical path), with the reason.
struct UnlistedSource {
    QString source_id;
    QString reason;
    QString zip_path;  // the archive's path as given in `zips`
    bool operator==(const UnlistedSource &) const = default;
};

struct TakeoutIndexing {
    // The media items of every archive read, in list order and, within an archive,
    // in entry order.
    std::vector<backup_io::MediaItem> items;
    // Every Takeout archive listed in full, in list order. Nothing is recorded in the
    // index here: the caller records each signature once that archive's items are
    // done, so an interrupted run does not hide the rest of an archive from later runs.
    std::vector<ListedTakeout> listed;
    // What could not be listed: whole archives, and single media entries of archives
    // whose other entries were listed.
    std::vector<UnlistedSource> unlisted;
};

// Reads the archives of `zips` in order. A plain archive is listed every time. A
// Takeout archive is skipped, and reported as known, when `trv_index` holds its
// signature or when an archive of the same signature was listed earlier in this
// call; without an index every Takeout archive is listed. One progress report per
// archive goes straight to `progress_cb` (none for a Takeout archive whose listing
// fails, whose items gathered so far stay); a failing sink is ignored. Never fails.
TakeoutIndexing indexar_takeout_items(const QStringList &zips, backup_index::TrvIndex *trv_index,
                                      const backup_io::ProgressCB &progress_cb = {}) noexcept;

// A loose file as an "OUTRAS_FS" item, with its status read as scan_outras_fotos reads it.
backup_io::MediaItem loose_file_item(const QString &path);

// Every loose media file (by _is_media_path_fs) at any depth under the folder
// `origem`, as "OUTRAS_FS" items with the size and whole-second modification time of
// the file (links followed; 0 and 0 when the status cannot be read). Walk order: a
// folder's files as the file system lists them, then each sub-folder's whole
// sub-tree in that same order; links to folders are not entered, unlistable folders
// are passed over. Empty when `origem` is empty or no folder. FIFOs, sockets and
// devices (also behind links) are passed over without being opened. With a library
// `destino`, the library is never scanned: not the destination when it lies inside
// the source, and not its own top folders when the source is the destination, also
// where a link on either path names the same folder otherwise.
std::vector<backup_io::MediaItem> scan_outras_fotos(const QString &origem,
                                                    const QString &destino = QString()) noexcept;

}  // namespace backup_scan
