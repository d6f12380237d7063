#include "backup_pipeline.h"

#include <QDateTime>
#include <QFile>
#include <memory>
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
        stamp_ = stampOf(item_);
        if (const auto recorded = ctx_.trv_index.find_source(source_id_)) {
            if (auto known = knownSource(*recorded)) {
                return *known;
            }
        }
        const QString preferred_src = item_.isArchiveEntry() ? item_.member : item_.origin;
        preferred_name_ = backup_io::_clean_filename(preferred_src);
        is_image_ = backup_io::_is_supported_image_name(preferred_src);
        // The source is read once, into a temporary file of the index folder; every
        // check and decision below works from that copy and its digest.
        backup_io::WriteFailure why;
        const auto staged = stage(backup_io::_dest_index_dir(ctx_.destino), why);
        if (!staged) {
            return dropped(why.message);
        }
        if (const QString change = changeWhileRead(staged->digest()); !change.isEmpty()) {
            return dropped(change);
        }
        if (is_image_) {
            const QString ext = pathrules::winpath::extension(preferred_name_).toLower();
            if (!backup_io::_magic_bytes_ok(ext, headOf(*staged))) {
                return damagedByHead(*staged);
            }
        }
        h_ = staged->digest().sha1;
        ts_now_ = now_seconds();
        QString target_rel;
        if (const auto rec = ctx_.trv_index.get(h_)) {
            rel_existing_ = rec->first;
            if (fs_paths::somethingExistsAt(abs(rel_existing_))) {
                return plainDuplicate(*staged);
            }
            // The stored copy is gone: re-import at the place recorded for the content.
            target_rel = rel_existing_;
        } else {
            target_rel = backup_io::_choose_dest_rel_path(item_, ctx_.destino);
        }
        const QString target_abs = abs(target_rel);
        if (!fs_paths::somethingExistsAt(target_abs)) {
            return mainImport(*staged, target_rel, target_abs);
        }
        std::optional<QString> existing_hash;
        try {
            existing_hash = backup_io::_sha1_file(target_abs);
        } catch (...) {
            // Unreadable, or a folder: counts as the same content.
        }
        if (existing_hash && *existing_hash != h_) {
            return suffixedImport(*staged, target_abs);
        }
        return samePlaceDuplicate(*staged);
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
    QString rel(const QString &absPath) const { return relative_to_dest(ctx_.destino, absPath); }

    [[noreturn]] static void failOnDestination(const backup_io::WriteFailure &why, const QString &where) {
        throw trv::OSError(destination_fault_message(why, where));
    }

    // Write rule: extraction for an archive entry, a copy for anything else, first into
    // a temporary file in `folder`, so that nothing reaches its place in the library
    // before it is checked and its records are noted. Null drops the item; a destination
    // that is full or read-only ends the run instead, since every further write would
    // fail the same way.
    std::unique_ptr<backup_io::StagedContent> stage(const QString &folder, backup_io::WriteFailure &why) const {
        auto staged = backup_io::_stage_item_content(item_, folder, &why);
        if (!staged && why.fault != backup_io::DestinationFault::None) {
            failOnDestination(why, folder);
        }
        return staged;
    }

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
    bool passesCheck(const backup_io::StagedContent &staged) const {
        return !is_image_ || backup_io::_pillow_verify_file(staged.path()).first;
    }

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

    // Notes the records as pending, moves the content to `target`, then makes them. A
    // failed move drops the item (nothing recorded, `why` says why); the answer then is
    // empty, else whether the item's source got recorded.
    std::optional<bool> place(backup_io::StagedContent &staged, const QString &target,
                              backup_index::ItemRecords records, backup_io::WriteFailure &why) {
        // The folder that the move may create, to be tidied when a cut leaves it empty.
        records.staged_dir = rel(host::dirname(target));
        ctx_.trv_index.add_pending(records);
        if (!staged.moveTo(target, &why)) {
            ctx_.trv_index.drop_pending(records.source_id);
            if (why.fault != backup_io::DestinationFault::None) {
                failOnDestination(why, target);
            }
            return std::nullopt;
        }
        return ctx_.trv_index.record_item(records);
    }

    QString damagedPlace() const {
        return backup_io::_unique_path_no_overwrite(
            abs(backup_io::_choose_damaged_rel_path(item_, preferred_name_)));
    }

    ItemResult countDamaged(const std::optional<bool> &recorded, Outcome outcome,
                            const backup_io::WriteFailure &why) {
        if (!recorded) {
            return dropped(why.message);
        }
        ++c_.danificados;
        return {outcome, *recorded, {}};
    }

    ItemResult damagedByHead(backup_io::StagedContent &staged) {
        ts_now_ = now_seconds();
        const QString damaged_abs = damagedPlace();
        backup_io::WriteFailure why;
        return countDamaged(place(staged, damaged_abs, damagedRecords(REASON_MAGIC, rel(damaged_abs)), why),
                            Outcome::DamagedByHead, why);
    }

    // A copy that failed the structural check goes into the quarantine; one that cannot
    // be moved there stays at its place `target_abs`, recorded as damaged all the same.
    ItemResult quarantine(backup_io::StagedContent &staged, const QString &target_abs) {
        const QString damaged_abs = damagedPlace();
        backup_io::_ensure_dir(host::dirname(damaged_abs));
        backup_io::WriteFailure why;
        std::optional<bool> recorded =
            place(staged, damaged_abs, damagedRecords(REASON_VERIFY, rel(damaged_abs)), why);
        if (!recorded) {
            recorded = place(staged, target_abs, damagedRecords(REASON_VERIFY, rel(target_abs)), why);
        }
        _prune_empty_dirs(host::dirname(target_abs), ctx_.destino);
        return countDamaged(recorded, Outcome::Quarantined, why);
    }

    // The item's content to `target_abs` (recorded as `record_rel`) once it passes the
    // check, else into the quarantine. `count` runs for a successful import.
    template <typename Count>
    ItemResult importTo(backup_io::StagedContent &staged, const QString &target_abs, const QString &record_rel,
                        Outcome outcome, Count count) {
        if (!passesCheck(staged)) {
            return quarantine(staged, target_abs);
        }
        backup_io::WriteFailure why;
        if (!place(staged, target_abs, importRecords(record_rel), why)) {
            return dropped(why.message);
        }
        count();
        return {outcome, true, {}};
    }

    void countDuplicate() {
        ++c_.enviados_duplicados;
        if (!album_key_.isEmpty()) {
            c_.duplicados_por_album.increment(album_key_);
        }
    }

    // Writes a duplicate under "Duplicados" (the reason sub-folder, then year and month).
    ItemResult writeDuplicate(backup_io::StagedContent &staged, const QString &reason_subdir, const QString &name,
                              Outcome outcome) {
        const QString dup_abs = backup_io::_unique_path_no_overwrite(
            abs(backup_io::_choose_duplicate_rel_path(ctx_.destino, reason_subdir, item_, name, h_)));
        return importTo(staged, dup_abs, rel(dup_abs), outcome, [this] { countDuplicate(); });
    }

    ItemResult plainDuplicate(backup_io::StagedContent &staged) {
        ctx_.trv_index.upsert_seen(h_, item_.size, rel_existing_, item_.source_type, ts_now_);
        // Named after the first stored copy of the content, not after the item.
        const QString canonical_name =
            rel_existing_.isEmpty() ? preferred_name_ : pathrules::winpath::basename(rel_existing_);
        return writeDuplicate(staged, backup_io::DUP_SUB_REPETIDOS, canonical_name, Outcome::PlainDuplicate);
    }

    ItemResult samePlaceDuplicate(backup_io::StagedContent &staged) {
        return writeDuplicate(staged, backup_io::DUP_SUB_MESMO_LUGAR, preferred_name_,
                              Outcome::SamePlaceDuplicate);
    }

    // The target holds other content: both stay, the new one under a "__c" name.
    ItemResult suffixedImport(backup_io::StagedContent &staged, const QString &target_abs) {
        const QString dst_dir = host::dirname(target_abs);
        const QString alt_abs =
            host::join(dst_dir, _unique_conflict_name(dst_dir, pathrules::winpath::basename(target_abs)));
        return importTo(staged, alt_abs, rel(alt_abs), Outcome::SuffixedImport, [this] { ++c_.importados_ok; });
    }

    ItemResult mainImport(backup_io::StagedContent &staged, const QString &target_rel, const QString &target_abs) {
        return importTo(staged, target_abs, target_rel, Outcome::MainImport, [this] {
            ++c_.importados_ok;
            if (!album_key_.isEmpty()) {
                c_.importados_principal_por_album.increment(album_key_);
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
