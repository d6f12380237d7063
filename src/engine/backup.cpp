#include "backup.h"

#include <QDateTime>
#include <QFileInfo>
#include <QSet>
#include <algorithm>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <numeric>
#include <system_error>
#include <vector>

#include "backup_index.h"
#include "backup_io.h"
#include "backup_io_content.h"
#include "backup_pipeline.h"
#include "backup_placement.h"
#include "backup_report.h"
#include "backup_scan.h"
#include "backup_sweep.h"
#include "code_points.h"
#include "fs_paths.h"
#include "run_lock.h"
#include "staging_ahead.h"
#include "trv_error.h"
#include "zip_archive_cache.h"

namespace backup {

namespace {

using backup_io::MediaItem;
using ItemList = std::vector<MediaItem>;

// Moves `items` into the order that `before` gives, stable. The positions are sorted
// rather than the items themselves: a stable sort of the items borrows a buffer of half
// of them, which for a large run outweighs a position per item.
template <typename Before>
void stable_sort_by_position(ItemList &items, Before before) {
    std::vector<std::uint32_t> order(items.size());
    std::iota(order.begin(), order.end(), std::uint32_t(0));
    std::stable_sort(order.begin(), order.end(),
                     [&](std::uint32_t a, std::uint32_t b) { return before(items[a], items[b]); });
    // Position k takes the item from order[k]; each cycle of moves is followed once.
    for (std::uint32_t start = 0; start < order.size(); ++start) {
        if (order[start] == start) {
            continue;
        }
        MediaItem held = std::move(items[start]);
        std::uint32_t at = start;
        while (order[at] != start) {
            const std::uint32_t from = order[at];
            items[at] = std::move(items[from]);
            order[at] = at;
            at = from;
        }
        items[at] = std::move(held);
        order[at] = at;
    }
}

// Archive entries by origin, then member; loose files by origin; each in the order of
// the names' UTF-8 bytes (a member is those bytes), which is Unicode code point order.
// Stable; no sort key is made per item, which would double what a large run holds.
ItemList ordered_items(ItemList takeout_items, ItemList outras_items) {
    stable_sort_by_position(takeout_items, [](const MediaItem &a, const MediaItem &b) {
        const int byOrigin = code_points::compare_as_utf8(a.origin, b.origin);
        return byOrigin != 0 ? byOrigin < 0 : a.member < b.member;
    });
    stable_sort_by_position(outras_items, [](const MediaItem &a, const MediaItem &b) {
        return code_points::compare_as_utf8(a.origin, b.origin) < 0;
    });
    takeout_items.insert(takeout_items.end(), std::make_move_iterator(outras_items.begin()),
                         std::make_move_iterator(outras_items.end()));
    return takeout_items;
}

// What discovery found: the archives listed or given, and the items of both kinds.
struct Discovery {
    QStringList zips;
    backup_scan::TakeoutIndexing takeout;
    ItemList outras_items;
};

Discovery discover(const QString &origem, const QString &destino, backup_index::TrvIndex &trv_index,
                   const backup_io::ProgressCB &progress_callback) {
    Discovery found;
    if (!origem.isEmpty() && QFileInfo(origem).isFile()) {
        if (origem.toLower().endsWith(QStringLiteral(".zip"))) {
            found.zips.append(origem);
        } else {
            // A single file chosen as the source, whatever its extension: one loose item.
            found.outras_items.push_back(backup_scan::loose_file_item(origem));
        }
    } else {
        found.zips = backup_scan::listar_takeout_zips(origem);
    }
    found.takeout = backup_scan::indexar_takeout_items(found.zips, &trv_index, progress_callback);
    if (found.outras_items.empty()) {
        found.outras_items = backup_scan::scan_outras_fotos(origem, destino);
    }
    return found;
}

// A listed Takeout archive becomes known only when all of its items are in: one with
// an item whose source did not get recorded stays unknown, so that the next run lists
// it again and takes what is missing.
void record_complete_takeouts(backup_index::TrvIndex &trv_index,
                              const std::vector<backup_scan::ListedTakeout> &listed,
                              const QSet<QString> &incomplete_archives) {
    const qint64 now = QDateTime::currentSecsSinceEpoch();
    for (const backup_scan::ListedTakeout &zip : listed) {
        if (!incomplete_archives.contains(zip.zip_path)) {
            trv_index.add_zip(zip.zip_sig, zip.zip_path, now);
        }
    }
}

// Nothing at the path, a dangling link included; a path that cannot be looked at
// (access refused on the way) is not taken for a missing one.
bool nothingExistsAt(const QString &path) {
    std::error_code ec;
    return std::filesystem::status(fs_paths::toFsPath(path), ec).type() ==
           std::filesystem::file_type::not_found;
}

// Which items the workers read ahead. Only one whose source is not recorded: a recorded
// one with an unchanged stamp is skipped unread, and a changed one is read where it is
// decided. Entries of a large archive are left to the run's thread, since every worker
// would hold an opening of that archive of its own, whose directory grows with it.
class ReadAheadChoice {
public:
    static constexpr std::size_t MAX_ARCHIVE_ENTRIES = 10000;

    explicit ReadAheadChoice(backup_index::TrvIndex &index) : index_(index) {}

    // The index first: a run with nothing new opens no archive here.
    bool operator()(const MediaItem &item) {
        if (index_.find_source(backup_io::_source_id_for_item(item))) {
            return false;
        }
        return !item.isArchiveEntry() || smallArchive(item.origin);
    }

private:
    // Items come by archive: the answer for the last one is kept.
    bool smallArchive(const QString &path) {
        if (path != last_archive_) {
            last_archive_ = path;
            try {
                const auto archive = zip_archive_cache::open(path);
                last_small_ = archive->recordCount() <= MAX_ARCHIVE_ENTRIES;
            } catch (...) {
                // Its items fail where they are decided.
                last_small_ = false;
            }
        }
        return last_small_;
    }

    backup_index::TrvIndex &index_;
    QString last_archive_;
    bool last_small_ = false;
};

RunResult run(const QString &origem, const QString &destino, const backup_io::ProgressCB &progress_callback,
              const std::function<void()> &callback_sucesso) {
    // A mistyped source would otherwise look like one with nothing new in it.
    if (!origem.isEmpty() && nothingExistsAt(origem)) {
        throw SourceNotFound(QStringLiteral("Origem não encontrada: '%1'").arg(origem));
    }
    // Every read of the run shares one opening of each archive; one changed on disk
    // is opened afresh.
    const zip_archive_cache::Scope archives;
    const QString index_dir = backup_io::_dest_index_dir(destino);
    // Before anything in the library changes: a run that finds it in use stops here.
    run_lock::RunLock library_lock(index_dir);
    const QString dest_google = backup_io::_dest_google_fotos(destino);
    backup_io::_ensure_dir(backup_io::_dest_outras_base(destino));
    backup_io::_ensure_dir(backup_io::_dest_duplicados_base(destino));
    backup_io::_ensure_dir(backup_io::_dest_danificados_base(destino));
    UnfinishedRunMark unfinished(index_dir);
    remove_interrupted_writes(destino, unfinished.was_left());
    if (backup_index::_reset_index_if_layout_changed(index_dir)) {
        // The lock file went aside with the old index.
        library_lock.retake();
    }
    backup_index::TrvIndex trv_index(index_dir);
    complete_interrupted_items(destino, trv_index);
    unfinished.set();

    RunCounters counters;
    Discovery found = discover(origem, destino, trv_index, progress_callback);
    const qint64 zips_processados = found.zips.size();
    // An archive with an entry that could not be listed stays unknown, so that every
    // run tells of that entry again.
    QSet<QString> incomplete_archives;
    for (const backup_scan::UnlistedSource &unlisted : found.takeout.unlisted) {
        counters.nao_copiados.push_back(NotCopied{unlisted.source_id, unlisted.reason});
        incomplete_archives.insert(unlisted.zip_path);
    }
    if (found.takeout.items.empty() && found.outras_items.empty()) {
        // A Takeout archive without media is complete as it stands.
        record_complete_takeouts(trv_index, found.takeout.listed, incomplete_archives);
        unfinished.clear();
        backup_io::_safe_progress(progress_callback, 100, nothing_found_text(counters));
        return {zips_processados, 0, 0, std::move(counters.nao_copiados)};
    }
    const auto total = qint64(found.takeout.items.size() + found.outras_items.size());
    backup_io::_safe_progress(progress_callback, 5, indexed_text(total));

    const ItemList items = ordered_items(std::move(found.takeout.items), std::move(found.outras_items));
    qint64 last_ui_ms = 0;
    PlacementBatch placements(destino, trv_index, counters);
    PipelineContext ctx{destino, trv_index, counters, placements};
    StagingAhead ahead(
        items, ReadAheadChoice(trv_index),
        [folder = backup_io::_dest_index_dir(destino)](const MediaItem &item) { return stage_item(item, folder); },
        StagingAhead::default_workers());
    qint64 i = 0;
    for (const MediaItem &item : items) {
        const ItemResult r = process_item(ctx, item, ahead.take(std::size_t(i)));
        if (r.outcome != Outcome::KnownSource) {
            ahead.note_read(std::size_t(i));
        }
        ++i;
        if (!r.source_recorded && item.isArchiveEntry()) {
            incomplete_archives.insert(item.origin);
        }
        if (r.outcome == Outcome::Dropped) {
            const QString reason = r.reason.isEmpty() ? QStringLiteral("unknown failure") : r.reason;
            counters.nao_copiados.push_back({backup_io::_source_id_for_item(item), reason});
        }
        if (r.outcome == Outcome::MainImport) {
            progress_step(progress_callback, counters, i, total, last_ui_ms);
        }
    }
    // The run's copies are on the disk before it counts them or calls itself done.
    placements.finish();
    incomplete_archives.unite(placements.incomplete_origins());
    const qint64 arquivos_processados = counters.importados_ok + counters.enviados_duplicados;
    record_complete_takeouts(trv_index, found.takeout.listed, incomplete_archives);

    write_album_notes(dest_google, counters);
    unfinished.clear();
    backup_io::_safe_progress(progress_callback, 100, final_text(arquivos_processados, counters));
    if (callback_sucesso && (arquivos_processados > 0 || counters.danificados > 0)) {
        try {
            callback_sucesso();
        } catch (...) {
            // A failing callback does not change the run's result.
        }
    }
    return {zips_processados, arquivos_processados, counters.danificados, std::move(counters.nao_copiados)};
}

}  // namespace

RunResult processar_backups(const QString &origem, const QString &destino,
                            const backup_io::ProgressCB &progress_callback,
                            const std::function<void()> &callback_sucesso) {
    QString dest = destino;
    // The index is closed by the time a failure gets here; the destination keeps a
    // record of it and the caller receives it unchanged.
    const auto logFailure = [&dest](const std::exception &failure) {
        try {
            backup_io::_write_error_log(backup_io::_dest_root(dest), failure);
        } catch (...) {
        }
    };
    try {
        dest = backup_io::_dest_root(destino);
        return run(origem, dest, progress_callback, callback_sucesso);
    } catch (const run_lock::LibraryInUse &) {
        // The library, its error log included, belongs to the run that holds it.
        throw;
    } catch (const std::exception &failure) {
        logFailure(failure);
        throw;
    } catch (...) {
        logFailure(trv::Error(QStringLiteral("unknown failure")));
        throw;
    }
}

}  // namespace backup
