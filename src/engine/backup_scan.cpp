#include "backup_scan.h"

#ifdef Q_OS_WIN
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#else
#include <sys/stat.h>
#include <sys/types.h>
#endif

#include <QFile>
#include <QSet>
#include <algorithm>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <numeric>
#include <optional>
#include <system_error>

#include "backup_index.h"
#include "backup_io.h"
#include "fs_paths.h"
#include "pathrules.h"
#include "sha1.h"
#include "zip_archive_cache.h"
#include "zip_reader.h"

namespace backup_scan {

using backup_io::MediaItem;

const QRegularExpression TAKEOUT_NAME_RE(
    QStringLiteral("^takeout-(?<ts>\\d{8}T\\d{6}Z)-(?<part>\\d{3})\\.zip\\z"),
    QRegularExpression::CaseInsensitiveOption | QRegularExpression::UseUnicodePropertiesOption);

namespace {

namespace fs = std::filesystem;

const QString TEXT_GENERIC = QStringLiteral("Indexando ZIP genérico (");
const QString TEXT_KNOWN = QStringLiteral("Pulando ZIP já conhecido (");
const QString TEXT_TAKEOUT = QStringLiteral("Indexando Takeout (");

// ---- File system ----------------------------------------------------------------------

using fs_paths::toFsPath;

struct FileStatus {
    qint64 size = 0;
    qint64 mtime = 0;  // whole seconds since 1970, the fraction dropped toward zero
};

// One status read, following links; zeros when it fails for any reason.
FileStatus statFollowingLinks(const fs::path &p) noexcept {
#ifdef Q_OS_WIN
    // The C runtime's stat floors times before 1970; the handle's own stamp is exact.
    const HANDLE h = CreateFileW(p.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                 nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        return {};
    }
    BY_HANDLE_FILE_INFORMATION info{};
    const bool ok = GetFileInformationByHandle(h, &info) != 0;
    CloseHandle(h);
    if (!ok) {
        return {};
    }
    constexpr qint64 TICKS_PER_SECOND = 10'000'000;
    constexpr qint64 TICKS_TO_1970 = 116'444'736'000'000'000;  // 100 ns ticks from 1601 to 1970
    const qint64 ticks = qint64((quint64(info.ftLastWriteTime.dwHighDateTime) << 32) |
                                info.ftLastWriteTime.dwLowDateTime) -
                         TICKS_TO_1970;
    const qint64 size = qint64((quint64(info.nFileSizeHigh) << 32) | info.nFileSizeLow);
    return {size, ticks / TICKS_PER_SECOND};  // division cuts toward zero
#else
    struct stat st;
    if (::stat(p.c_str(), &st) != 0) {
        return {};
    }
    qint64 seconds = qint64(st.st_mtim.tv_sec);
    if (seconds < 0 && st.st_mtim.tv_nsec > 0) {
        ++seconds;  // tv_sec is the floor; whole seconds count toward zero
    }
    return {qint64(st.st_size), seconds};
#endif
}

struct FolderEntry {
    QString name;
    fs::path fsPath;
};

struct FolderListing {
    std::vector<FolderEntry> files;
    std::vector<FolderEntry> subfolders;
};

// A FIFO, socket or device, once links are followed. A kind that cannot be told is
// none of these.
bool isSpecialFile(const fs::directory_entry &entry) noexcept {
    std::error_code ec;
    if (entry.is_regular_file(ec) || entry.is_directory(ec)) {
        return false;
    }
    const auto is = [&entry](bool (fs::directory_entry::*test)(std::error_code &) const noexcept) {
        std::error_code kindError;
        return (entry.*test)(kindError) && !kindError;
    };
    return is(&fs::directory_entry::is_fifo) || is(&fs::directory_entry::is_socket) ||
           is(&fs::directory_entry::is_block_file) || is(&fs::directory_entry::is_character_file);
}

// The folder's entries in the order the file system lists them. Links to folders and
// special files are left out; an entry whose kind cannot be told counts as a file. None when the folder
// cannot be listed or its listing fails part-way.
std::optional<FolderListing> listFolder(const fs::path &folder) {
    FolderListing listing;
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
        const fs::directory_entry &entry = *it;
        FolderEntry item{fs_paths::nameFromFs(entry.path().filename()), entry.path()};
        // The entry's own kind comes with the listing where the platform gives it, so
        // plain files and folders cost no status read here.
        if (isSpecialFile(entry)) {
            continue;  // opening a FIFO or a device would block or never end
        }
        std::error_code linkError;
        const bool link = entry.is_symlink(linkError);
        std::error_code kindError;
        const bool folder = entry.is_directory(kindError) && !kindError;
        if (!folder || linkError) {
            listing.files.push_back(std::move(item));  // kind unknown counts as a file
        } else if (!link) {
            listing.subfolders.push_back(std::move(item));
        }
        // else: a link to a folder, neither entered nor taken.
    }
    if (ec) {
        return std::nullopt;
    }
    return listing;
}

// Depth first from `origem`: each folder's files, then each sub-folder's whole
// sub-tree, in listing order. `onFile(fullPath, fsPath)` gets the folder's path as
// given joined with the file's name. Folders whose canonical path is in `notEntered`
// are passed over.
template <typename OnFile>
void walkFiles(const QString &origem, OnFile onFile, const QSet<QString> &notEntered = {}) {
    struct Pending {
        QString path;
        fs::path fsPath;
    };
    std::vector<Pending> stack{{origem, toFsPath(origem)}};
    while (!stack.empty()) {
        const Pending folder = std::move(stack.back());
        stack.pop_back();
        const std::optional<FolderListing> listing = listFolder(folder.fsPath);
        if (!listing) {
            continue;
        }
        for (const FolderEntry &file : listing->files) {
            onFile(pathrules::host::join(folder.path, file.name), file.fsPath);
        }
        for (auto sub = listing->subfolders.rbegin(); sub != listing->subfolders.rend(); ++sub) {
            QString path = pathrules::host::join(folder.path, sub->name);
            if (!notEntered.isEmpty() && notEntered.contains(backup_io::_canon_path(path))) {
                continue;
            }
            stack.push_back({std::move(path), sub->fsPath});
        }
    }
}

bool isExistingFolder(const QString &origem) {
    std::error_code ec;
    return !origem.isEmpty() && fs::is_directory(toFsPath(origem), ec);
}

// ---- Archive entries --------------------------------------------------------------------

// The stored MS-DOS date and time read as local time, summer time left to the C
// library; fields out of range are normalised by mktime as they stand. 0 when the
// conversion fails.
qint64 localEpochFromDos(int dosDate, int dosTime) noexcept {
    std::tm tm{};
    tm.tm_year = ((dosDate >> 9) & 0x7F) + 1980 - 1900;
    tm.tm_mon = ((dosDate >> 5) & 0x0F) - 1;
    tm.tm_mday = dosDate & 0x1F;
    tm.tm_hour = (dosTime >> 11) & 0x1F;
    tm.tm_min = (dosTime >> 5) & 0x3F;
    tm.tm_sec = (dosTime & 0x1F) * 2;
    tm.tm_isdst = -1;
    const std::time_t t = std::mktime(&tm);
    return t == std::time_t(-1) ? 0 : qint64(t);
}

bool isMediaEntry(const QString &name) {
    return backup_io::_is_safe_member(name) && backup_io::_is_media_name(name);
}

// The media entries that could not be listed, as the index would name them.
void noteUnlistedEntries(const zip_reader::ZipArchive &archive, const QString &source_type,
                         std::vector<UnlistedSource> &unlisted) {
    for (const zip_reader::UnlistedEntry &entry : archive.unlisted()) {
        if (entry.name.isEmpty()) {
            unlisted.push_back(
                {backup_io::_canon_path(archive.path()) + QStringLiteral(" (entry %1)").arg(entry.index),
                 entry.reason, archive.path()});
        } else if (isMediaEntry(entry.name)) {
            unlisted.push_back(
                {backup_io::_source_id_for_item(MediaItem{source_type, archive.path(), entry.name.toUtf8()}),
                 entry.reason, archive.path()});
        }
    }
}

// The name's UTF-8 bytes in a buffer of their own size: a conversion leaves room for
// three bytes a character, which over very many names would add up. Copied rather than
// shrunk in place, which would leave a gap after each name that later ones cannot fill.
QByteArray exactUtf8(const QString &name) {
    const QByteArray bytes = name.toUtf8();
    return QByteArray(bytes.constData(), bytes.size());
}

// Points each new item, from `first` on, at the first entry of its name: reading a
// repeated name reads that entry, as a lookup by name does.
void pointAtEntries(std::vector<MediaItem> &items, size_t first) {
    std::vector<std::uint32_t> byName(items.size() - first);
    std::iota(byName.begin(), byName.end(), std::uint32_t(0));
    const auto member = [&](std::uint32_t at) -> const QByteArray & { return items[first + at].member; };
    std::stable_sort(byName.begin(), byName.end(),
                     [&](std::uint32_t a, std::uint32_t b) { return member(a) < member(b); });
    for (size_t k = 1; k < byName.size(); ++k) {
        if (member(byName[k]) == member(byName[k - 1])) {
            items[first + byName[k]].entry_index = items[first + byName[k - 1]].entry_index;
        }
    }
}

// Appends the media entries of the archive, as items of `source_type`, straight to
// `out`, and what could not be listed to `unlisted`. False when the archive cannot be
// opened or read (noted as one unlisted source); what was appended stays.
bool appendArchiveItems(const QString &zip_path, const QString &source_type, std::vector<MediaItem> &out,
                        std::vector<UnlistedSource> &unlisted) noexcept {
    try {
        const auto archive = zip_archive_cache::open(zip_path);
        // The entries are gone over twice rather than listed once and kept: the items
        // share the names, and a kept listing would cost half as much as the items again.
        size_t media = 0;
        archive->forEachEntry([&media](const zip_reader::ZipEntry &entry) {
            media += isMediaEntry(entry.name) ? 1 : 0;
            return true;
        });
        // Room for exactly these items where they fit no more: an archive of very many
        // entries would otherwise leave up to half of a doubled list unused.
        const size_t first = out.size();
        if (first + media > out.capacity()) {
            out.reserve(std::max(first + media, out.capacity() * 2));
        }
        archive->forEachEntry([&](const zip_reader::ZipEntry &entry) {
            if (isMediaEntry(entry.name)) {
                const quint32 at = entry.index < MediaItem::NO_ENTRY_INDEX ? quint32(entry.index)
                                                                           : MediaItem::NO_ENTRY_INDEX;
                out.push_back(MediaItem{source_type, zip_path, exactUtf8(entry.name), entry.size,
                                        localEpochFromDos(entry.dosDate, entry.dosTime), entry.crc32, at});
            }
            return true;
        });
        pointAtEntries(out, first);
        noteUnlistedEntries(*archive, source_type, unlisted);
        return true;
    } catch (const std::exception &failure) {
        try {
            unlisted.push_back(
                {backup_io::_canon_path(zip_path), QString::fromUtf8(failure.what()), zip_path});
        } catch (...) {
        }
        return false;
    } catch (...) {
        return false;
    }
}

// ---- Signature ------------------------------------------------------------------------

// The raw SHA-1 of up to `count` bytes from `offset`, read through `buffer`; none when
// the seek or the read fails.
std::optional<QByteArray> sha1OfChunkAt(QFile &file, qint64 offset, qint64 count, QByteArray &buffer) {
    if (!file.seek(offset)) {
        return std::nullopt;
    }
    buffer.resize(count);
    const qint64 got = file.read(buffer.data(), count);
    if (got < 0) {
        return std::nullopt;
    }
    Sha1 sha1;
    sha1.update(buffer.constData(), got);
    return sha1.rawDigest();
}

// ---- Ordering -------------------------------------------------------------------------

// Code-point order of the lower-cased paths, stable: UTF-16 unit order differs above
// U+FFFF, so the paths are compared as UCS-4.
void sortByLowerCodePoints(QStringList &paths) {
    std::vector<QList<uint>> keys;
    keys.reserve(size_t(paths.size()));
    for (const QString &p : paths) {
        keys.push_back(p.toLower().toUcs4());
    }
    std::vector<size_t> order(keys.size());
    std::iota(order.begin(), order.end(), size_t(0));
    std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
        return std::lexicographical_compare(keys[a].begin(), keys[a].end(), keys[b].begin(), keys[b].end());
    });
    QStringList sorted;
    sorted.reserve(paths.size());
    for (size_t i : order) {
        sorted << paths.at(qsizetype(i));
    }
    paths = std::move(sorted);
}

}  // namespace

// ---- Takeout archives by name ----------------------------------------------------------

bool _looks_like_takeout_name(const QString &filename) noexcept {
    try {
        if (filename.isEmpty()) {
            return false;
        }
        return TAKEOUT_NAME_RE.match(pathrules::winpath::basename(filename)).hasMatch();
    } catch (...) {
        return false;
    }
}

QStringList listar_takeout_zips(const QString &origem) noexcept {
    QStringList found;
    try {
        if (!isExistingFolder(origem)) {
            return {};
        }
        walkFiles(origem, [&](const QString &full, const fs::path &) {
            const QString name = pathrules::host::basename(full);
            if (name.toLower().endsWith(QStringLiteral(".zip")) && _looks_like_takeout_name(name)) {
                found << full;
            }
        });
        sortByLowerCodePoints(found);
        return found;
    } catch (...) {
        return {};
    }
}

// ---- Archives by content ----------------------------------------------------------------

bool _zip_has_takeout_google_fotos(const QString &zip_path) noexcept {
    try {
        const auto archive = zip_archive_cache::open(zip_path);
        bool found = false;
        archive->forEachEntry([&found](const zip_reader::ZipEntry &entry) {
            QString name = entry.name;
            name.replace(u'\\', u'/');
            qsizetype lead = 0;
            while (lead < name.size() && name.at(lead) == u'/') {
                ++lead;
            }
            found = QStringView(name).mid(lead).toString().toLower().startsWith(
                QStringLiteral("takeout/google fotos/"));
            return !found;
        });
        return found;
    } catch (...) {
    }
    return false;
}

namespace {

std::vector<MediaItem> plainArchiveItems(const QString &zip_path, std::vector<UnlistedSource> &unlisted) {
    std::vector<MediaItem> items;
    if (!appendArchiveItems(zip_path, backup_io::SOURCE_ZIP_GENERIC, items, unlisted)) {
        return {};
    }
    return items;
}

}  // namespace

std::vector<MediaItem> _indexar_zip_generico_items(const QString &zip_path) noexcept {
    try {
        std::vector<UnlistedSource> ignored;
        return plainArchiveItems(zip_path, ignored);
    } catch (...) {
        return {};
    }
}

QString _zip_signature_fast(const QString &zip_path, qint64 chunk) noexcept {
    try {
        const qint64 n = std::max<qint64>(chunk, 0);
        const FileStatus status = statFollowingLinks(fs_paths::existingFsPath(zip_path));
        QByteArray fed = QByteArray::number(status.size) + '|' + QByteArray::number(status.mtime) + '|';
        QFile file;
        if (fs_paths::openExistingForReading(file, zip_path, QIODevice::Unbuffered)) {
            QByteArray buffer;
            if (const auto first = sha1OfChunkAt(file, 0, n, buffer)) {
                fed += *first;
                if (status.size > n) {
                    if (const auto last = sha1OfChunkAt(file, std::max<qint64>(status.size - n, 0), n, buffer)) {
                        fed += *last;
                    }
                }
            }
        }
        Sha1 sha1;
        sha1.update(fed);
        return sha1.hexDigest();
    } catch (...) {
        return {};
    }
}

TakeoutIndexing indexar_takeout_items(const QStringList &zips, backup_index::TrvIndex *trv_index,
                                      const backup_io::ProgressCB &progress_cb) noexcept {
    TakeoutIndexing result;
    const qsizetype total = zips.size();
    const auto report = [&](const QString &prefix, qsizetype i) {
        if (!progress_cb) {
            return;
        }
        const int pct = int(double(i) / double(std::max<qsizetype>(1, total)) * 100.0);
        try {
            progress_cb(pct, prefix + QString::number(i) + u'/' + QString::number(total) + u')');
        } catch (...) {
            // A failing sink does not stop the indexing.
        }
    };
    // Signatures listed in this call: with an index, a second copy of an archive is
    // known even though nothing is recorded yet.
    QSet<QString> listedHere;
    for (qsizetype i = 1; i <= total; ++i) {
        try {
            const QString &zip_path = zips.at(i - 1);
            if (!_zip_has_takeout_google_fotos(zip_path)) {
                std::vector<MediaItem> plain = plainArchiveItems(zip_path, result.unlisted);
                result.items.insert(result.items.end(), std::make_move_iterator(plain.begin()),
                                    std::make_move_iterator(plain.end()));
                report(TEXT_GENERIC, i);
                continue;
            }
            const QString sig = _zip_signature_fast(zip_path);
            if (trv_index != nullptr && (listedHere.contains(sig) || trv_index->has_zip(sig))) {
                report(TEXT_KNOWN, i);
                continue;
            }
            if (!appendArchiveItems(zip_path, backup_io::SOURCE_TAKEOUT_ZIP, result.items, result.unlisted)) {
                continue;
            }
            if (trv_index != nullptr) {
                listedHere.insert(sig);
            }
            result.listed.push_back(ListedTakeout{sig, zip_path});
            report(TEXT_TAKEOUT, i);
        } catch (...) {
            // Only memory can run out here; the next archive is tried all the same.
        }
    }
    return result;
}

// ---- Loose files ------------------------------------------------------------------------

namespace {

MediaItem looseItem(const QString &path, const fs::path &fsPath) {
    const FileStatus status = statFollowingLinks(fsPath);
    MediaItem item{backup_io::SOURCE_OUTRAS_FS, path, QByteArray(), status.size, status.mtime};
    item.native_origin = fs_paths::nativeWhereTextDiffers(path, fsPath);
    return item;
}

}  // namespace

MediaItem loose_file_item(const QString &path) {
    return looseItem(path, toFsPath(path));
}

namespace {

// The destination as the walk from `origem` would name it, when it is the source or lies
// inside it once links are resolved; none otherwise, or when either cannot be resolved.
// The walk enters no link to a folder, so below the source it names folders as they are.
std::optional<QString> destinationAsWalked(const QString &origem, const QString &root) {
    std::error_code ec;
    const fs::path realSource = fs::canonical(toFsPath(origem), ec);
    if (ec) {
        return std::nullopt;
    }
    const fs::path realRoot = fs::canonical(toFsPath(root), ec);
    if (ec) {
        return std::nullopt;
    }
    auto below = realRoot.begin();
    for (const fs::path &part : realSource) {
        if (below == realRoot.end() || *below != part) {
            return std::nullopt;
        }
        ++below;
    }
    QString walked = origem;
    for (; below != realRoot.end(); ++below) {
        walked = pathrules::host::join(walked, fs_paths::nameFromFs(*below));
    }
    return walked;
}

// The library's own folders by canonical path: the destination when it lies inside the
// source, and its top folders when the source is the destination itself, also where a
// link on either path spells the same folder otherwise.
QSet<QString> libraryFolders(const QString &origem, const QString &destino) {
    if (destino.isEmpty()) {
        return {};
    }
    QSet<QString> folders;
    const auto addLibraryAt = [&folders](const QString &root) {
        folders.insert(backup_io::_canon_path(root));
        for (const QString &name : {backup_io::GOOGLE_FOTOS_DIRNAME, backup_io::DEST_OUTRAS_DIRNAME,
                                    backup_io::DEST_DUPLICADOS_DIRNAME, backup_io::DEST_DANIFICADOS_DIRNAME,
                                    backup_io::INDEX_DIRNAME}) {
            folders.insert(backup_io::_canon_path(pathrules::host::join(root, name)));
        }
    };
    const QString root = backup_io::_dest_root(destino);
    addLibraryAt(root);
    if (const std::optional<QString> walked = destinationAsWalked(origem, root)) {
        addLibraryAt(*walked);
    }
    return folders;
}

}  // namespace

std::vector<MediaItem> scan_outras_fotos(const QString &origem, const QString &destino) noexcept {
    std::vector<MediaItem> items;
    try {
        if (!isExistingFolder(origem)) {
            return {};
        }
        walkFiles(
            origem,
            [&](const QString &full, const fs::path &fsPath) {
                if (!backup_io::_is_media_path_fs(full)) {
                    return;
                }
                items.push_back(looseItem(full, fsPath));
            },
            libraryFolders(origem, destino));
    } catch (...) {
        // Out of memory: what was found so far.
    }
    return items;
}

}  // namespace backup_scan
