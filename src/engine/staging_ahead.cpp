#include "staging_ahead.h"

#include <algorithm>
#include <system_error>
#include <utility>

#include "fs_paths.h"
#include "zip_archive_cache.h"

namespace backup {

namespace {

std::optional<fs_paths::FileStamp> sourceStamp(const backup_io::MediaItem &item) {
    return fs_paths::fileStamp(item.origin, item.native_origin);
}

// Items looked at ahead of the current one, per item that may be staged ahead: items
// known already need no read, and looking at them far ahead would only move their
// lookups earlier.
constexpr std::size_t LOOK_PER_SLOT = 8;

}  // namespace

StagingAhead::StagingAhead(const std::vector<backup_io::MediaItem> &items, Wanted wanted, Stage stage,
                           int workers)
    : items_(items), wanted_(std::move(wanted)), stage_(std::move(stage)) {
    for (int n = 0; n < workers; ++n) {
        try {
            workers_.emplace_back([this] { work(); });
        } catch (const std::system_error &) {
            // Fewer workers, or none: the run reads what is not staged ahead itself.
            break;
        }
    }
    max_ahead_ = workers_.size() * ITEMS_AHEAD_PER_WORKER;
}

StagingAhead::~StagingAhead() {
    stop();
}

void StagingAhead::stop() noexcept {
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
        queue_.clear();
    }
    work_ready_.notify_all();
    for (std::thread &worker : workers_) {
        worker.join();
    }
    workers_.clear();
    // Whatever nobody took goes, its temporary file with it.
    done_.clear();
}

int StagingAhead::default_workers() {
    const unsigned hardware = std::thread::hardware_concurrency();
    return static_cast<int>(std::clamp(hardware, 1U, 4U));
}

void StagingAhead::lookAhead(std::size_t current) {
    const std::size_t look_until = std::min(items_.size(), current + 1 + max_ahead_ * LOOK_PER_SLOT);
    std::size_t added = 0;
    // The bytes ahead may pass their bound by the one item last given out.
    while (looking_ && next_ < look_until && submitted_.size() < max_ahead_ && bytes_ahead_ < MAX_BYTES_AHEAD) {
        const backup_io::MediaItem &item = items_[next_];
        if (next_ < current) {
            ++next_;
            continue;
        }
        if (wanted_(item)) {
            unwanted_in_row_ = 0;
            submitted_.push_back(next_);
            bytes_ahead_ += item.size;
            const std::lock_guard<std::mutex> lock(mutex_);
            queue_.push_back(next_);
            ++added;
        } else if (++unwanted_in_row_ >= max_ahead_ * LOOK_PER_SLOT) {
            looking_ = false;
        }
        ++next_;
    }
    if (added == 1) {
        work_ready_.notify_one();
    } else if (added > 1) {
        work_ready_.notify_all();
    }
}

std::optional<StagedItem> StagingAhead::take(std::size_t i) {
    lookAhead(i);
    // An item passed over by the caller: its staging is dropped with the rest at the end.
    while (!submitted_.empty() && submitted_.front() < i) {
        bytes_ahead_ -= items_[submitted_.front()].size;
        submitted_.pop_front();
    }
    if (submitted_.empty() || submitted_.front() != i) {
        return std::nullopt;
    }
    submitted_.pop_front();
    bytes_ahead_ -= items_[i].size;
    Done done;
    {
        std::unique_lock<std::mutex> lock(mutex_);
        item_done_.wait(lock, [&] { return done_.count(i) != 0; });
        const auto it = done_.find(i);
        done = std::move(it->second);
        done_.erase(it);
    }
    // The slot just freed is filled before the caller works on this item.
    lookAhead(i + 1);
    if (done.failure) {
        std::rethrow_exception(done.failure);
    }
    // A source missing then and now failed as it would fail now.
    if (sourceStamp(items_[i]) != done.source_before) {
        return std::nullopt;
    }
    return std::move(done.staged);
}

void StagingAhead::note_read(std::size_t i) {
    if (!looking_ && max_ahead_ > 0) {
        looking_ = true;
        unwanted_in_row_ = 0;
        next_ = std::max(next_, i + 1);
    }
}

void StagingAhead::work() {
    // The worker's own openings of the archives, libzip's being not shared between
    // threads. Items come in their archives' order, so one kept opening serves a worker.
    const zip_archive_cache::Scope archives(1);
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        work_ready_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
        if (stopping_) {
            return;
        }
        const std::size_t i = queue_.front();
        queue_.pop_front();
        lock.unlock();
        Done done;
        try {
            done.source_before = sourceStamp(items_[i]);
            done.staged = stage_(items_[i]);
        } catch (...) {
            done.failure = std::current_exception();
        }
        lock.lock();
        if (stopping_) {
            return;
        }
        done_.emplace(i, std::move(done));
        item_done_.notify_all();
    }
}

}  // namespace backup
