#include "backup_pipeline.h"

#include <QDateTime>
#include <QFile>
#include <optional>

#include "backup_helpers.h"
#include "backup_index.h"
#include "backup_io.h"
#include "backup_io_content.h"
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

qint64 now_seconds() {
    return QDateTime::currentSecsSinceEpoch();
}

QString destination_fault_message(const backup_io::WriteFailure &why, const QString &dest_path) {
    const QString what = why.fault == backup_io::DestinationFault::ReadOnly
                             ? QStringLiteral("Destino somente leitura ao gravar")
                             : QStringLiteral("Sem espaço no destino ao gravar");
    return QStringLiteral("%1 '%2': %3").arg(what, dest_path, why.system_message);
}

// One item on its way through the pipeline: its identity, names and hash.
class ItemRun {
public:
    ItemRun(PipelineContext &ctx, const MediaItem &item) : ctx_(ctx), c_(ctx.counters), item_(item) {}

    ItemResult run() {
        source_id_ = backup_io::_source_id_for_item(item_);
        album_key_ = _album_key_for_item(item_);
        if (!album_key_.isEmpty()) {
            c_.vistos_por_album.increment(album_key_);
        }
        if (ctx_.trv_index.has_source(source_id_)) {
            ++c_.pulados_ja_existe;
            return {Outcome::KnownSource, true};
        }
        const QString preferred_src = item_.isArchiveEntry() ? item_.member : item_.origin;
        preferred_name_ = backup_io::_clean_filename(preferred_src);
        is_image_ = backup_io::_is_supported_image_name(preferred_src);
        if (is_image_) {
            const QString ext = pathrules::winpath::extension(preferred_name_).toLower();
            if (!backup_io::_magic_bytes_ok(ext, backup_io::_read_head_bytes_for_item(item_, 32))) {
                return damagedByHead();
            }
        }
        try {
            h_ = backup_io::_hash_for_item(item_);
        } catch (...) {
            // Unreadable content: nothing written or recorded, the next run tries again.
            return {Outcome::Dropped, false};
        }
        ts_now_ = now_seconds();
        QString target_rel;
        if (const auto rec = ctx_.trv_index.get(h_)) {
            rel_existing_ = rec->first;
            if (fs_paths::somethingExistsAt(abs(rel_existing_))) {
                return plainDuplicate();
            }
            // The stored copy is gone: re-import at the place recorded for the content.
            target_rel = rel_existing_;
        } else {
            target_rel = backup_io::_choose_dest_rel_path(item_, ctx_.destino);
        }
        const QString target_abs = abs(target_rel);
        if (!fs_paths::somethingExistsAt(target_abs)) {
            return mainImport(target_rel, target_abs);
        }
        std::optional<QString> existing_hash;
        try {
            existing_hash = backup_io::_sha1_file(target_abs);
        } catch (...) {
            // Unreadable, or a folder: counts as the same content.
        }
        if (existing_hash && *existing_hash != h_) {
            return suffixedImport(target_abs);
        }
        return samePlaceDuplicate();
    }

private:
    QString abs(const QString &rel) const { return backup_io::_norm_join({ctx_.destino, rel}); }
    QString rel(const QString &absPath) const { return relative_to_dest(ctx_.destino, absPath); }

    // Write rule: extraction for an archive entry, a copy for anything else. A false
    // result drops the item; a destination that is full or read-only ends the run
    // instead, since every further write would fail the same way.
    bool write(const QString &dest_path) const {
        backup_io::WriteFailure why;
        const bool written =
            item_.isArchiveEntry()
                ? backup_io::_write_zip_member_to_path(item_.origin, item_.member, dest_path, &why)
                : backup_io::_copy_file_to_path(item_.origin, dest_path, &why);
        if (!written && why.fault != backup_io::DestinationFault::None) {
            throw trv::OSError(destination_fault_message(why, dest_path));
        }
        return written;
    }

    // Check rule: only supported images are verified after their write.
    bool passesCheck(const QString &written) const {
        return !is_image_ || backup_io::_pillow_verify_file(written).first;
    }

    void recordImport(const QString &rel_path) {
        ctx_.trv_index.upsert_seen(h_, item_.size, rel_path, item_.source_type, ts_now_);
        ctx_.trv_index.add_source(source_id_, h_, ts_now_);
    }

    // The damaged records; each is tried by itself and its failure ignored. Returns
    // whether the source record was made.
    bool recordDamaged(const QString &reason, const QString &rel_path) {
        const QString dh = _damaged_hash_for_source(source_id_);
        auto &index = ctx_.trv_index;
        try {
            index.upsert_seen(dh, item_.size, rel_path, SOURCE_DAMAGED, ts_now_);
        } catch (...) {
        }
        try {
            index.add_damaged(source_id_, reason, rel_path, item_.size, ts_now_);
        } catch (...) {
        }
        try {
            index.add_source(source_id_, dh, ts_now_);
            return true;
        } catch (...) {
            return false;
        }
    }

    QString damagedPlace() const {
        return backup_io::_unique_path_no_overwrite(
            abs(backup_io::_choose_damaged_rel_path(item_, preferred_name_)));
    }

    ItemResult damagedByHead() {
        ts_now_ = now_seconds();
        const QString abs_path = damagedPlace();
        if (!write(abs_path)) {
            return {Outcome::Dropped, false};
        }
        ++c_.danificados;
        return {Outcome::DamagedByHead, recordDamaged(REASON_MAGIC, rel(abs_path))};
    }

    // A written copy that failed the structural check goes into the quarantine.
    ItemResult quarantine(const QString &written) {
        const QString damaged_abs = damagedPlace();
        backup_io::_ensure_dir(host::dirname(damaged_abs));
        QFile::rename(written, damaged_abs);  // never replaces; on failure the copy stays
        _prune_empty_dirs(host::dirname(written), ctx_.destino);
        ++c_.danificados;
        return {Outcome::Quarantined, recordDamaged(REASON_VERIFY, rel(damaged_abs))};
    }

    void countDuplicate() {
        ++c_.enviados_duplicados;
        if (!album_key_.isEmpty()) {
            c_.duplicados_por_album.increment(album_key_);
        }
    }

    // Writes a duplicate under "Duplicados" (the reason sub-folder, then year and month).
    ItemResult writeDuplicate(const QString &reason_subdir, const QString &name, Outcome outcome) {
        const QString dup_abs = backup_io::_unique_path_no_overwrite(
            abs(backup_io::_choose_duplicate_rel_path(ctx_.destino, reason_subdir, item_, name, h_)));
        if (!write(dup_abs)) {
            return {Outcome::Dropped, false};
        }
        if (!passesCheck(dup_abs)) {
            return quarantine(dup_abs);
        }
        countDuplicate();
        recordImport(rel(dup_abs));
        return {outcome, true};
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
        const QString alt_abs =
            host::join(dst_dir, _unique_conflict_name(dst_dir, pathrules::winpath::basename(target_abs)));
        if (!write(alt_abs)) {
            return {Outcome::Dropped, false};
        }
        if (!passesCheck(alt_abs)) {
            return quarantine(alt_abs);
        }
        ++c_.importados_ok;
        recordImport(rel(alt_abs));
        return {Outcome::SuffixedImport, true};
    }

    ItemResult mainImport(const QString &target_rel, const QString &target_abs) {
        if (!write(target_abs)) {
            return {Outcome::Dropped, false};
        }
        if (!passesCheck(target_abs)) {
            return quarantine(target_abs);
        }
        ++c_.importados_ok;
        if (!album_key_.isEmpty()) {
            c_.importados_principal_por_album.increment(album_key_);
        }
        recordImport(target_rel);
        return {Outcome::MainImport, true};
    }

    PipelineContext &ctx_;
    RunCounters &c_;
    const MediaItem &item_;
    QString source_id_;
    QString album_key_;
    QString preferred_name_;
    bool is_image_ = false;
    QString h_;
    qint64 ts_now_ = 0;
    QString rel_existing_;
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

ItemResult process_item(PipelineContext &ctx, const MediaItem &item) {
    return ItemRun(ctx, item).run();
}

}  // namespace backup
