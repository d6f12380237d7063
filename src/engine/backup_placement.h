#pragma once

// The last step of an item's way into the library: its move there, made durable.
//
// An item's records are made as soon as its place is decided, together with a pending
// note; its content waits in its temporary file. The group's contents then move to their
// places together: first their bytes and notes go to the disk, then the moves, then the
// notes are removed. A power cut at any moment thus leaves every moved file with its
// note on the disk, and the next run keeps the records of the notes whose file is in
// place and forgets the others (their sources are taken afresh), so that it ends as one
// uninterrupted run. One flush per group, not per file, keeps this cheap; it runs on a
// thread of its own while the next group is decided, and one flush serves both the moves
// of a group and the bytes of the next, so that the run rarely waits for the disk.

#include <QHash>
#include <QSet>
#include <QString>
#include <QStringList>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <vector>

#include "backup_index.h"
#include "backup_io_content.h"
#include "backup_run_state.h"

namespace backup {

// The run's failure text for a destination that is full or read-only.
QString destination_fault_message(const backup_io::WriteFailure &why, const QString &dest_path);

class PlacementBatch {
public:
    // A group moves once it holds this many items or bytes.
    static constexpr int MAX_ITEMS = 1000;
    static constexpr qint64 MAX_BYTES = 64LL * 1024 * 1024;

    // The index's writes from here on are grouped with the items they belong to.
    PlacementBatch(const QString &destino, backup_index::TrvIndex &index, RunCounters &counters,
                   int max_items = MAX_ITEMS);
    // Finishes what is still waiting; failures are ignored there (the run is failing).
    ~PlacementBatch();
    PlacementBatch(const PlacementBatch &) = delete;
    PlacementBatch &operator=(const PlacementBatch &) = delete;

    struct Placement {
        std::unique_ptr<backup_io::StagedContent> staged;
        QString target;                     // absolute
        backup_index::ItemRecords records;  // made, with their note kept
        // Where the content goes instead when the move to `target` is refused, with the
        // records that it stands for there; empty when none.
        QString fallback_target;
        backup_index::ItemRecords fallback_records;
        QString archive;                // the item's archive; empty for a loose file
        std::function<void()> uncount;  // takes back the item's counts when it does not reach its place
    };

    // Takes a decided item. A full group is committed, once the group before it has
    // moved; a destination that is full or read-only at those moves ends the run here
    // (trv::OSError), the decided group undone: its records, counts and files.
    void add(Placement placement);

    // Does anything lie at `path`, or is a content bound for it.
    bool taken(const QString &path) const;
    // The SHA-1 of the content bound for `path`, when one is.
    std::optional<QString> content_bound_for(const QString &path) const;
    // The names of the contents bound for `folder`.
    QStringList names_bound_in(const QString &folder) const;

    // Moves every waiting content to its place and makes the moves durable; the index's
    // writes are each committed by themselves from then on. A content whose move fails
    // is not copied: its records are undone and it is listed with its reason in the
    // counters' not-copied items. A destination that is full or read-only ends the run
    // (trv::OSError) once every waiting item is settled.
    void finish();

    // The archives with an entry whose content did not reach its place.
    const QSet<QString> &incomplete_origins() const noexcept { return incomplete_origins_; }

private:
    // Placements with the places, names and contents bound for them.
    struct Group {
        std::vector<Placement> items;
        QHash<QString, QString> bound;            // canonical target path -> content SHA-1
        QHash<QString, QStringList> bound_names;  // canonical folder -> names bound for it
        qint64 bytes = 0;

        void add(Placement placement);
    };
    // What the moves of a group came to.
    struct Moves {
        std::vector<QString> placed;                           // source ids
        std::vector<std::pair<Placement *, QString>> failed;  // with the reason
        std::vector<Placement *> refused;                      // to go to their second place
        std::optional<std::pair<backup_io::WriteFailure, QString>> fault;  // with its place
    };

    void flush();
    Moves moveGroup(Group &group);
    void endWithFault(Moves &moves, std::vector<QString> settled);
    void abandonDeciding(const QString &reason);
    void startBarrier();
    void awaitBarrier();
    void notCopied(const Placement &p, const QString &reason);
    void uncounted(const Placement &p, const QString &reason);
    bool moveOrSettle(Placement &p, backup_io::WriteFailure &why);

    QString destino_;
    backup_index::TrvIndex &index_;
    RunCounters &counters_;
    int max_items_;
    // Decided; their records are writes of the index's open group.
    Group deciding_;
    // Committed; they move once the flush in flight has their bytes and notes on the disk.
    Group moving_;
    // Moved; their notes go once a flush after the moves is done.
    std::vector<QString> settled_;
    std::future<void> flushing_;  // the flush in flight
    QSet<QString> incomplete_origins_;
    bool finished_ = false;
};

}  // namespace backup
