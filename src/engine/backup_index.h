#pragma once

// The destination's persistent import index: one SQLite database in the index folder
// that records the sources already processed, the contents already stored (with the
// place of their first copy), the sources set aside as damaged and the Takeout
// archives already imported. A later run reads what earlier runs wrote.

#include <QString>
#include <QtGlobal>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "sqlite_db.h"

namespace backup_index {

// SQLite's application_id of every index this program opens ("TRVI"): the older layout
// of the tree predates it, so a marked index is never taken for that layout.
inline constexpr qint64 INDEX_APPLICATION_ID = 0x54525649;

// What a source looked like when its record was made: its size and, for a loose file,
// its modification time (whole seconds) or, for an archive entry, the CRC-32 of the
// central directory (the other one 0). An unchanged stamp lets a run trust the record
// without reading the source.
struct SourceStamp {
    qint64 size = 0;
    qint64 mtime = 0;
    qint64 crc32 = 0;
    bool operator==(const SourceStamp &) const = default;
};

// A source's record: the content (or damaged key) it names, and its stamp; none for a
// source recorded before stamps were kept.
struct RecordedSource {
    QString hash;
    std::optional<SourceStamp> stamp;
};

// The records that an item's file in the library stands for: its content and source,
// and for a damaged source the reason it was set aside.
struct ItemRecords {
    QString source_id;
    QString hash;  // the content's hash; for a damaged source, the hash derived from its id
    qint64 size = 0;
    QString rel_path;       // the file's place, relative to the destination root
    QString source;         // the source type, or "DAMAGED"
    QString damage_reason;  // empty for an import
    qint64 ts = 0;
    // Kept with a pending note only: the folder of the item's temporary file, relative to
    // the destination root, to be tidied when the item is finished.
    QString staged_dir;
    // The source's stamp, recorded beside its source record; not kept with a pending note.
    std::optional<SourceStamp> stamp = std::nullopt;

    bool isDamaged() const noexcept { return !damage_reason.isEmpty(); }
    bool operator==(const ItemRecords &) const = default;
};

class TrvIndex {
public:
    static constexpr int DEFAULT_BUSY_TIMEOUT_MS = 30 * 1000;

    // Creates `index_dir` (with its parents) when missing, opens or creates
    // "index.sqlite3" in it (write-ahead log, synchronous NORMAL), creates the
    // tables and indexes that are missing and marks it with INDEX_APPLICATION_ID.
    // A statement that finds the database locked elsewhere retries for up to
    // `busy_timeout_ms`. Throws trv::DatabaseError (or trv::OSError for the folder)
    // on any failure, a file that is not a database included.
    explicit TrvIndex(const QString &index_dir, int busy_timeout_ms = DEFAULT_BUSY_TIMEOUT_MS);
    ~TrvIndex();
    TrvIndex(TrvIndex &&) noexcept = default;
    TrvIndex &operator=(TrvIndex &&) noexcept = default;
    TrvIndex(const TrvIndex &) = delete;
    TrvIndex &operator=(const TrvIndex &) = delete;

    const QString &index_dir() const noexcept { return index_dir_; }
    const QString &db_path() const noexcept { return db_path_; }

    // Closes the connection. Never fails; a second call does nothing.
    void close() noexcept;

    // Creates the tables and their indexes when missing; existing ones are used
    // unchanged. Throws on failure.
    void _ensure_schema();

    // Is this archive signature recorded? Any failure (closed, locked, unreadable
    // table) answers false, so the archive is read again.
    bool has_zip(const QString &zip_sig) noexcept;
    // Records an archive signature with its path and time; a signature already present
    // keeps its first row. Any failure is ignored.
    void add_zip(const QString &zip_sig, const QString &zip_path, qint64 ts) noexcept;

    // Place and size of the first stored copy of content hash `h`, if any.
    std::optional<std::pair<QString, qint64>> get(const QString &h);
    // Records content `h`: inserted with seen_count 1 when new; otherwise only its
    // last_seen becomes `ts` and its seen_count grows by one.
    void upsert_seen(const QString &h, qint64 size, const QString &rel_path, const QString &source,
                     qint64 ts);
    bool has_source(const QString &source_id);
    // The source's record with its stamp, in one lookup.
    std::optional<RecordedSource> find_source(const QString &source_id);
    // Records the source's stamp, replacing an earlier one.
    void set_stamp(const QString &source_id, const SourceStamp &stamp);
    // Records a processed source; one already present keeps its first row.
    void add_source(const QString &source_id, const QString &h, qint64 ts);
    // Records a source set aside as damaged, replacing any earlier row of that source.
    void add_damaged(const QString &source_id, const QString &reason, const QString &rel_path, qint64 size,
                     qint64 ts);

    // An item's file is moved into the library only once its records are noted here as
    // pending. A run cut short before the note is removed leaves it for the next run,
    // which makes the records when the file is in place and forgets them when it is not.
    // A later note of the same source replaces an earlier one.
    void add_pending(const ItemRecords &records);
    void drop_pending(const QString &source_id);
    // Removes the notes of these sources in one transaction.
    void drop_pending(const std::vector<QString> &source_ids);
    std::vector<ItemRecords> pending();
    enum class PendingNote { Drop, Keep };
    // Makes the item's records and, unless kept, removes its pending note: for an import
    // all or nothing, its failure thrown; a damaged source's records are each committed by
    // itself, their failures ignored, and the answer is whether its source record was made.
    // The source record replaces an earlier one of the same source (whose content
    // changed), and its stamp, when given, is recorded with it.
    bool record_item(const ItemRecords &records, PendingNote note = PendingNote::Drop);
    // Undoes the records of an item whose file never reached its place, in one
    // transaction: its source is taken afresh by the next run. The content's row goes when
    // it names the item's place; one naming the place of an earlier copy stays.
    void forget_item(const ItemRecords &records);
    // Groups the writes that follow into one transaction, until commit_group(); the
    // writes above then commit with it. Throws on failure.
    void begin_group();
    // Whether SQLite dropped the open group's transaction: a write refused in a way that
    // undoes its whole transaction takes every write of the group made before it along,
    // and the writes after it were committed each by itself.
    bool group_lost();
    // Commits the group's writes; does nothing outside a group. False when the group was
    // lost. Throws on failure.
    bool commit_group();
    // Undoes the open group's writes and ends the group; does nothing outside a group.
    // Never fails.
    void rollback_group() noexcept;
    // Makes every committed write of this connection reach the disk (a checkpoint, which
    // flushes the log first). Throws on failure.
    void make_durable();

    // Each write above is committed by itself before it returns (outside a group); the unguarded
    // operations throw trv::DatabaseError, also when called after close() or from a
    // thread other than the one that opened the index.

private:
    sqlite_db::Connection &connection();
    void record_source(const ItemRecords &records);

    QString index_dir_;
    QString db_path_;
    std::thread::id owner_;
    std::optional<sqlite_db::Connection> conn_;
    bool in_group_ = false;
};

// Before a run: when the index in `index_dir` is not marked as ours and records a
// stored copy under "Google Fotos/Outras fotos/" (either separator, any ASCII case),
// the older layout of the tree, moves the whole folder aside to
// "<index_dir>.bak_<local time>" (plus "_<epoch seconds>" when that name is taken)
// and creates an empty folder in its place; when the folder cannot be moved, renames
// only the database file to "index.sqlite3.bak_<local time>". Does nothing when there
// is no database, and never fails: a locked, foreign or unreadable database leaves
// everything as it was.
// True when the whole folder was moved aside.
bool _reset_index_if_layout_changed(const QString &index_dir, int busy_timeout_ms = 5 * 1000) noexcept;

}  // namespace backup_index
