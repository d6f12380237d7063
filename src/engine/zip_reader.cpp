#include "zip_reader.h"

#include <zip.h>

#ifdef _WIN32
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#endif

#include <algorithm>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <limits>
#include <numeric>
#include <optional>

#include "fs_paths.h"
#include "zip_central_directory.h"
#include "zip_lzma.h"
#include "zip_plain.h"
#include "zip_repair.h"

namespace zip_reader {

namespace {

using zip_repair::ZipHandle;

struct ZipFileClose {
    void operator()(zip_file_t *zf) const { zip_fclose(zf); }
};
using ZipFileHandle = std::unique_ptr<zip_file_t, ZipFileClose>;

constexpr zip_uint16_t METHOD_LZMA = 14;

QString libzipMessage(int code) {
    zip_error_t error;
    zip_error_init_with_code(&error, code);
    QString text = QString::fromUtf8(zip_error_strerror(&error));
    zip_error_fini(&error);
    return text;
}

// ---- Stored MS-DOS date and time fields ---------------------------------------
//
// libzip only gives the entry time converted to time_t, which loses fields that are
// out of range and shifts times in a summer-time gap; the callers need the fields as
// stored, which zip_central_directory reads by hand in libzip's order.

using zip_central_directory::DosStamp;

// Fall-back when the directory cannot be read by hand: back from libzip's local time.
DosStamp dosStampFromTime(time_t mtime) {
    std::tm tm{};
#ifdef Q_OS_WIN
    if (localtime_s(&tm, &mtime) != 0) {
        return {};
    }
#else
    if (localtime_r(&mtime, &tm) == nullptr) {
        return {};
    }
#endif
    return {((tm.tm_year - 80) << 9) | ((tm.tm_mon + 1) << 5) | tm.tm_mday,
            (tm.tm_hour << 11) | (tm.tm_min << 5) | (tm.tm_sec / 2)};
}

// A ZIP64 directory can state sizes up to 2^64 - 1; no file holds more than this, so
// a larger one is listed as this and refused when the entry is opened.
constexpr zip_uint64_t MAX_ENTRY_SIZE = std::numeric_limits<qint64>::max();

qint64 listedSize(zip_uint64_t stated) {
    return static_cast<qint64>(std::min(stated, MAX_ENTRY_SIZE));
}

// ---- Entry streams ------------------------------------------------------------

// An entry that libzip decodes itself; libzip checks the CRC-32 when the last byte
// has been read, and the size against the directory is checked here.
class LibzipEntryStream final : public EntryStream {
public:
    LibzipEntryStream(ZipFileHandle file, QString name, std::optional<qint64> statedSize,
                      std::optional<quint32> checkedCrc)
        : file_(std::move(file)), name_(std::move(name)), statedSize_(statedSize), checkedCrc_(checkedCrc) {}

    std::optional<quint32> checkedCrc() const override { return checkedCrc_; }

    qint64 read(char *buffer, qint64 maxSize) override {
        if (maxSize <= 0) {
            return 0;
        }
        const zip_int64_t n = zip_fread(file_.get(), buffer, static_cast<zip_uint64_t>(maxSize));
        if (n < 0) {
            throw ZipError(QStringLiteral("cannot read entry '%1': %2")
                               .arg(name_, QString::fromUtf8(zip_file_strerror(file_.get()))));
        }
        total_ += n;
        if (statedSize_ && (total_ > *statedSize_ || (n == 0 && total_ != *statedSize_))) {
            throw ZipError(QStringLiteral("entry '%1' does not hold the %2 bytes that the directory states")
                               .arg(name_)
                               .arg(*statedSize_));
        }
        return n;
    }

private:
    ZipFileHandle file_;
    QString name_;
    std::optional<qint64> statedSize_;  // none for the raw bytes of an entry
    std::optional<quint32> checkedCrc_;  // none for the raw bytes of an entry
    qint64 total_ = 0;
};

}  // namespace

struct ZipArchive::Impl {
    QString path;
    // Set when the archive is read without libzip; `zip` is set otherwise.
    std::optional<zip_plain::Directory> plain;
    ZipHandle zip;
    // The entries' DOS dates as stored, read from the directory once per opening: the
    // entries are gone over several times. Set at the open when the archive was opened
    // through a directory of our own.
    std::optional<std::vector<DosStamp>> stamps;
    bool stampsRead = false;
    // Built on first use: opening one entry needs no listing.
    std::optional<std::vector<ZipEntry>> entries;
    // The records that the repair left out, then those that a whole pass over the
    // entries could not list; set by the first whole pass.
    std::vector<UnlistedEntry> leftOutByRepair;
    std::optional<std::vector<UnlistedEntry>> unlisted;
    std::optional<std::vector<std::uint32_t>> byName;

    std::size_t recordCount() const {
        if (plain) {
            return plain->count();
        }
        const zip_int64_t count = zip_get_num_entries(zip.get(), 0);
        return count > 0 ? static_cast<std::size_t>(count) : 0;
    }

    QString libzipError() const { return QString::fromUtf8(zip_strerror(zip.get())); }

    // Strict: UTF-8 only when the entry is flagged so, code page 437 otherwise. None
    // when libzip cannot give it.
    std::optional<QString> nameAt(zip_uint64_t index) const {
        const char *name = zip_get_name(zip.get(), index, ZIP_FL_ENC_STRICT);
        if (name == nullptr) {
            return std::nullopt;
        }
        return QString::fromUtf8(name);
    }

    const std::optional<std::vector<DosStamp>> &dosStamps() {
        if (!stampsRead) {
            stamps = zip_central_directory::readDosStamps(path);
            stampsRead = true;
        }
        return stamps;
    }

    // Calls `visit` with each entry that can be listed, in directory order, until it
    // returns false.
    void visitEntries(const std::function<bool(const ZipEntry &)> &visit) {
        if (plain) {
            plain->forEach([&visit](quint64 index, const zip_plain::Record &record) {
                ZipEntry entry;
                entry.name = record.name;
                entry.size = record.size;
                entry.dosDate = record.stamp.date;
                entry.dosTime = record.stamp.time;
                entry.crc32 = record.crc32;
                entry.index = index;
                return visit(entry);
            });
            return;
        }
        const zip_int64_t count = zip_get_num_entries(zip.get(), 0);
        const std::optional<std::vector<DosStamp>> &stamps = dosStamps();
        const bool haveStamps = stamps && stamps->size() == static_cast<size_t>(count);
        std::vector<UnlistedEntry> left = leftOutByRepair;
        for (zip_int64_t i = 0; i < count; ++i) {
            const auto index = static_cast<zip_uint64_t>(i);
            zip_stat_t st;
            zip_stat_init(&st);
            const std::optional<QString> name = nameAt(index);
            if (!name || zip_stat_index(zip.get(), index, 0, &st) != 0) {
                // This entry alone is lost; the others are listed.
                left.push_back({i, name.value_or(QString()),
                                QStringLiteral("entry %1 of '%2' cannot be listed: %3")
                                    .arg(i)
                                    .arg(path, libzipError())});
                continue;
            }
            ZipEntry entry;
            entry.name = *name;
            entry.size = (st.valid & ZIP_STAT_SIZE) ? listedSize(st.size) : 0;
            const DosStamp stamp = haveStamps ? (*stamps)[index] : dosStampFromTime(st.mtime);
            entry.dosDate = stamp.date;
            entry.dosTime = stamp.time;
            entry.crc32 = (st.valid & ZIP_STAT_CRC) ? st.crc : 0;
            entry.index = index;
            if (!visit(entry)) {
                return;
            }
        }
        if (!unlisted) {
            unlisted = std::move(left);
        }
    }

    std::vector<ZipEntry> listEntries() {
        std::vector<ZipEntry> list;
        list.reserve(recordCount());
        visitEntries([&list](const ZipEntry &entry) {
            list.push_back(entry);
            return true;
        });
        return list;
    }

    // The listed entry whose name is exactly `name`, the first of a repeated name. The
    // lookup is a list of positions in the listing sorted by name, built on the first
    // call: a few bytes per entry, as the names themselves stay in the listing.
    const ZipEntry *findEntry(const QString &name) {
        if (!entries) {
            entries = listEntries();
        }
        const std::vector<ZipEntry> &list = *entries;
        if (!byName) {
            std::vector<std::uint32_t> order(list.size());
            std::iota(order.begin(), order.end(), std::uint32_t(0));
            std::stable_sort(order.begin(), order.end(),
                             [&list](std::uint32_t a, std::uint32_t b) { return list[a].name < list[b].name; });
            byName = std::move(order);
        }
        const auto it = std::lower_bound(byName->begin(), byName->end(), name,
                                         [&list](std::uint32_t at, const QString &wanted) { return list[at].name < wanted; });
        return it == byName->end() || list[*it].name != name ? nullptr : &list[*it];
    }

    std::unique_ptr<EntryStream> openPlainEntry(const QString &name, std::optional<quint64> at) {
        std::optional<zip_plain::Record> record;
        if (at && *at < plain->count()) {
            record = plain->at(*at);
            if (record->name != name) {
                record.reset();
            }
        }
        if (!record) {
            const ZipEntry *found = findEntry(name);
            if (found == nullptr) {
                throw ZipError(QStringLiteral("'%1' has no entry named '%2'").arg(path, name));
            }
            record = plain->at(found->index);
        }
        return plain->openStream(*record);
    }
};

#ifdef _WIN32
namespace {

// A run keeps archives open from one read to the next; opened this way, others may
// still delete, rename or replace them meanwhile (the run notices the change by the
// file's stamp). libzip's own open would forbid that.
zip_t *openSharingDelete(const std::filesystem::path &native, int &code) {
    const HANDLE file = CreateFileW(native.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                    nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        code = ZIP_ER_OPEN;
        return nullptr;
    }
    zip_error_t error;
    zip_error_init(&error);
    zip_t *zip = nullptr;
    // The source owns the handle from here on, and the archive owns the source once open.
    if (zip_source_t *source = zip_source_win32handle_create(file, 0, -1, &error); source == nullptr) {
        CloseHandle(file);
    } else if (zip = zip_open_from_source(source, ZIP_RDONLY, &error); zip == nullptr) {
        zip_source_free(source);
    }
    code = zip == nullptr ? zip_error_code_zip(&error) : 0;
    zip_error_fini(&error);
    return zip;
}

}  // namespace
#endif

ZipArchive::ZipArchive(const QString &path, Reading reading) : impl_(std::make_unique<Impl>()) {
    impl_->path = path;
    // A folder walk may name the archive by a text that is not its name's bytes.
    const std::filesystem::path native = fs_paths::existingFsPath(path);
    std::error_code ec;
    if (!std::filesystem::exists(native, ec)) {
        throw trv::OSError(QStringLiteral("cannot open archive '%1': no such file").arg(path));
    }
    // libzip takes an empty file for an empty archive; it holds no ZIP structure.
    if (std::filesystem::is_regular_file(native, ec) && std::filesystem::file_size(native, ec) == 0) {
        throw ZipError(QStringLiteral("'%1' is not a ZIP archive: the file is empty").arg(path));
    }
    if (reading == Reading::Automatic) {
        impl_->plain = zip_plain::Directory::open(path);
        if (impl_->plain) {
            // Every record of a plain directory is listed.
            impl_->unlisted.emplace();
            return;
        }
    }
    int code = 0;
#ifdef _WIN32
    impl_->zip.reset(openSharingDelete(native, code));
#else
    impl_->zip.reset(zip_open(native.c_str(), ZIP_RDONLY, &code));
#endif
    if (!impl_->zip && code == ZIP_ER_INCONS) {
        // libzip refuses the whole directory for one bad record; the others can still be read.
        if (std::optional<zip_repair::Repaired> repaired = zip_repair::openRepaired(path)) {
            impl_->zip = std::move(repaired->zip);
            impl_->stamps = std::move(repaired->stamps);
            impl_->stampsRead = true;
            for (zip_repair::LeftOut &left : repaired->leftOut) {
                impl_->leftOutByRepair.push_back({left.index, std::move(left.name), std::move(left.reason)});
            }
        }
    }
    if (!impl_->zip) {
        const QString why = libzipMessage(code);
        if (code == ZIP_ER_OPEN || code == ZIP_ER_READ || code == ZIP_ER_NOENT || code == ZIP_ER_SEEK ||
            code == ZIP_ER_MEMORY) {
            throw trv::OSError(QStringLiteral("cannot open archive '%1': %2").arg(path, why));
        }
        throw ZipError(QStringLiteral("'%1' is not a readable ZIP archive: %2").arg(path, why));
    }
}

ZipArchive::~ZipArchive() = default;
ZipArchive::ZipArchive(ZipArchive &&) noexcept = default;
ZipArchive &ZipArchive::operator=(ZipArchive &&) noexcept = default;

const QString &ZipArchive::path() const {
    return impl_->path;
}

const std::vector<ZipEntry> &ZipArchive::entries() const {
    if (!impl_->entries) {
        impl_->entries = impl_->listEntries();
    }
    return *impl_->entries;
}

void ZipArchive::forEachEntry(const std::function<bool(const ZipEntry &)> &visit) const {
    if (impl_->entries) {
        for (const ZipEntry &entry : *impl_->entries) {
            if (!visit(entry)) {
                return;
            }
        }
        return;
    }
    impl_->visitEntries(visit);
}

std::size_t ZipArchive::recordCount() const {
    return impl_->recordCount();
}

const std::vector<UnlistedEntry> &ZipArchive::unlisted() const {
    if (!impl_->unlisted) {
        impl_->visitEntries([](const ZipEntry &) { return true; });
    }
    return *impl_->unlisted;
}

std::unique_ptr<EntryStream> ZipArchive::openEntry(const QString &name, std::optional<quint64> at) const {
    if (impl_->plain) {
        return impl_->openPlainEntry(name, at);
    }
    zip_t *za = impl_->zip.get();
    zip_uint64_t index = 0;
    if (at && impl_->nameAt(*at) == name) {
        index = *at;
    } else {
        const ZipEntry *found = impl_->findEntry(name);
        if (found == nullptr) {
            throw ZipError(QStringLiteral("'%1' has no entry named '%2'").arg(impl_->path, name));
        }
        index = found->index;
    }
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat_index(za, index, 0, &st) != 0) {
        throw ZipError(QStringLiteral("cannot read entry '%1' of '%2': %3")
                           .arg(name, impl_->path, QString::fromUtf8(zip_strerror(za))));
    }
    if ((st.valid & ZIP_STAT_ENCRYPTION_METHOD) && st.encryption_method != ZIP_EM_NONE) {
        throw ZipError(QStringLiteral("entry '%1' of '%2' is encrypted").arg(name, impl_->path));
    }
    if ((st.valid & ZIP_STAT_SIZE) && st.size > MAX_ENTRY_SIZE) {
        throw ZipError(QStringLiteral("entry '%1' of '%2' states an impossible size of %3 bytes")
                           .arg(name, impl_->path)
                           .arg(st.size));
    }
    const zip_uint16_t method = (st.valid & ZIP_STAT_COMP_METHOD) ? st.comp_method : ZIP_CM_STORE;
    const bool lzma = method == METHOD_LZMA;
    if (!lzma && !zip_compression_method_supported(method, 0)) {
        throw ZipError(QStringLiteral("entry '%1' of '%2' uses the unsupported compression method %3")
                           .arg(name, impl_->path)
                           .arg(method));
    }
    ZipFileHandle file(zip_fopen_index(za, index, lzma ? ZIP_FL_COMPRESSED : 0));
    if (!file) {
        throw ZipError(QStringLiteral("cannot open entry '%1' of '%2': %3")
                           .arg(name, impl_->path, QString::fromUtf8(zip_strerror(za))));
    }
    if (!lzma) {
        const std::optional<qint64> size =
            (st.valid & ZIP_STAT_SIZE) ? std::optional<qint64>(static_cast<qint64>(st.size)) : std::nullopt;
        const std::optional<quint32> crc =
            (st.valid & ZIP_STAT_CRC) ? std::optional<quint32>(st.crc) : std::nullopt;
        return std::make_unique<LibzipEntryStream>(std::move(file), name, size, crc);
    }
    if (!(st.valid & ZIP_STAT_CRC) || !(st.valid & ZIP_STAT_SIZE)) {
        throw ZipError(QStringLiteral("entry '%1' of '%2' lacks its size or CRC-32").arg(name, impl_->path));
    }
    auto raw = std::make_shared<LibzipEntryStream>(std::move(file), name, std::nullopt, std::nullopt);
    return zip_lzma::openDecoder([raw](char *buffer, qint64 maxSize) { return raw->read(buffer, maxSize); },
                                 static_cast<qint64>(st.size), st.crc, name);
}

}  // namespace zip_reader
