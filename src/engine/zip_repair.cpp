/*
 * Presents an archive to libzip as its original bytes up to the directory, followed by a directory
 * rebuilt in memory. openRepaired() collects the records, sift() finds by halving which of them
 * libzip accepts, and a last open over all those kept gives the handle returned. Each trial goes
 * through openView(), which makes a fresh DirectoryView that libzip then drives by commands and
 * finally frees. Record indices refer throughout to the directory as read from the file.
 */
#include "zip_repair.h"

#include <QFile>
#include <QStringDecoder>
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>

#include "fs_paths.h"

namespace zip_repair {

namespace {

using zip_central_directory::Record;

// ---- A view of the archive with a directory of our own ---------------------------
//
// The bytes before the directory come from the file; the directory and its end records
// from memory.
class DirectoryView {
public:
    DirectoryView(const QString &path, qint64 prefix, QByteArray tail)
        : path_(path), prefix_(prefix), tail_(std::move(tail)) {
        zip_error_init(&error_);
    }
    ~DirectoryView() { zip_error_fini(&error_); }
    DirectoryView(const DirectoryView &) = delete;
    DirectoryView &operator=(const DirectoryView &) = delete;

    // libzip is C code, so no exception may pass through it: whatever command() throws becomes a
    // stored error and -1.
    static zip_int64_t callback(void *userdata, void *data, zip_uint64_t len, zip_source_cmd_t cmd) {
        auto *view = static_cast<DirectoryView *>(userdata);
        try {
            return view->command(data, len, cmd);
        } catch (...) {
            zip_error_set(&view->error_, ZIP_ER_MEMORY, 0);
            return -1;
        }
    }

private:
    zip_uint64_t size() const { return zip_uint64_t(prefix_) + zip_uint64_t(tail_.size()); }

    zip_int64_t fail(int code, int system = 0) {
        zip_error_set(&error_, code, system);
        return -1;
    }

    zip_int64_t command(void *data, zip_uint64_t len, zip_source_cmd_t cmd) {
        switch (cmd) {
            case ZIP_SOURCE_OPEN:
                if (!fs_paths::openExistingForReading(file_, path_, QIODevice::Unbuffered)) {
                    return fail(ZIP_ER_OPEN, EIO);
                }
                // libzip may open a source again after closing it, so each open starts from the
                // beginning.
                offset_ = 0;
                return 0;
            case ZIP_SOURCE_READ:
                return read(static_cast<char *>(data), len);
            case ZIP_SOURCE_CLOSE:
                file_.close();
                return 0;
            case ZIP_SOURCE_STAT: {
                if (len < sizeof(zip_stat_t)) {
                    return fail(ZIP_ER_INVAL);
                }
                auto *st = static_cast<zip_stat_t *>(data);
                zip_stat_init(st);
                st->size = size();
                st->valid |= ZIP_STAT_SIZE;
                return sizeof(zip_stat_t);
            }
            case ZIP_SOURCE_ERROR:
                return zip_error_to_data(&error_, data, len);
            case ZIP_SOURCE_FREE:
                // libzip sends this last. Nothing may touch a member afterwards; callback() only
                // passes on the returned value.
                delete this;
                return 0;
            case ZIP_SOURCE_SEEK: {
                // Works out the target from the request in `data` and refuses one outside the
                // view, leaving offset_ as it was. The file itself is not moved here; read() does
                // that when it needs to.
                const zip_int64_t to = zip_source_seek_compute_offset(offset_, size(), data, len, &error_);
                if (to < 0) {
                    return -1;
                }
                offset_ = zip_uint64_t(to);
                return 0;
            }
            case ZIP_SOURCE_TELL:
                return zip_int64_t(offset_);
            case ZIP_SOURCE_SUPPORTS:
                // The list ends at -1. No writing command is in it, so libzip sees a seekable,
                // read-only source.
                return zip_source_make_command_bitmap(
                    ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE, ZIP_SOURCE_STAT, ZIP_SOURCE_ERROR,
                    ZIP_SOURCE_FREE, ZIP_SOURCE_SEEK, ZIP_SOURCE_TELL, ZIP_SOURCE_SUPPORTS, -1);
            default:
                return fail(ZIP_ER_OPNOTSUPP);
        }
    }

    zip_int64_t read(char *out, zip_uint64_t len) {
        // The inner min keeps the unsigned subtraction from wrapping when offset_ is past the end;
        // at the end `want` is 0, which tells libzip there is no more.
        const zip_uint64_t want = std::min(len, size() - std::min(offset_, size()));
        zip_uint64_t done = 0;
        if (offset_ < zip_uint64_t(prefix_)) {
            // A read may straddle both parts. With a prefix of 1000, a tail of 200, offset_ 950
            // and len 100, 50 bytes come from the file and then 50 from the start of the tail.
            const auto fromFile = qint64(std::min(want, zip_uint64_t(prefix_) - offset_));
            if ((file_.pos() != qint64(offset_) && !file_.seek(qint64(offset_))) ||
                file_.read(out, fromFile) != fromFile) {
                // A short read counts as failure too: the prefix lies within the file, so missing
                // bytes mean it changed or cannot be read.
                return fail(ZIP_ER_READ, EIO);
            }
            done = zip_uint64_t(fromFile);
        }
        if (done < want) {
            const zip_uint64_t inTail = offset_ + done - zip_uint64_t(prefix_);
            std::memcpy(out + done, tail_.constData() + inTail, want - done);
        }
        offset_ += want;
        return zip_int64_t(want);
    }

    QString path_;
    QFile file_;
    qint64 prefix_;
    QByteArray tail_;
    // Position in the whole view, file part and tail together; file_.pos() may lag behind it.
    zip_uint64_t offset_ = 0;
    zip_error_t error_;
};

struct Attempt {
    ZipHandle zip;
    QString why;  // libzip's message when it did not open
};

// Opens the archive with just the `chosen` records, in that order. The directory begins at
// `start`, its place in the file, so all the bytes before it keep their offsets.
Attempt openView(const QString &path, qint64 start, const std::vector<Record> &records,
                 const std::vector<qint64> &chosen) {
    QByteArray tail;
    for (const qint64 i : chosen) {
        tail += records[size_t(i)].bytes;
    }
    // tail.size() is taken before the end records are appended, so it is the size of the directory
    // alone.
    tail += zip_central_directory::endRecords(start, tail.size(), chosen.size());
    zip_error_t error;
    zip_error_init(&error);
    auto *view = new DirectoryView(path, start, std::move(tail));
    zip_source_t *source = zip_source_function_create(&DirectoryView::callback, view, &error);
    Attempt attempt;
    if (source == nullptr) {
        // Without a source libzip never took the view over, so it is deleted here.
        delete view;
    } else if (zip_t *za = zip_open_from_source(source, ZIP_RDONLY, &error)) {
        // The open archive now owns the source, and through it the view; discarding the handle
        // frees both.
        attempt.zip.reset(za);
    } else {
        zip_source_free(source);  // frees the view too
    }
    if (!attempt.zip) {
        // The message belongs to `error`, so it is copied before zip_error_fini().
        attempt.why = QString::fromUtf8(zip_error_strerror(&error));
    }
    zip_error_fini(&error);
    return attempt;
}

// Keeps the records of [from, to) that open together; one that does not open even by
// itself is refused, with libzip's reason.
void sift(const std::function<Attempt(const std::vector<qint64> &)> &open, qint64 from, qint64 to,
          std::vector<qint64> &kept, std::vector<std::pair<qint64, QString>> &refused) {
    std::vector<qint64> range(size_t(to - from));
    for (qint64 i = from; i < to; ++i) {
        range[size_t(i - from)] = i;
    }
    const Attempt attempt = open(range);
    if (attempt.zip) {
        kept.insert(kept.end(), range.begin(), range.end());
    } else if (to - from == 1) {
        refused.emplace_back(from, attempt.why);
    } else {
        // Of five records with only number 3 bad, [0,5) fails, [0,2) opens, [2,5) fails, [2,3)
        // opens, [3,5) fails, 3 is refused and 4 is kept. Taking the lower half first keeps both
        // lists in directory order. The range must not be empty; from two records up, both halves
        // have at least one, so the recursion ends.
        const qint64 mid = from + (to - from) / 2;
        sift(open, from, mid, kept, refused);
        sift(open, mid, to, kept, refused);
    }
}

bool isUtf8(const QByteArray &bytes) {
    // Stateless makes a sequence cut off at the end an error instead of leaving it pending for
    // more input.
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    // The decoding happens in the conversion to QString; without it hasError() would have nothing
    // to report.
    const QString ignored = decoder.decode(bytes);
    return !decoder.hasError();
}

QString nameOf(const Record &record) {
    return (record.flags() & zip_central_directory::FLAG_UTF8) ? QString::fromUtf8(record.name())
                                                               : fromCodePage437(record.name());
}

}  // namespace

QString fromCodePage437(const QByteArray &bytes) {
    static const char16_t upper[128] = {
        u'Ç', u'ü', u'é', u'â', u'ä', u'à', u'å', u'ç', u'ê', u'ë', u'è', u'ï', u'î', u'ì', u'Ä', u'Å',
        u'É', u'æ', u'Æ', u'ô', u'ö', u'ò', u'û', u'ù', u'ÿ', u'Ö', u'Ü', u'¢', u'£', u'¥', u'₧', u'ƒ',
        u'á', u'í', u'ó', u'ú', u'ñ', u'Ñ', u'ª', u'º', u'¿', u'⌐', u'¬', u'½', u'¼', u'¡', u'«', u'»',
        u'░', u'▒', u'▓', u'│', u'┤', u'╡', u'╢', u'╖', u'╕', u'╣', u'║', u'╗', u'╝', u'╜', u'╛', u'┐',
        u'└', u'┴', u'┬', u'├', u'─', u'┼', u'╞', u'╟', u'╚', u'╔', u'╩', u'╦', u'╠', u'═', u'╬', u'╧',
        u'╨', u'╤', u'╥', u'╙', u'╘', u'╒', u'╓', u'╫', u'╪', u'┘', u'┌', u'█', u'▄', u'▌', u'▐', u'▀',
        u'α', u'ß', u'Γ', u'π', u'Σ', u'σ', u'µ', u'τ', u'Φ', u'Θ', u'Ω', u'δ', u'∞', u'φ', u'ε', u'∩',
        u'≡', u'±', u'≥', u'≤', u'⌠', u'⌡', u'÷', u'≈', u'°', u'∙', u'·', u'√', u'ⁿ', u'²', u'■', u'\u00A0',
    };
    QString text;
    text.reserve(bytes.size());
    for (const char c : bytes) {
        // char may be signed, so the cast comes before the comparison and the indexing: 0xE1 gives
        // upper[97], 'ß'.
        const auto b = quint8(c);
        text += b < 0x80 ? QChar(char16_t(b)) : QChar(upper[b - 0x80]);
    }
    return text;
}

std::optional<Repaired> openRepaired(const QString &path) {
    std::vector<Record> records;
    const auto where = zip_central_directory::forEachRecord(path, [&records](Record &&record) {
        // A name flagged UTF-8 that is not is read as an unflagged one: code page 437.
        if ((record.flags() & zip_central_directory::FLAG_UTF8) && !isUtf8(record.name())) {
            record.setFlags(record.flags() & ~zip_central_directory::FLAG_UTF8);
        }
        records.push_back(std::move(record));
    });
    // Only records are mended: a directory that is not where the archive says is damage
    // of another kind.
    if (!where || !where->atStatedOffset || records.empty()) {
        return std::nullopt;
    }
    const auto open = [&](const std::vector<qint64> &chosen) {
        return openView(path, where->start, records, chosen);
    };
    std::vector<qint64> kept;
    std::vector<std::pair<qint64, QString>> refused;
    sift(open, 0, qint64(records.size()), kept, refused);
    if (kept.empty()) {
        return std::nullopt;
    }
    // sift() may have accepted the records in separate groups, whose archives are closed by now.
    // One archive over all of them is needed, and it can still fail.
    Attempt final = open(kept);
    if (!final.zip) {
        return std::nullopt;
    }
    Repaired repaired;
    repaired.zip = std::move(final.zip);
    for (const qint64 i : kept) {
        // Pushed in the order of `kept`, so stamps follow the rebuilt directory: with 0, 1, 2 and
        // 4 kept, stamps[3] belongs to record 4.
        repaired.stamps.push_back(records[size_t(i)].stamp());
    }
    for (const auto &[index, why] : refused) {
        repaired.leftOut.push_back(
            LeftOut{index, nameOf(records[size_t(index)]),
                    QStringLiteral("entry %1 of '%2' cannot be listed: %3").arg(index).arg(path, why)});
    }
    return repaired;
}

}  // namespace zip_repair
