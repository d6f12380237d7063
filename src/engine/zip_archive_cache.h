#pragma once

// Opened archives kept for the length of a run, so that the many reads of one run
// read each archive's directory once instead of once per read (libzip's open costs
// time in proportion to the number of entries).

#include <QString>
#include <cstddef>
#include <memory>

#include "zip_reader.h"

namespace zip_archive_cache {

// While a Scope lives on a thread, open() on that thread hands back the archive
// opened earlier from the same path text, provided the file's size and modification
// time are those it had when it was opened; otherwise it opens the archive afresh.
// Without a Scope every open() opens afresh. An inner Scope on the same thread
// leaves the outer one in charge. A Scope holds at most `capacity` archives, the
// least recently used one being let go first.
class Scope {
public:
    explicit Scope(std::size_t capacity = 4);
    ~Scope();
    Scope(const Scope &) = delete;
    Scope &operator=(const Scope &) = delete;

    struct Cache;

private:
    std::unique_ptr<Cache> cache_;  // null for an inner scope
};

// The archive at `path`, opened afresh or kept by the thread's Scope. Throws what
// zip_reader::ZipArchive's constructor throws. The archive stays valid as long as the
// caller holds it, also when the Scope lets it go.
std::shared_ptr<const zip_reader::ZipArchive> open(const QString &path);

}  // namespace zip_archive_cache
