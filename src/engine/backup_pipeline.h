#pragma once

// The organiser's per-item pipeline: one outcome per media item, its one file
// operation, its index records and its counts.

#include <QString>
#include <memory>
#include <optional>

#include "backup_io_content.h"
#include "backup_io_types.h"
#include "backup_run_state.h"

namespace backup_index {
class TrvIndex;
}

namespace backup {

class PlacementBatch;

enum class Outcome {
    KnownSource,
    DamagedByHead,
    Dropped,  // content unreadable or write failed: nothing recorded
    PlainDuplicate,
    SamePlaceDuplicate,
    SuffixedImport,
    MainImport,
    Quarantined,
};

struct ItemResult {
    Outcome outcome = Outcome::Dropped;
    // The item's source is in the index now (or was already): a later run skips it.
    bool source_recorded = false;
    // Why a dropped item was not copied.
    QString reason;
};

struct PipelineContext {
    QString destino;  // absolute destination root
    backup_index::TrvIndex &trv_index;
    RunCounters &counters;
    // Where decided items wait for their move into the library.
    PlacementBatch &placements;
};

// An item's content read into a temporary file, or why it could not be.
struct StagedItem {
    std::unique_ptr<backup_io::StagedContent> content;  // null when the item could not be read or written
    backup_io::WriteFailure why;
    // The structural check of the copy, made where the item is an image.
    std::optional<bool> passes_check;
};

// Reads the item's content into a new temporary file of `folder` and checks the copy of
// an image. Safe to call from any thread: it touches neither the index nor the run's
// state, and archives are opened through the calling thread's own openings.
StagedItem stage_item(const backup_io::MediaItem &item, const QString &folder);

// Runs one item through the pipeline. Its content reaches its place with its group of
// items (`placements`), which counts it then; the answer assumes that it does. Index and
// naming failures that the pipeline does not handle itself reach the caller and end the
// run, as does a write that fails because the destination is full or read-only
// (trv::OSError). `staged_ahead`, when given, is what stage_item() made of the item
// beforehand: it stands in for the item's own read, and is discarded when the item
// turns out to need none.
ItemResult process_item(PipelineContext &ctx, const backup_io::MediaItem &item,
                        std::optional<StagedItem> staged_ahead = std::nullopt);

// `abs_path` relative to the destination root `destino`: the root's components taken
// off its front.
QString relative_to_dest(const QString &destino, const QString &abs_path);

}  // namespace backup
