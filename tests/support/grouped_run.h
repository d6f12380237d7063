#pragma once

// The organiser's pipeline over the loose files of a folder, its decided items moved into
// the library in groups of a chosen size.

#include <QString>
#include <algorithm>
#include <vector>

#include "backup_index.h"
#include "backup_io.h"
#include "backup_pipeline.h"
#include "backup_placement.h"
#include "backup_scan.h"

namespace grouped_run {

// The loose items of `src` through the pipeline in name order, moved in groups of
// `group_size`; the run's counters.
inline backup::RunCounters organise(const QString &src, const QString &dest, int group_size) {
    std::vector<backup_io::MediaItem> items = backup_scan::scan_outras_fotos(src, dest);
    std::sort(items.begin(), items.end(), [](const auto &a, const auto &b) { return a.origin < b.origin; });
    backup_io::_ensure_dir(dest);
    backup_index::TrvIndex index(backup_io::_dest_index_dir(dest));
    backup::RunCounters counters;
    backup::PlacementBatch placements(dest, index, counters, group_size);
    backup::PipelineContext ctx{dest, index, counters, placements};
    for (const backup_io::MediaItem &item : items) {
        backup::process_item(ctx, item);
    }
    placements.finish();
    return counters;
}

}  // namespace grouped_run
