#include "backup_placement.h"

#include "backup_helpers.h"
#include "backup_io.h"
#include "durable_fs.h"
#include "fs_paths.h"
#include "pathrules.h"
#include "trv_error.h"

namespace backup {

namespace {

namespace host = pathrules::host;
using backup_io::DestinationFault;
using backup_io::WriteFailure;

}  // namespace

QString destination_fault_message(const WriteFailure &why, const QString &dest_path) {
    const QString what = why.fault == DestinationFault::ReadOnly
                             ? QStringLiteral("Destino somente leitura ao gravar")
                             : QStringLiteral("Sem espaço no destino ao gravar");
    return QStringLiteral("%1 '%2': %3").arg(what, dest_path, why.system_message);
}

PlacementBatch::PlacementBatch(const QString &destino, backup_index::TrvIndex &index, RunCounters &counters,
                               int max_items)
    : destino_(destino), index_(index), counters_(counters), max_items_(max_items) {
    index_.begin_group();
}

PlacementBatch::~PlacementBatch() {
    try {
        finish();
    } catch (...) {
        // What did not move is undone by the next run, from its notes.
    }
}

void PlacementBatch::finish() {
    if (!finished_) {
        finished_ = true;
        flush();
    }
}

void PlacementBatch::add(Placement placement) {
    bound_.insert(backup_io::_canon_path(placement.target), placement.staged->digest().sha1);
    bound_names_[backup_io::_canon_path(host::dirname(placement.target))].append(
        host::basename(placement.target));
    bytes_ += placement.staged->digest().size;
    waiting_.push_back(std::move(placement));
    if (waiting_.size() >= size_t(max_items_) || bytes_ >= MAX_BYTES || index_.group_lost()) {
        flush();
    }
}

QStringList PlacementBatch::names_bound_in(const QString &folder) const {
    return bound_names_.value(backup_io::_canon_path(folder));
}

bool PlacementBatch::taken(const QString &path) const {
    return bound_.contains(backup_io::_canon_path(path)) || fs_paths::somethingExistsAt(path);
}

std::optional<QString> PlacementBatch::content_bound_for(const QString &path) const {
    const auto it = bound_.constFind(backup_io::_canon_path(path));
    if (it == bound_.constEnd()) {
        return std::nullopt;
    }
    return it.value();
}

void PlacementBatch::barrier() {
    if (!durable_fs::flush_file_system(destino_)) {
        // Each file was flushed as it was written and its move written through.
        index_.make_durable();
    }
}

void PlacementBatch::notCopied(const Placement &p, const QString &reason) {
    index_.forget_item(p.records);
    if (p.uncount) {
        p.uncount();
    }
    counters_.nao_copiados.push_back({p.records.source_id, reason});
    if (!p.archive.isEmpty()) {
        incomplete_origins_.insert(p.archive);
    }
}

// The move of one content. True once it is in place; otherwise the folder made for it
// goes again, and `why` says why.
bool PlacementBatch::moveOrSettle(Placement &p, WriteFailure &why) {
    if (p.staged->moveTo(p.target, &why)) {
        return true;
    }
    _prune_empty_dirs(host::dirname(p.target), destino_);
    return false;
}

void PlacementBatch::flush() {
    std::vector<Placement> group = std::move(waiting_);
    waiting_.clear();
    bound_.clear();
    bound_names_.clear();
    bytes_ = 0;
    // Nothing moves unless its records are committed.
    if (!index_.commit_group()) {
        // Some of the group's records are gone: moved, its files would stand for nothing.
        for (const Placement &p : group) {
            notCopied(p, QStringLiteral("o índice desfez os registros do item"));
            _prune_empty_dirs(host::dirname(p.target), destino_);
        }
        group.clear();
    }
    if (group.empty()) {
        if (!finished_) {
            index_.begin_group();
        }
        return;
    }
    // The contents' bytes and their notes reach the disk before any of the moves can.
    barrier();
    std::vector<QString> placed;
    std::vector<Placement *> refused;
    std::optional<std::pair<WriteFailure, QString>> fault;
    for (Placement &p : group) {
        if (fault) {
            notCopied(p, fault->first.message);
            continue;
        }
        WriteFailure why;
        if (moveOrSettle(p, why)) {
            placed.push_back(p.records.source_id);
        } else if (why.fault != DestinationFault::None) {
            // Every further write would fail alike.
            fault.emplace(why, p.target);
            notCopied(p, why.message);
        } else if (!p.fallback_target.isEmpty()) {
            refused.push_back(&p);
        } else {
            notCopied(p, why.message);
        }
    }
    if (!refused.empty() && !fault) {
        // Records at the second place, on the disk before the content moves there.
        for (Placement *p : refused) {
            index_.forget_item(p->records);
            p->records = p->fallback_records;
            p->target = p->fallback_target;
            index_.add_pending(p->records);
            index_.record_item(p->records, backup_index::TrvIndex::PendingNote::Keep);
        }
        barrier();
        for (Placement *p : refused) {
            WriteFailure why;
            if (moveOrSettle(*p, why)) {
                placed.push_back(p->records.source_id);
                continue;
            }
            if (why.fault != DestinationFault::None && !fault) {
                fault.emplace(why, p->target);
            }
            notCopied(*p, why.message);
        }
    } else {
        for (Placement *p : refused) {
            notCopied(*p, fault->first.message);
        }
    }
    // The moves reach the disk before the notes that would undo them are gone.
    barrier();
    index_.drop_pending(placed);
    if (fault) {
        throw trv::OSError(destination_fault_message(fault->first, fault->second));
    }
    if (!finished_) {
        index_.begin_group();
    }
}

}  // namespace backup
