/*
 * Gives each thread its own short list of opened archives, found through a thread-local pointer.
 * The outermost Scope sets that pointer and clears it again, so a Scope must end on the thread
 * that made it. The free open() uses the list, or opens afresh when the pointer is null.
 */
#include "zip_archive_cache.h"

#include <algorithm>
#include <optional>
#include <vector>

#include "fs_paths.h"

namespace zip_archive_cache {

using fs_paths::FileStamp;

struct Scope::Cache {
    struct Kept {
        QString path;
        FileStamp stamp;
        std::shared_ptr<const zip_reader::ZipArchive> archive;
    };
    std::size_t capacity = 1;
    std::vector<Kept> kept;  // most recently used first

    std::shared_ptr<const zip_reader::ZipArchive> open(const QString &path) {
        const auto it = std::find_if(kept.begin(), kept.end(), [&](const Kept &k) { return k.path == path; });
        // Stamped before the open: a change in between shows at the next call.
        const std::optional<FileStamp> stamp = fs_paths::fileStamp(path);
        if (it != kept.end()) {
            if (stamp && *stamp == it->stamp) {
                std::rotate(kept.begin(), it, it + 1);
                return kept.front().archive;
            }
            // Dropped before the reopening, so one path never has two entries, and a failed open
            // leaves no stale one.
            kept.erase(it);
        }
        auto archive = std::make_shared<const zip_reader::ZipArchive>(path);
        // Without a stamp a later change could not be noticed, so the archive is handed out but
        // not kept.
        if (stamp) {
            if (kept.size() >= capacity) {
                kept.pop_back();
            }
            kept.insert(kept.begin(), Kept{path, *stamp, archive});
        }
        return archive;
    }
};

namespace {
thread_local Scope::Cache *current = nullptr;
}  // namespace

Scope::Scope(std::size_t capacity) {
    if (current == nullptr) {
        cache_ = std::make_unique<Cache>();
        // At least 1, because open() calls pop_back() once the size reaches the capacity, and the
        // list must not be empty then.
        cache_->capacity = std::max<std::size_t>(capacity, 1);
        current = cache_.get();
    }
}

Scope::~Scope() {
    if (cache_ && current == cache_.get()) {
        current = nullptr;
    }
}

std::shared_ptr<const zip_reader::ZipArchive> open(const QString &path) {
    if (current == nullptr) {
        return std::make_shared<const zip_reader::ZipArchive>(path);
    }
    return current->open(path);
}

}  // namespace zip_archive_cache
