#pragma once

// Reading items' contents on worker threads a few items ahead of the run's item loop,
// so that the reads, digests and copies of several items overlap while every decision
// is still made on the run's thread, in the items' order.

#include <QString>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "backup_io_types.h"
#include "backup_pipeline.h"
#include "fs_paths.h"

namespace backup {

class StagingAhead {
public:
    // Tells, on the run's thread, whether an item's content is going to be read.
    using Wanted = std::function<bool(const backup_io::MediaItem &)>;
    // Reads an item's content; called on the workers.
    using Stage = std::function<StagedItem(const backup_io::MediaItem &)>;

    // How far the workers may get ahead: items staged and not yet taken, and their bytes
    // (the last one given out may pass that bound).
    static constexpr std::size_t ITEMS_AHEAD_PER_WORKER = 8;
    static constexpr qint64 MAX_BYTES_AHEAD = 64LL * 1024 * 1024;

    // `items` outlives this object and stays unchanged. With no workers nothing is
    // staged ahead.
    StagingAhead(const std::vector<backup_io::MediaItem> &items, Wanted wanted, Stage stage, int workers);
    // Stops the workers; what they staged and nobody took is removed.
    ~StagingAhead();
    StagingAhead(const StagingAhead &) = delete;
    StagingAhead &operator=(const StagingAhead &) = delete;

    // For the items in their order: what was staged ahead for items[i] once it is ready,
    // none when the item was not staged ahead or its source file changed since it was
    // read (then it is read afresh where it is decided, as if never read ahead). A
    // failure that escaped a worker's staging is thrown here, at its item.
    std::optional<StagedItem> take(std::size_t i);

    // Tells that items[i], not read ahead, needed its content read. Looking ahead stops
    // over a long stretch of items that need none (a run with nothing new looks each
    // item up once, not twice) and starts again from here.
    void note_read(std::size_t i);

    // The number of workers worth running on this machine.
    static int default_workers();

private:
    struct Done {
        std::optional<StagedItem> staged;
        std::exception_ptr failure;
        std::optional<fs_paths::FileStamp> source_before;  // the source file's stamp before the read
    };

    void lookAhead(std::size_t current);
    void work();
    void stop() noexcept;

    const std::vector<backup_io::MediaItem> &items_;
    Wanted wanted_;
    Stage stage_;
    std::size_t max_ahead_ = 0;
    // The run's thread alone.
    std::size_t next_ = 0;                // first item not yet looked at
    std::size_t unwanted_in_row_ = 0;     // items looked at last that need no read
    bool looking_ = true;
    std::deque<std::size_t> submitted_;   // items given to the workers, not yet taken
    qint64 bytes_ahead_ = 0;

    std::mutex mutex_;
    std::condition_variable work_ready_;
    std::condition_variable item_done_;
    std::deque<std::size_t> queue_;  // items no worker has started
    std::map<std::size_t, Done> done_;
    bool stopping_ = false;
    std::vector<std::thread> workers_;
};

}  // namespace backup
