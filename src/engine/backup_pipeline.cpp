#include "backup_pipeline.h"

#include <QDateTime>
#include <QFile>
#include <memory>
#include <optional>

#include "backup_helpers.h"
#include "backup_index.h"
#include "backup_io.h"
#include "backup_io_content.h"
#include "backup_placement.h"
#include "fs_paths.h"
#include "pathrules.h"
#include "trv_error.h"

namespace backup {

namespace {

namespace host = pathrules::host;
using backup_io::MediaItem;

const QString REASON_MAGIC = QStringLiteral("magic_bytes_invalid");
const QString REASON_VERIFY = QStringLiteral("pillow_verify_failed");
const QString SOURCE_DAMAGED = QStringLiteral("DAMAGED");

// The name that the item's own name and kind come from: the entry's, or the file's path.
QString sourceName(const MediaItem &item) {
    return item.isArchiveEntry() ? item.memberName() : item.origin;
}

qint64 now_seconds() {
    return QDateTime::currentSecsSinceEpoch();
}

// One item on its way through the pipeline: its identity, names and hash.
class ItemRun {
public:
    ItemRun(PipelineContext &ctx, const MediaItem &item, std::optional<StagedItem> staged_ahead)
        : ctx_(ctx), c_(ctx.counters), item_(item), staged_(std::move(staged_ahead)) {}

    ItemResult run() {
        source_id_ = backup_io::_source_id_for_item(item_);
        album_key_ = _album_key_for_item(item_);
        if (!album_key_.isEmpty()) {
            c_.vistos_por_album.increment(album_key_);
        }
        stamp_ = stampOf(item_);
        if (const auto recorded = ctx_.trv_index.find_source(source_id_)) {
            if (auto known = knownSource(*recorded)) {
                return *known;
            }
        }
        const QString preferred_src = sourceName(item_);
        preferred_name_ = backup_io::_clean_filename(preferred_src);
        is_image_ = backup_io::_is_supported_image_name(preferred_src);
        // The source is read once, into a temporary file of the index folder; every
        // check and decision below works from that copy and its digest.
        if (!stage()) {
            return dropped(staged_->why.message);
        }
        if (const QString change = changeWhileRead(content().digest()); !change.isEmpty()) {
            return dropped(change);
        }
        if (is_image_) {
            const QString ext = pathrules::winpath::extension(preferred_name_).toLower();
            if (!backup_io::_magic_bytes_ok(ext, headOf(content()))) {
                return damagedByHead();
            }
        }
        h_ = content().digest().sha1;
        ts_now_ = now_seconds();
        QString target_rel;
        if (const auto rec = ctx_.trv_index.get(h_)) {
            rel_existing_ = rec->first;
            if (taken(abs(rel_existing_))) {
                return plainDuplicate();
            }
            // The stored copy is gone: re-import at the place recorded for the content.
            target_rel = rel_existing_;
        } else {
            target_rel = backup_io::_choose_dest_rel_path(item_, ctx_.destino);
        }
        const QString target_abs = abs(target_rel);
        if (!taken(target_abs)) {
            return mainImport(target_rel, target_abs);
        }
        std::optional<QString> existing_hash = ctx_.placements.content_bound_for(target_abs);
        try {
            if (!existing_hash) {
                existing_hash = backup_io::_sha1_file(target_abs);
            }
        } catch (...) {
            // Unreadable, or a folder: counts as the same content.
        }
        if (existing_hash && *existing_hash != h_) {
            return suffixedImport(target_abs);
        }
        return samePlaceDuplicate();
    }

private:
    // A source's stamp: its size, and the modification time of a loose file or the
    // central directory's CRC-32 of an archive entry.
    static backup_index::SourceStamp stampOf(const MediaItem &item) {
        if (item.isArchiveEntry()) {
            return {item.size, 0, qint64(item.crc32)};
        }
        return {item.size, item.mtime_epoch, 0};
    }

    // The reason when the content cannot be read (nothing is written or recorded then,
    // and the next run tries again); empty once hashed.
    QString hashContent() {
        try {
            h_ = backup_io::_hash_for_item(item_);
            return {};
        } catch (const std::exception &e) {
            return QString::fromUtf8(e.what());
        } catch (...) {
            return QStringLiteral("cannot read '%1'").arg(item_.origin);
        }
    }

    ItemResult skipKnown() {
        ++c_.pulados_ja_existe;
        return {Outcome::KnownSource, true, {}};
    }

    // A recorded source is skipped unread while its stamp is unchanged; one recorded
    // without a stamp is trusted and gets one. A changed stamp makes the content hashed:
    // the same content stays known, another one goes on as a new item (none answered).
    std::optional<ItemResult> knownSource(const backup_index::RecordedSource &recorded) {
        if (recorded.stamp == stamp_) {
            return skipKnown();
        }
        if (recorded.stamp) {
            if (const QString unreadable = hashContent(); !unreadable.isEmpty()) {
                return dropped(unreadable);
            }
        }
        if (!recorded.stamp || sameContentAsRecorded(recorded.hash)) {
            ctx_.trv_index.set_stamp(source_id_, stamp_);
            return skipKnown();
        }
        return std::nullopt;
    }

    bool sameContentAsRecorded(const QString &recorded_hash) const {
        if (h_ == recorded_hash) {
            return true;
        }
        // A damaged source's record names no content: compare with its quarantined copy.
        if (recorded_hash != _damaged_hash_for_source(source_id_)) {
            return false;
        }
        const auto quarantined = ctx_.trv_index.get(recorded_hash);
        try {
            return quarantined && backup_io::_sha1_file(abs(quarantined->first)) == h_;
        } catch (...) {
            return false;
        }
    }

    QString abs(const QString &rel) const { return backup_io::_norm_join({ctx_.destino, rel}); }
    // Something lies at the path, or a content of the run is bound for it.
    bool taken(const QString &path) const { return ctx_.placements.taken(path); }
    std::function<bool(const QString &)> takenTest() const {
        return [&placements = ctx_.placements](const QString &path) { return placements.taken(path); };
    }
    QString rel(const QString &absPath) const { return relative_to_dest(ctx_.destino, absPath); }

    [[noreturn]] static void failOnDestination(const backup_io::WriteFailure &why, const QString &where) {
        throw trv::OSError(destination_fault_message(why, where));
    }

    // Write rule: extraction for an archive entry, a copy for anything else, first into
    // a temporary file in `folder`, so that nothing reaches its place in the library
    // before it is checked and its records are noted. False drops the item; a destination
    // that is full or read-only ends the run instead, since every further write would
    // fail the same way.
    bool stage() {
        const QString folder = backup_io::_dest_index_dir(ctx_.destino);
        if (!staged_) {
            staged_ = stage_item(item_, folder);
        }
        if (!staged_->content && staged_->why.fault != backup_io::DestinationFault::None) {
            failOnDestination(staged_->why, folder);
        }
        return staged_->content != nullptr;
    }

    const backup_io::StagedContent &content() const { return *staged_->content; }

    // Why the bytes read are not the source that discovery listed (empty when they are):
    // a source rewritten while it was read leaves a copy that is neither its old nor its
    // new content.
    QString changeWhileRead(const backup_io::ContentDigest &digest) const {
        if (digest.size != item_.size) {
            return QStringLiteral("o arquivo mudou durante a leitura: %1 bytes lidos, %2 esperados")
                .arg(digest.size)
                .arg(item_.size);
        }
        if (item_.isArchiveEntry() && digest.crc32 != item_.crc32) {
            return QStringLiteral("CRC-32 do conteúdo lido (%1) difere do diretório do arquivo (%2)")
                .arg(digest.crc32, 8, 16, QLatin1Char('0'))
                .arg(item_.crc32, 8, 16, QLatin1Char('0'));
        }
        return {};
    }

    static QByteArray headOf(const backup_io::StagedContent &staged) {
        QFile file(staged.path());
        return file.open(QIODevice::ReadOnly) ? file.read(32) : QByteArray();
    }

    static ItemResult dropped(const QString &reason) { return {Outcome::Dropped, false, reason}; }

    // Check rule: only supported images are verified.
    // stage_item() checks every image that it copies.
    bool passesCheck() const { return staged_->passes_check.value_or(true); }

    backup_index::ItemRecords importRecords(const QString &rel_path) const {
        return {source_id_, h_,      item_.size, rel_path, item_.source_type,
                QString(),  ts_now_, QString(),  stamp_};
    }

    backup_index::ItemRecords damagedRecords(const QString &reason, const QString &rel_path) const {
        return {source_id_,     _damaged_hash_for_source(source_id_),
                item_.size,     rel_path,
                SOURCE_DAMAGED, reason,
                ts_now_,        QString(),
                stamp_};
    }

    // Adds one to the counts of an outcome (step 1) or takes it back (step -1).
    using Count = std::function<void(int step)>;

    // Notes the records as pending, makes them and counts the item; the content follows
    // with its group, to `target` (or, when that move is refused, to `fallback` with its
    // records), and takes its count back if it gets to neither. The answer is whether the
    // item's source got recorded.
    bool place(const QString &target, backup_index::ItemRecords records, const Count &count,
               const std::optional<std::pair<QString, backup_index::ItemRecords>> &fallback = std::nullopt) {
        // The folder that the move may create, to be tidied when a cut leaves it empty.
        records.staged_dir = rel(host::dirname(target));
        ctx_.trv_index.add_pending(records);
        const bool recorded = ctx_.trv_index.record_item(records, backup_index::TrvIndex::PendingNote::Keep);
        PlacementBatch::Placement placement{std::move(staged_->content),
                                            target,
                                            std::move(records),
                                            {},
                                            {},
                                            item_.isArchiveEntry() ? item_.origin : QString(),
                                            [count] { count(-1); }};
        if (fallback) {
            placement.fallback_target = fallback->first;
            placement.fallback_records = fallback->second;
            placement.fallback_records.staged_dir = rel(host::dirname(fallback->first));
        }
        count(1);
        ctx_.placements.add(std::move(placement));
        return recorded;
    }

    QString damagedPlace() const {
        return backup_io::_unique_path_no_overwrite(
            abs(backup_io::_choose_damaged_rel_path(item_, preferred_name_)), takenTest());
    }

    Count countDamaged() const {
        return [&c = c_](int step) { c.danificados += step; };
    }

    ItemResult damagedByHead() {
        ts_now_ = now_seconds();
        const QString damaged_abs = damagedPlace();
        const bool recorded =
            place(damaged_abs, damagedRecords(REASON_MAGIC, rel(damaged_abs)), countDamaged());
        return {Outcome::DamagedByHead, recorded, {}};
    }

    // A copy that failed the structural check goes into the quarantine; one that cannot
    // be moved there stays at its place `target_abs`, recorded as damaged all the same.
    ItemResult quarantine(const QString &target_abs) {
        const QString damaged_abs = damagedPlace();
        backup_io::_ensure_dir(host::dirname(damaged_abs));
        const bool recorded =
            place(damaged_abs, damagedRecords(REASON_VERIFY, rel(damaged_abs)), countDamaged(),
                  std::make_pair(target_abs, damagedRecords(REASON_VERIFY, rel(target_abs))));
        _prune_empty_dirs(host::dirname(target_abs), ctx_.destino);
        return {Outcome::Quarantined, recorded, {}};
    }

    // The item's content to `target_abs` (recorded as `record_rel`) once it passes the
    // check, else into the quarantine.
    ItemResult importTo(const QString &target_abs, const QString &record_rel, Outcome outcome,
                        const Count &count) {
        if (!passesCheck()) {
            return quarantine(target_abs);
        }
        place(target_abs, importRecords(record_rel), count);
        return {outcome, true, {}};
    }

    Count countDuplicate() const {
        return [&c = c_, album = album_key_](int step) {
            c.enviados_duplicados += step;
            if (!album.isEmpty()) {
                step > 0 ? c.duplicados_por_album.increment(album) : c.duplicados_por_album.decrement(album);
            }
        };
    }

    // Writes a duplicate under "Duplicados" (the reason sub-folder, then year and month).
    ItemResult writeDuplicate(const QString &reason_subdir, const QString &name, Outcome outcome) {
        const QString dup_abs = backup_io::_unique_path_no_overwrite(
            abs(backup_io::_choose_duplicate_rel_path(ctx_.destino, reason_subdir, item_, name, h_,
                                                      [&placements = ctx_.placements](const QString &folder) {
                                                          return placements.names_bound_in(folder);
                                                      })),
            takenTest());
        return importTo(dup_abs, rel(dup_abs), outcome, countDuplicate());
    }

    ItemResult plainDuplicate() {
        ctx_.trv_index.upsert_seen(h_, item_.size, rel_existing_, item_.source_type, ts_now_);
        // Named after the first stored copy of the content, not after the item.
        const QString canonical_name =
            rel_existing_.isEmpty() ? preferred_name_ : pathrules::winpath::basename(rel_existing_);
        return writeDuplicate(backup_io::DUP_SUB_REPETIDOS, canonical_name, Outcome::PlainDuplicate);
    }

    ItemResult samePlaceDuplicate() {
        return writeDuplicate(backup_io::DUP_SUB_MESMO_LUGAR, preferred_name_, Outcome::SamePlaceDuplicate);
    }

    // The target holds other content: both stay, the new one under a "__c" name.
    ItemResult suffixedImport(const QString &target_abs) {
        const QString dst_dir = host::dirname(target_abs);
        const QString alt_abs = host::join(
            dst_dir, _unique_conflict_name(dst_dir, pathrules::winpath::basename(target_abs), takenTest()));
        return importTo(alt_abs, rel(alt_abs), Outcome::SuffixedImport,
                        [&c = c_](int step) { c.importados_ok += step; });
    }

    ItemResult mainImport(const QString &target_rel, const QString &target_abs) {
        return importTo(target_abs, target_rel, Outcome::MainImport, [&c = c_, album = album_key_](int step) {
            c.importados_ok += step;
            if (!album.isEmpty()) {
                step > 0 ? c.importados_principal_por_album.increment(album)
                         : c.importados_principal_por_album.decrement(album);
            }
        });
    }

    PipelineContext &ctx_;
    RunCounters &c_;
    const MediaItem &item_;
    QString source_id_;
    backup_index::SourceStamp stamp_;
    QString album_key_;
    QString preferred_name_;
    bool is_image_ = false;
    QString h_;
    qint64 ts_now_ = 0;
    QString rel_existing_;
    // The item's read: the one made ahead, else its own once it is staged.
    std::optional<StagedItem> staged_;
};

}  // namespace

QString relative_to_dest(const QString &destino, const QString &abs_path) {
    const QString root = host::normpath(destino);
    const QString path = host::normpath(abs_path);
    if (path == root) {
        return {};
    }
    QString prefix = root;
    if (!prefix.isEmpty() && !host::isSep(prefix.back())) {
        prefix += host::sep();
    }
    return path.startsWith(prefix) ? path.mid(prefix.size()) : path;
}

StagedItem stage_item(const MediaItem &item, const QString &folder) {
    StagedItem staged;
    staged.content = backup_io::_stage_item_content(item, folder, &staged.why);
    if (staged.content && backup_io::_is_supported_image_name(sourceName(item))) {
        staged.passes_check = backup_io::_pillow_verify_file(staged.content->path()).first;
    }
    return staged;
}

ItemResult process_item(PipelineContext &ctx, const MediaItem &item, std::optional<StagedItem> staged_ahead) {
    return ItemRun(ctx, item, std::move(staged_ahead)).run();
}

}  // namespace backup
