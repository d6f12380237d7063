#include "backup_placement.h"

#include <system_error>
#include <utility>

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
    if (finished_) {
        return;
    }
    finished_ = true;
    // A content refused at its place goes on to its second place one round later.
    do {
        flush();
    } while (!moving_.items.empty());
    awaitBarrier();
    index_.drop_pending(settled_);
    settled_.clear();
}

void PlacementBatch::Group::add(Placement placement) {
    bound.insert(backup_io::_canon_path(placement.target), placement.staged->digest().sha1);
    bound_names[backup_io::_canon_path(host::dirname(placement.target))].append(host::basename(placement.target));
    bytes += placement.staged->digest().size;
    items.push_back(std::move(placement));
}

void PlacementBatch::add(Placement placement) {
    deciding_.add(std::move(placement));
    if (deciding_.items.size() >= size_t(max_items_) || deciding_.bytes >= MAX_BYTES || index_.group_lost()) {
        flush();
    }
}

QStringList PlacementBatch::names_bound_in(const QString &folder) const {
    const QString key = backup_io::_canon_path(folder);
    return moving_.bound_names.value(key) + deciding_.bound_names.value(key);
}

bool PlacementBatch::taken(const QString &path) const {
    const QString key = backup_io::_canon_path(path);
    return moving_.bound.contains(key) || deciding_.bound.contains(key) || fs_paths::somethingExistsAt(path);
}

std::optional<QString> PlacementBatch::content_bound_for(const QString &path) const {
    const QString key = backup_io::_canon_path(path);
    // The group that moves first gets the place.
    for (const Group *group : {&moving_, &deciding_}) {
        const auto it = group->bound.constFind(key);
        if (it != group->bound.constEnd()) {
            return it.value();
        }
    }
    return std::nullopt;
}

void PlacementBatch::startBarrier() {
    if (!durable_fs::flushes_file_systems()) {
        // Each file was flushed as it was written and its move written through.
        index_.make_durable();
        return;
    }
    const auto flush = [folder = destino_] { durable_fs::flush_file_system(folder); };
    try {
        flushing_ = std::async(std::launch::async, flush);
    } catch (const std::system_error &) {
        // No thread to spare: the flush runs when it is waited for.
        flushing_ = std::async(std::launch::deferred, flush);
    }
}

void PlacementBatch::awaitBarrier() {
    if (flushing_.valid()) {
        flushing_.get();
    }
}

void PlacementBatch::uncounted(const Placement &p, const QString &reason) {
    if (p.uncount) {
        p.uncount();
    }
    counters_.nao_copiados.push_back({p.records.source_id, reason});
    if (!p.archive.isEmpty()) {
        incomplete_origins_.insert(p.archive);
    }
}

void PlacementBatch::notCopied(const Placement &p, const QString &reason) {
    index_.forget_item(p.records);
    uncounted(p, reason);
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

PlacementBatch::Moves PlacementBatch::moveGroup(Group &group) {
    Moves moves;
    for (Placement &p : group.items) {
        if (moves.fault) {
            moves.failed.emplace_back(&p, moves.fault->first.message);
            continue;
        }
        WriteFailure why;
        if (moveOrSettle(p, why)) {
            moves.placed.push_back(p.records.source_id);
        } else if (why.fault != DestinationFault::None) {
            // Every further write would fail alike.
            moves.fault.emplace(why, p.target);
            moves.failed.emplace_back(&p, why.message);
        } else if (!p.fallback_target.isEmpty()) {
            moves.refused.push_back(&p);
        } else {
            moves.failed.emplace_back(&p, why.message);
        }
    }
    return moves;
}

// The decided items that are not committed yet never reach the library: their records
// are rolled back, their counts taken back and their temporary files removed.
void PlacementBatch::abandonDeciding(const QString &reason) {
    index_.rollback_group();
    for (const Placement &p : deciding_.items) {
        uncounted(p, reason);
        _prune_empty_dirs(host::dirname(p.target), destino_);
    }
    deciding_ = Group();
}

void PlacementBatch::endWithFault(Moves &moves, std::vector<QString> settled) {
    finished_ = true;
    const auto [why, where] = *moves.fault;
    abandonDeciding(why.message);
    for (const auto &[p, reason] : moves.failed) {
        notCopied(*p, reason);
    }
    for (const Placement *p : moves.refused) {
        notCopied(*p, why.message);
    }
    moving_ = Group();
    // The moves made reach the disk before the notes that would undo them are gone.
    startBarrier();
    awaitBarrier();
    settled.insert(settled.end(), moves.placed.begin(), moves.placed.end());
    index_.drop_pending(settled);
    throw trv::OSError(destination_fault_message(why, where));
}

// Moves the committed group, whose bytes and notes the flush in flight brings to the disk,
// then commits the decided one and starts the flush that brings both its bytes and notes
// and the moves just made to the disk.
void PlacementBatch::flush() {
    try {
        awaitBarrier();
    } catch (const std::exception &failure) {
        finished_ = true;
        const QString reason = QString::fromUtf8(failure.what());
        abandonDeciding(reason);
        // Their notes undo their records in the next run.
        for (const Placement &p : moving_.items) {
            uncounted(p, reason);
        }
        moving_ = Group();
        throw;
    }
    // The moves of the group before are on the disk: their notes may go.
    std::vector<QString> settled = std::move(settled_);
    settled_.clear();
    Moves moves = moveGroup(moving_);
    if (moves.fault) {
        endWithFault(moves, std::move(settled));
    }
    for (const auto &[p, reason] : moves.failed) {
        notCopied(*p, reason);
    }
    for (Placement *p : moves.refused) {
        // Its records at the second place are noted with the decided group, and the
        // content moves with that group.
        Placement second = std::move(*p);
        index_.forget_item(second.records);
        second.records = std::move(second.fallback_records);
        second.target = std::move(second.fallback_target);
        second.fallback_records = {};
        second.fallback_target.clear();
        index_.add_pending(second.records);
        index_.record_item(second.records, backup_index::TrvIndex::PendingNote::Keep);
        deciding_.add(std::move(second));
    }
    moving_ = Group();
    index_.drop_pending(settled);
    settled_ = std::move(moves.placed);
    // Nothing moves unless its records are committed.
    if (!index_.commit_group()) {
        // Some of the group's records are gone: moved, its files would stand for nothing.
        for (const Placement &p : deciding_.items) {
            notCopied(p, QStringLiteral("o índice desfez os registros do item"));
            _prune_empty_dirs(host::dirname(p.target), destino_);
        }
        deciding_ = Group();
    }
    if (!deciding_.items.empty() || !settled_.empty()) {
        // Should it fail, the committed contents go unmoved, and their notes undo them.
        startBarrier();
    }
    moving_ = std::exchange(deciding_, Group());
    if (!finished_) {
        index_.begin_group();
    }
}

}  // namespace backup
