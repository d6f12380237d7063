/*
 * Decides from names, times and what already lies on disk which sources are taken and where each
 * one goes; content is neither read nor written here. Archive entry names pass through the winpath
 * rules and end up in paths built with the host rules, so the two sets of rules must not be
 * swapped. An item's path takes shape in steps: its name is cleaned, a year and month come from a
 * date in the name or else from the modification time, and the parts are joined into a path
 * relative to the destination root. Collision variants and duplicate numbers then depend on what
 * exists at the moment of the call. Nothing is reserved, so a result holds only until something
 * else takes that name.
 */
#include "backup_io.h"

#include <QDate>
#include <QDateTime>
#include <QDir>
#include <QDirIterator>
#include <QFileInfo>
#include <QRegularExpression>
#include <QSet>
#include <ctime>
#include <filesystem>
#include <limits>
#include <system_error>

#include "code_points.h"
#include "fs_paths.h"
#include "pathrules.h"
#include "trv_error.h"

namespace backup_io {

namespace host = pathrules::host;
namespace winpath = pathrules::winpath;

namespace {

// Entries must be lower case, because names are lowered before the lookup.
const QSet<QString> kSkipNames = {QStringLiteral("thumbs.db"), QStringLiteral("desktop.ini")};

// Lower case and with the leading dot, the form in which _is_media_path_fs looks an extension up.
const QSet<QString> kLooseMediaExts = {
    QStringLiteral(".jpg"), QStringLiteral(".jpeg"), QStringLiteral(".png"),  QStringLiteral(".gif"),
    QStringLiteral(".bmp"), QStringLiteral(".webp"), QStringLiteral(".heic"), QStringLiteral(".heif"),
    QStringLiteral(".mp4"), QStringLiteral(".mov"),  QStringLiteral(".m4v"),  QStringLiteral(".3gp"),
    QStringLiteral(".avi"), QStringLiteral(".mkv"),  QStringLiteral(".mp3"),  QStringLiteral(".wav"),
};

// These limits count code points. A file name over 180 has its stem cut to 160: 196 characters
// plus ".jpg" make 200, which becomes 160 plus 4. The byte limit of the host is applied separately
// by name_fit.
constexpr qsizetype kFileNameMax = 180;
constexpr qsizetype kFileStemCut = 160;
constexpr qsizetype kDirNameMax = 120;
constexpr qint64 kCollisionVariants = 9999;
constexpr qsizetype kMaxNumberDigits = 19;  // of the largest qint64

// ---- Name cleaning ----------------------------------------------------------------

bool isUnicodeWhiteSpace(char16_t c) {
    // Every value tested fits in one UTF-16 unit, so half of a surrogate pair never matches and
    // trimming cannot split a character.
    return (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x20) || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
           c == 0x3000;
}

QString trimWhiteSpace(const QString &s) {
    qsizetype begin = 0;
    qsizetype end = s.size();
    while (begin < end && isUnicodeWhiteSpace(s.at(begin).unicode())) {
        ++begin;
    }
    while (end > begin && isUnicodeWhiteSpace(s.at(end - 1).unicode())) {
        --end;
    }
    return s.mid(begin, end - begin);
}

QString replaceInvalidChars(QString s) {
    static const QString invalid = QStringLiteral("<>:\"/\\|?*");
    for (QChar &c : s) {
        // Both separators are in the set, so a folder name that contains one stays a single level.
        // The replacement is one for one and leaves the length unchanged.
        if (c.unicode() < 0x20 || invalid.contains(c)) {
            c = QLatin1Char('_');
        }
    }
    return s;
}

bool isDeviceName(const QString &s) {
    static const QSet<QString> devices = [] {
        QSet<QString> names = {QStringLiteral("con"), QStringLiteral("prn"), QStringLiteral("aux"),
                               QStringLiteral("nul")};
        for (char digit = '1'; digit <= '9'; ++digit) {
            names.insert(QStringLiteral("com") + QLatin1Char(digit));
            names.insert(QStringLiteral("lpt") + QLatin1Char(digit));
        }
        return names;
    }();
    // The longest device name has four characters, so the size test spares longer names the
    // lowering and the lookup.
    return s.size() <= 4 && devices.contains(s.toLower());
}

// "." and ".." are no names: as a path level they would climb or vanish.
bool isDotName(const QString &s) {
    return s == QStringLiteral(".") || s == QStringLiteral("..");
}

// ---- Dates --------------------------------------------------------------------------

// Decimal value of a run of Unicode decimal digits; nullopt when it overflows.
std::optional<qint64> digitsValue(QStringView digits) {
    // An empty run yields 0, which the month and day ranges in _infer_date_from_name then reject.
    qint64 value = 0;
    // Decimal digits outside the Basic Multilingual Plane take two UTF-16 units, so the walk goes
    // by code point.
    for (const char32_t cp : digits.toUcs4()) {
        const int digit = QChar::digitValue(cp);
        if (digit < 0) {
            return std::nullopt;
        }
        // Tested before multiplying, since signed overflow is undefined. The largest qint64 ends
        // in 7: after 922337203685477580 a digit 7 still passes, while 8 lowers the bound to
        // 922337203685477579 and is refused.
        if (value > (std::numeric_limits<qint64>::max() - digit) / 10) {
            return std::nullopt;
        }
        value = value * 10 + digit;
    }
    return value;
}

const std::vector<QRegularExpression> &datePatterns() {
    static const std::vector<QRegularExpression> patterns = [] {
        std::vector<QRegularExpression> compiled;
        for (const QString &pattern : _DATE_PATTERNS) {
            // With this option \d matches decimal digits of any script, which is why digitsValue
            // reads them instead of a plain ASCII conversion.
            compiled.emplace_back(pattern, QRegularExpression::UseUnicodePropertiesOption);
        }
        return compiled;
    }();
    return patterns;
}

bool toLocalTime(qint64 epoch, std::tm &out) {
    // Where time_t is narrower than 64 bits the cast below would change the value. Only the upper
    // end is tested; _ym_from_epoch passes nothing below 0.
    if (epoch > std::numeric_limits<std::time_t>::max()) {
        return false;
    }
    const std::time_t t = static_cast<std::time_t>(epoch);
#ifdef Q_OS_WIN
    // The two calls take their arguments in opposite order and report success differently. Both
    // fill the caller's struct rather than a shared buffer.
    return localtime_s(&out, &t) == 0;
#else
    return localtime_r(&t, &out) != nullptr;
#endif
}

QString yearText(qint64 year) {
    return QString::asprintf("%04lld", static_cast<long long>(year));
}

// ---- File system ----------------------------------------------------------------------

using fs_paths::somethingExistsAt;

}  // namespace

// ---- Source filters -------------------------------------------------------------

bool _is_safe_member(const QString &name) noexcept {
    if (name.isEmpty() || winpath::isSep(name.front())) {
        return false;
    }
    // Normalising first exposes a climb hidden in the middle: "a/../../b" reduces to a path that
    // starts with "..", while "a/../b" reduces to "b" and passes.
    if (winpath::normpath(name).startsWith(QStringLiteral(".."))) {
        return false;
    }
    // Looks at the name as written, because "a/b/.." normalises to "a" and would pass the test
    // above although it names no file.
    return !isDotName(winpath::basename(name));
}

bool _is_media_name(const QString &name) noexcept {
    // A trailing separator marks a folder entry.
    if (name.isEmpty() || winpath::isSep(name.back())) {
        return false;
    }
    const QString lower = name.toLower();
    if (lower.endsWith(QStringLiteral(".json"))) {
        return false;
    }
    return !kSkipNames.contains(winpath::basename(lower));
}

bool _is_media_path_fs(const QString &path) noexcept {
    const QString lower = path.toLower();
    const QString base = host::basename(lower);
    if (kSkipNames.contains(base)) {
        return false;
    }
    // Loose files must have a listed extension, whereas _is_media_name accepts whatever it does
    // not exclude.
    return kLooseMediaExts.contains(host::extension(base));
}

// ---- Destination tree, dates and month folders ------------------------------------

QString _norm_join(const QStringList &parts) {
    return host::normpath(host::join(parts));
}

void _ensure_dir(const QString &path) {
    if (path.isEmpty()) {
        throw trv::OSError(QStringLiteral("cannot create a folder with an empty path"));
    }
    std::error_code ec;
    // The error_code overload does not throw for system errors, so the failure can be reported as
    // trv::OSError with the path in it.
    std::filesystem::create_directories(fs_paths::toFsPath(path), ec);
    if (ec) {
        throw trv::OSError(
            QStringLiteral("cannot create folder '%1': %2").arg(path, QString::fromLocal8Bit(ec.message())));
    }
    // create_directories reports no error for an existing non-folder on some platforms.
    if (!QFileInfo(path).isDir()) {
        throw trv::OSError(QStringLiteral("cannot create folder '%1': a file is in the way").arg(path));
    }
}

QString _dest_root(const QString &destino) {
    // A relative destino depends on the current folder, so changing that folder between calls
    // moves the whole tree.
    return host::abspath(destino);
}

QString _dest_google_fotos(const QString &destino) {
    return _norm_join(_dest_root(destino), GOOGLE_FOTOS_DIRNAME);
}

QString _dest_outras_base(const QString &destino) {
    return _norm_join(_dest_root(destino), DEST_OUTRAS_DIRNAME);
}

QString _dest_duplicados_base(const QString &destino) {
    return _norm_join(_dest_root(destino), DEST_DUPLICADOS_DIRNAME);
}

QString _dest_danificados_base(const QString &destino) {
    return _norm_join(_dest_root(destino), DEST_DANIFICADOS_DIRNAME);
}

QString _dest_index_dir(const QString &destino) {
    return _norm_join(_dest_root(destino), INDEX_DIRNAME);
}

std::optional<NameDate> _infer_date_from_name(const QString &filename) noexcept {
    // Digits in folder names must not count as a date.
    const QString base = winpath::basename(filename);
    // Patterns are tried in order. One whose first match is out of range gives way to the next
    // pattern, not to a later match of its own.
    for (const QRegularExpression &pattern : datePatterns()) {
        const QRegularExpressionMatch match = pattern.match(base);
        if (!match.hasMatch()) {
            continue;
        }
        const auto year = digitsValue(match.capturedView(u"y"));
        const auto month = digitsValue(match.capturedView(u"m"));
        const auto day = digitsValue(match.capturedView(u"d"));
        // The day is held to 1..31 whatever the month; _ym_for_item uses only the year and month.
        if (year && month && day && *month >= 1 && *month <= 12 && *day >= 1 && *day <= 31) {
            return NameDate{*year, *month, *day};
        }
    }
    return std::nullopt;
}

YearMonth _ym_from_epoch(qint64 epoch) noexcept {
    std::tm local{};
    if (!toLocalTime(std::max<qint64>(epoch, 0), local)) {
        const QDate today = QDate::currentDate();
        return {today.year(), today.month()};
    }
    // tm_year counts from 1900 and tm_mon from 0, so 124 and 0 mean January 2024.
    return {qint64(local.tm_year) + 1900, qint64(local.tm_mon) + 1};
}

YearMonth _ym_for_item(const MediaItem &item, const QString &preferred_name) noexcept {
    if (const auto date = _infer_date_from_name(preferred_name)) {
        return {date->year, date->month};
    }
    return _ym_from_epoch(item.mtime_epoch);
}

QString _month_name_pt(qint64 m) noexcept {
    if (m < 1 || m > 12) {
        return QStringLiteral("00");
    }
    return _MONTH_NAMES_PT[static_cast<size_t>(m - 1)];
}

QString _takeout_album_from_member(const QString &member) noexcept {
    QString name = member;
    // One separator makes a single split enough, and skipping empty parts lets doubled or leading
    // separators pass without shifting the positions.
    name.replace(QLatin1Char('\\'), QLatin1Char('/'));
    const QStringList components = name.split(QLatin1Char('/'), Qt::SkipEmptyParts);
    // The first matching pair decides. "Takeout/Google Fotos/Praia/a.jpg" matches at i = 0 with
    // two components left after the pair, so the album is "Praia"; without that folder one is left
    // and the result is empty.
    for (qsizetype i = 0; i + 1 < components.size(); ++i) {
        if (components.at(i).toLower() == QStringLiteral("takeout") &&
            components.at(i + 1).toLower() == QStringLiteral("google fotos")) {
            // An album needs a folder and something inside it; an entry directly in
            // the Google Fotos folder has no album.
            if (components.size() - (i + 2) < 2) {
                return QString();
            }
            const QString &album = components.at(i + 2);
            // A dot name would be resolved away by _norm_join and could remove a level of the
            // destination, so it counts as no album.
            return isDotName(album) ? QString() : album;
        }
    }
    return QString();
}

// ---- Name cleaning, collisions and duplicate names -----------------------------------

QString _clean_filename(const QString &name) noexcept {
    return _clean_filename(name, name_fit::HOST);
}

QString _clean_filename(const QString &name, name_fit::NameLimit limit) noexcept {
    const QString base = trimWhiteSpace(winpath::basename(name));
    // Tested after trimming, since blanks around a dot name would otherwise hide it.
    if (base.isEmpty() || isDotName(base)) {
        return QStringLiteral("arquivo");
    }
    const QString cleaned = replaceInvalidChars(base);
    auto [stem, ext] = winpath::splitext(cleaned);
    // The stem alone is compared, so "con.jpg" becomes "_con.jpg".
    if (isDeviceName(stem)) {
        stem.prepend(QLatin1Char('_'));
    }
    if (code_points::count(cleaned) > kFileNameMax) {
        stem = code_points::left(stem, kFileStemCut);
    }
    return name_fit::fitName(stem, ext, limit);
}

QString _clean_dirname(const QString &name) noexcept {
    return _clean_dirname(name, name_fit::HOST);
}

QString _clean_dirname(const QString &name, name_fit::NameLimit limit) noexcept {
    QString cleaned = trimWhiteSpace(name);
    // An empty result is meant for _norm_join, where it adds no level.
    if (cleaned.isEmpty() || isDotName(cleaned)) {
        return QString();
    }
    cleaned = replaceInvalidChars(cleaned);
    if (isDeviceName(cleaned)) {
        cleaned.prepend(QLatin1Char('_'));
    }
    if (code_points::count(cleaned) > kDirNameMax) {
        cleaned = code_points::left(cleaned, kDirNameMax);
    }
    return name_fit::fitWhole(cleaned, limit);
}

QString _short_hash(const QString &h, qsizetype n) noexcept {
    // A negative n counts as 0 and gives an empty string.
    return code_points::left(h, std::max<qsizetype>(n, 0));
}

namespace {

// "root (n).ext", the last name of root cut where the variant would not fit the host.
QString collisionVariant(const QString &root, const QString &ext, qint64 n) {
    const QString tail = QStringLiteral(" (") + QString::number(n) + QLatin1Char(')') + ext;
    qsizetype nameStart = root.size();
    // Finds where the last name starts, so that only this name is shortened and the folders before
    // it stay intact. For "/d/a" with ".jpg" and n = 1 the result is "/d/a (1).jpg".
    while (nameStart > 0 && !host::isSep(root.at(nameStart - 1))) {
        --nameStart;
    }
    return root.left(nameStart) +
           name_fit::fitStem(root.mid(nameStart), name_fit::utf8Bytes(tail), name_fit::HOST) + tail;
}

}  // namespace

QString _unique_path_no_overwrite(const QString &path) noexcept {
    return _unique_path_no_overwrite(path, [](const QString &p) { return somethingExistsAt(p); });
}

QString _unique_path_no_overwrite(const QString &path,
                                  const std::function<bool(const QString &)> &taken) noexcept {
    // The enclosing method is noexcept, so an exception leaving `taken` would end the program; it
    // is caught and read as "not in use".
    const auto somethingExistsAt = [&taken](const QString &p) {
        try {
            return taken(p);
        } catch (...) {
            return false;
        }
    };
    if (!somethingExistsAt(path)) {
        return path;
    }
    // Plain names, not structured bindings: older compilers cannot capture those.
    const auto split = host::splitext(path);
    const QString &root = split.first;
    const QString &ext = split.second;
    const auto variant = [&root, &ext](qint64 n) { return collisionVariant(root, ext, n); };
    for (qint64 n = 1; n <= kCollisionVariants; ++n) {
        const QString candidate = variant(n);
        if (!somethingExistsAt(candidate)) {
            return candidate;
        }
    }
    // The current time in seconds is far above the numbers just tried, so it usually hits a free
    // name without a long search.
    const QString stamped = variant(QDateTime::currentSecsSinceEpoch());
    if (!somethingExistsAt(stamped)) {
        return stamped;
    }
    // Every usual variant is taken: go on counting past them until one is free.
    for (qint64 n = kCollisionVariants + 1;; ++n) {
        const QString candidate = variant(n);
        if (!somethingExistsAt(candidate)) {
            return candidate;
        }
    }
}

QString _choose_dest_rel_path(const MediaItem &item, const QString & /*destino*/) {
    // An entry is named after its member, not after the archive that holds it; a loose file after
    // its own path.
    const QString name = _clean_filename(item.isArchiveEntry() ? item.memberName() : item.origin);
    const YearMonth ym = _ym_for_item(item, name);
    const QString year = yearText(ym.year);
    const QString month = _month_name_pt(ym.month);
    if (item.source_type == SOURCE_TAKEOUT_ZIP) {
        // Without an album the year folder follows directly under the Google Fotos folder.
        const QString album = _clean_dirname(_takeout_album_from_member(item.memberName()));
        return _norm_join({GOOGLE_FOTOS_DIRNAME, album, year, month, name});
    }
    // The disk is not consulted, so items with equal name, year and month get the same path and
    // the caller has to settle the collision.
    return _norm_join({DEST_OUTRAS_DIRNAME, year, month, name});
}

qint64 _next_dup_n(const QString &destino_root, const QString &rel_dir, const QString &base_stem,
                   const QString &hashshort, const QString &ext, const QStringList &more_names) noexcept {
    try {
        const QString folder = _norm_join(destino_root, rel_dir);
        // Stem, hash and extension are escaped because names may hold characters such as "(" or
        // "."; anchoring demands that the whole name match. Ignoring case also counts names that a
        // case-insensitive file system would treat as the same.
        const QRegularExpression pattern(
            QRegularExpression::anchoredPattern(QRegularExpression::escape(base_stem) +
                                                QStringLiteral("__dup_") +
                                                QRegularExpression::escape(hashshort) +
                                                QStringLiteral("_(\\d+)") + QRegularExpression::escape(ext)),
            QRegularExpression::CaseInsensitiveOption | QRegularExpression::UseUnicodePropertiesOption);
        qint64 highest = 0;
        const auto count = [&](const QString &name) {
            const QRegularExpressionMatch match = pattern.match(name);
            if (!match.hasMatch()) {
                return;
            }
            // A number too long to count with is skipped; this system writes small ones.
            const auto number = digitsValue(match.capturedView(1));
            // The largest value is left out because adding 1 to it below would overflow.
            if (number && *number < std::numeric_limits<qint64>::max()) {
                highest = std::max(highest, *number);
            }
        };
        for (const QString &name : more_names) {
            count(name);
        }
        // A folder that does not exist yet is normal: the number then comes from `more_names`
        // alone.
        if (QFileInfo(folder).isDir()) {
            // Unsorted walk of the one folder: files, folders and dangling links alike.
            QDirIterator entries(folder,
                                 QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
            while (entries.hasNext()) {
                entries.next();
                count(entries.fileName());
            }
        }
        // Gaps are not filled: with _1 and _3 present the next number is 4.
        return highest + 1;
    } catch (...) {
        return 1;
    }
}

QString _choose_duplicate_rel_path(const QString &destino_root, const QString &reason_subdir,
                                   const MediaItem &item, const QString &original_name, const QString &h,
                                   const BoundNames &bound_names) {
    const YearMonth ym = _ym_for_item(item, original_name);
    // The stem is taken from the cleaned name, so that the pattern in _next_dup_n is built from
    // the same text that is written to disk.
    const auto [cleanStem, ext] = winpath::splitext(_clean_filename(original_name));
    const QString shortHash = _short_hash(h);
    // Room for the marker and any occurrence number, so that every duplicate of one
    // name shares the stem that _next_dup_n looks for.
    const qsizetype tailBytes =
        name_fit::utf8Bytes(QStringLiteral("__dup_") + shortHash + QLatin1Char('_') + ext) + kMaxNumberDigits;
    const QString stem = name_fit::fitStem(cleanStem, tailBytes, name_fit::HOST);
    const QString folder =
        _norm_join({DEST_DUPLICADOS_DIRNAME, reason_subdir, yearText(ym.year), _month_name_pt(ym.month)});
    // `bound_names` receives the absolute folder. It supplies names already assigned but not yet
    // on disk, without which two pending duplicates could get the same number.
    const qint64 n = _next_dup_n(destino_root, folder, stem, shortHash, ext,
                                 bound_names ? bound_names(_norm_join(destino_root, folder)) : QStringList());
    return _norm_join(
        folder, stem + QStringLiteral("__dup_") + shortHash + QLatin1Char('_') + QString::number(n) + ext);
}

QString _choose_damaged_rel_path(const MediaItem &item, const QString &original_name) {
    const YearMonth ym = _ym_for_item(item, original_name);
    // Cleaning never yields an empty name, so the path always ends in a file name and not in the
    // month folder.
    return _norm_join({DEST_DANIFICADOS_DIRNAME, DANIFICADOS_SUB_IMAGENS, yearText(ym.year),
                       _month_name_pt(ym.month), _clean_filename(original_name)});
}

}  // namespace backup_io
