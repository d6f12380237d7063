#pragma once

// The media layer: which sources count as media, where each item goes in the
// destination tree (names, dates, places, collisions, duplicates) and, in
// backup_io_content.h, the operations that read and write content.
//
// Archive entry names follow the Windows rules on every platform ("/" and "\" both
// separate, "C:" is a drive); destination and file-system paths follow the host
// rules (pathrules::host), so destination-relative paths use the host separator.

#include <QString>
#include <QStringList>
#include <QtGlobal>
#include <functional>
#include <optional>

#include "backup_io_types.h"
#include "name_fit.h"

namespace backup_io {

// ---- Source filters -------------------------------------------------------------

// May this archive entry be taken at all (no absolute name, no climbing out with "..").
bool _is_safe_member(const QString &name) noexcept;
// Does this archive entry count as media: not a folder, not ".json", not a skip name.
bool _is_media_name(const QString &name) noexcept;
// Does a file found by the folder walk count as media (by its extension).
bool _is_media_path_fs(const QString &path) noexcept;

// ---- Destination tree, dates and month folders ------------------------------------

struct NameDate {
    qint64 year = 0;
    qint64 month = 0;
    qint64 day = 0;
    bool operator==(const NameDate &) const = default;
};

struct YearMonth {
    qint64 year = 0;
    qint64 month = 0;
    bool operator==(const YearMonth &) const = default;
};

// Joins the parts by the host rules and normalises the result ("." and ".." resolved,
// no trailing separator). An empty part adds no level.
QString _norm_join(const QStringList &parts);
template <typename... Rest>
QString _norm_join(const QString &first, const Rest &...rest) {
    return _norm_join(QStringList{first, rest...});
}

// Creates the folder and its missing parents; an existing folder is no error.
// Throws trv::OSError when a component is not a folder or a folder cannot be made.
void _ensure_dir(const QString &path);

// Absolute, normalised destination (relative ones against the current folder).
QString _dest_root(const QString &destino);
QString _dest_google_fotos(const QString &destino);
QString _dest_outras_base(const QString &destino);
QString _dest_duplicados_base(const QString &destino);
QString _dest_danificados_base(const QString &destino);
QString _dest_index_dir(const QString &destino);

// The first date 20yy[-_.]mm[-_.]dd in the base name, when its month and day are in
// range; only the first match counts.
std::optional<NameDate> _infer_date_from_name(const QString &filename) noexcept;
// Local year and month of the instant (negative counts as 0; the current month when
// the platform cannot convert it).
YearMonth _ym_from_epoch(qint64 epoch) noexcept;
// The date in preferred_name if it holds one, else the item's modification time.
YearMonth _ym_for_item(const MediaItem &item, const QString &preferred_name) noexcept;
// "Janeiro" .. "Dezembro"; "00" for anything else.
QString _month_name_pt(qint64 m) noexcept;
// The album folder after "Takeout/Google Fotos/" (any case, any depth), as written;
// empty when there is none or the entry lies directly in that folder.
QString _takeout_album_from_member(const QString &member) noexcept;

// ---- Name cleaning, collisions and duplicate names -----------------------------------

// Safe file name from a file name or path: base name, trimmed, invalid characters as
// "_", device-name stems prefixed with "_", long names cut (in code points, then to
// the host's bound on one name). Never empty.
QString _clean_filename(const QString &name) noexcept;
QString _clean_filename(const QString &name, name_fit::NameLimit limit) noexcept;
// Safe name for one folder level; may be empty.
QString _clean_dirname(const QString &name) noexcept;
QString _clean_dirname(const QString &name, name_fit::NameLimit limit) noexcept;
// The first n characters of the hash.
QString _short_hash(const QString &h, qsizetype n = 10) noexcept;
// `path` when nothing exists there, else the first free "stem (n).ext" variant.
QString _unique_path_no_overwrite(const QString &path) noexcept;
// The same, with `taken` telling whether a path is in use.
QString _unique_path_no_overwrite(const QString &path,
                                  const std::function<bool(const QString &)> &taken) noexcept;
// Main place of the item, relative to the destination root (destino is not consulted).
QString _choose_dest_rel_path(const MediaItem &item, const QString &destino);
// One more than the highest occurrence number of "stem__dup_hash_N.ext" in the folder
// rel_dir under destino_root (and among `more_names`, names bound for that folder); 1
// when there is none or the folder cannot be listed.
qint64 _next_dup_n(const QString &destino_root, const QString &rel_dir, const QString &base_stem,
                   const QString &hashshort, const QString &ext, const QStringList &more_names = {}) noexcept;
// The names bound for a folder (absolute path) beside those that lie in it.
using BoundNames = std::function<QStringList(const QString &folder)>;
// Place of a duplicate under "Duplicados", relative to the destination root.
QString _choose_duplicate_rel_path(const QString &destino_root, const QString &reason_subdir,
                                   const MediaItem &item, const QString &original_name, const QString &h,
                                   const BoundNames &bound_names = {});
// Quarantine place of a damaged file under "Danificados", relative to the root.
QString _choose_damaged_rel_path(const MediaItem &item, const QString &original_name);

}  // namespace backup_io

#include "backup_io_content.h"
