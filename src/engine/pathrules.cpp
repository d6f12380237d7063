/*
 * Takes paths apart and rebuilds them as plain text, once by Windows rules and once by POSIX
 * rules, without asking the file system whether anything exists. Shared helpers resolve dot
 * components, find the last separator and split off extensions; each rule set passes in its own
 * separator test or its own split components. The Windows functions mostly cut a path into drive,
 * root and tail first, work on the tail and put the prefix back. Making a path absolute joins it
 * to the given folder and then normalises the result. Only the host part at the end reads process
 * state, namely the current folder.
 */
#include "pathrules.h"

#include <QDir>

namespace pathrules {

namespace {

const QChar kDot = QLatin1Char('.');

// Resolves "." and ".." in the components of a tail. With a root, ".." at the top is
// dropped; without one it stays, as does a ".." that follows another "..".
QStringList resolveComponents(const QStringList &components, bool rooted) {
    QStringList kept;
    kept.reserve(components.size());
    for (const QString &component : components) {
        // Doubled or trailing separators and an empty tail all show up as empty components after a
        // split, so dropping them here collapses "a//b/" to "a/b".
        if (component.isEmpty() || component == QStringLiteral(".")) {
            continue;
        }
        if (component == QStringLiteral("..")) {
            // Without a root, "a/../../b" becomes "../b": the first ".." removes "a", the second
            // finds nothing to remove and is kept. With a root the second is dropped, giving "b".
            if (!kept.isEmpty() && kept.last() != QStringLiteral("..")) {
                kept.removeLast();
                continue;
            }
            if (kept.isEmpty() && rooted) {
                continue;
            }
        }
        kept.append(component);
    }
    return kept;
}

// The extension of the text after `nameStart` (the first character of the last
// component): from the last "." on, if some character before it is not a ".".
std::pair<QString, QString> splitAtExtension(const QString &p, qsizetype nameStart) {
    const qsizetype dot = p.lastIndexOf(kDot);
    // "a.tar.gz" splits into "a.tar" and ".gz". ".profile" and "..a" have only dots before their
    // last one, so they have no extension, and a dot in a parent folder lies before nameStart and
    // is ignored.
    if (dot > nameStart) {
        for (qsizetype i = nameStart; i < dot; ++i) {
            if (p.at(i) != kDot) {
                return {p.left(dot), p.mid(dot)};
            }
        }
    }
    return {p, QString()};
}

// Returns -1 when there is no separator, so callers can add 1 and get the start of the last
// component in either case.
template <typename IsSep>
qsizetype lastSeparator(const QString &p, IsSep isSep) {
    for (qsizetype i = p.size() - 1; i >= 0; --i) {
        if (isSep(p.at(i))) {
            return i;
        }
    }
    return -1;
}

template <typename IsSep>
QString stripTrailing(QString s, IsSep isSep) {
    qsizetype end = s.size();
    while (end > 0 && isSep(s.at(end - 1))) {
        --end;
    }
    s.truncate(end);
    return s;
}

bool hasDriveLetter(const QString &p) {
    return p.size() >= 2 && p.at(1) == QLatin1Char(':');
}

}  // namespace

// ---------------------------------------------------------------------------------
namespace winpath {

QChar sep() {
    return QLatin1Char('\\');
}

bool isSep(QChar c) {
    return c == QLatin1Char('\\') || c == QLatin1Char('/');
}

// Tries the longest prefix first: two leading separators start a share, one is a root without a
// drive, and then a drive letter is looked for. "C:\a" gives "C:", "\" and "a", while "C:a" has an
// empty root because it is relative to that drive's folder. A share still lacking its server or
// share part is returned whole as the drive.
Root splitroot(const QString &p) {
    if (!p.isEmpty() && isSep(p.at(0))) {
        if (p.size() >= 2 && isSep(p.at(1))) {
            // Share: \\server\share, then the root.
            qsizetype serverEnd = -1;
            for (qsizetype i = 2; i < p.size(); ++i) {
                if (isSep(p.at(i))) {
                    serverEnd = i;
                    break;
                }
            }
            if (serverEnd < 0) {
                return {p, QString(), QString()};
            }
            qsizetype shareEnd = -1;
            for (qsizetype i = serverEnd + 1; i < p.size(); ++i) {
                if (isSep(p.at(i))) {
                    shareEnd = i;
                    break;
                }
            }
            if (shareEnd < 0) {
                return {p, QString(), QString()};
            }
            return {p.left(shareEnd), p.mid(shareEnd, 1), p.mid(shareEnd + 1)};
        }
        return {QString(), p.left(1), p.mid(1)};
    }
    if (hasDriveLetter(p)) {
        if (p.size() >= 3 && isSep(p.at(2))) {
            return {p.left(2), p.mid(2, 1), p.mid(3)};
        }
        return {p.left(2), QString(), p.mid(2)};
    }
    return {QString(), QString(), p};
}

bool isabs(const QString &p) {
    const Root r = splitroot(p);
    // A share counts as absolute even with no root behind it, as in "\\server\share". "C:a" and
    // "\a" do not, since each still depends on the current folder or drive.
    const bool share = r.drive.size() >= 2 && isSep(r.drive.at(0));
    return share || (!r.drive.isEmpty() && !r.root.isEmpty());
}

QString join(const QString &a, const QString &b) {
    return join(QStringList{a, b});
}

QString join(const QStringList &parts) {
    if (parts.isEmpty()) {
        return QString();
    }
    Root result = splitroot(parts.first());
    for (qsizetype i = 1; i < parts.size(); ++i) {
        const Root part = splitroot(parts.at(i));
        if (!part.root.isEmpty()) {
            // Joining "\b" to "C:\a" keeps the drive and gives "C:\b"; joining "D:\b" replaces the
            // drive as well.
            if (!part.drive.isEmpty() || result.drive.isEmpty()) {
                result.drive = part.drive;
            }
            result.root = part.root;
            result.tail = part.tail;
            continue;
        }
        if (!part.drive.isEmpty() && part.drive != result.drive) {
            // Drives that differ only in case are the same drive: "C:a" joined with "c:b" goes on
            // as "c:a\b", taking the later spelling. "D:b" instead discards all that was
            // collected.
            if (part.drive.toLower() != result.drive.toLower()) {
                result = part;
                continue;
            }
            result.drive = part.drive;
        }
        // An empty last part still passes through here, so joining "a" and "" gives "a\".
        if (!result.tail.isEmpty() && !isSep(result.tail.back())) {
            result.tail += sep();
        }
        result.tail += part.tail;
    }
    // A share followed directly by a tail still needs its separator.
    if (!result.tail.isEmpty() && result.root.isEmpty() && !result.drive.isEmpty() &&
        result.drive.back() != QLatin1Char(':') && !isSep(result.drive.back())) {
        return result.drive + sep() + result.tail;
    }
    return result.drive + result.root + result.tail;
}

QString normpath(const QString &p) {
    QString path = p;
    path.replace(QLatin1Char('/'), QLatin1Char('\\'));
    const Root r = splitroot(path);
    const QString prefix = r.drive + r.root;
    const QStringList kept = resolveComponents(r.tail.split(sep()), !r.root.isEmpty());
    // A relative path whose components cancel out, such as "a\..", must not become an empty
    // string. With a prefix, the prefix alone is the result.
    if (prefix.isEmpty() && kept.isEmpty()) {
        return QStringLiteral(".");
    }
    return prefix + kept.join(sep());
}

QString abspath(const QString &p, const QString &cwd) {
    QString path = p;
    path.replace(QLatin1Char('/'), QLatin1Char('\\'));
    const Root r = splitroot(path);
    const bool share = r.drive.size() >= 2 && isSep(r.drive.at(0));
    QString full;
    if (share || (!r.drive.isEmpty() && !r.root.isEmpty())) {
        full = path;
    } else if (!r.root.isEmpty()) {
        full = splitroot(normpath(cwd)).drive + path;  // rooted: on the current drive
    } else if (!r.drive.isEmpty()) {
        const QString cwdDrive = splitroot(normpath(cwd)).drive;
        // With cwd "C:\w", "c:x" becomes "C:\w\x" but "D:x" becomes "D:\x". The tail is joined
        // without its drive, so the spelling of cwd's drive is kept.
        full = r.drive.toLower() == cwdDrive.toLower() ? join(cwd, r.tail) : r.drive + sep() + r.tail;
    } else {
        full = join(cwd, path);
    }
    return normpath(full);
}

QString basename(const QString &p) {
    const qsizetype start = hasDriveLetter(p) ? 2 : 0;
    // For "C:a" there is no separator, so the drive's end at 2 is the later start and the name is
    // "a".
    return p.mid(std::max(start, lastSeparator(p, isSep) + 1));
}

QString dirname(const QString &p) {
    const Root r = splitroot(p);
    // Cutting only the tail protects the prefix from the stripping: "C:\a\b" gives "C:\a", and
    // "C:\a" gives "C:\" with its root intact.
    const qsizetype cut = lastSeparator(r.tail, isSep) + 1;
    return r.drive + r.root + stripTrailing(r.tail.left(cut), isSep);
}

std::pair<QString, QString> splitext(const QString &p) {
    const qsizetype start = hasDriveLetter(p) ? 2 : 0;
    return splitAtExtension(p, std::max(start, lastSeparator(p, isSep) + 1));
}

QString extension(const QString &p) {
    return splitext(p).second;
}

QString normcase(const QString &p) {
    QString path = p;
    path.replace(QLatin1Char('/'), QLatin1Char('\\'));
    return path.toLower();
}

}  // namespace winpath

// ---------------------------------------------------------------------------------
namespace posixpath {

QChar sep() {
    return QLatin1Char('/');
}

bool isSep(QChar c) {
    return c == QLatin1Char('/');
}

Root splitroot(const QString &p) {
    if (p.startsWith(sep())) {
        return {QString(), p.left(1), p.mid(1)};
    }
    return {QString(), QString(), p};
}

bool isabs(const QString &p) {
    return p.startsWith(sep());
}

QString join(const QString &a, const QString &b) {
    return join(QStringList{a, b});
}

// A rooted part discards everything before it. An empty last part leaves a trailing separator, so
// "a" and "" give "a/".
QString join(const QStringList &parts) {
    QString path = parts.isEmpty() ? QString() : parts.first();
    for (qsizetype i = 1; i < parts.size(); ++i) {
        const QString &part = parts.at(i);
        if (part.startsWith(sep())) {
            path = part;
        } else if (path.isEmpty() || path.endsWith(sep())) {
            path += part;
        } else {
            path += sep() + part;
        }
    }
    return path;
}

QString normpath(const QString &p) {
    const bool rooted = p.startsWith(sep());
    const QStringList kept = resolveComponents(p.split(sep()), rooted);
    const QString body = kept.join(sep());
    if (rooted) {
        return sep() + body;
    }
    return body.isEmpty() ? QStringLiteral(".") : body;
}

QString abspath(const QString &p, const QString &cwd) {
    return normpath(isabs(p) ? p : join(cwd, p));
}

QString basename(const QString &p) {
    return p.mid(lastSeparator(p, isSep) + 1);
}

QString dirname(const QString &p) {
    const QString head = p.left(lastSeparator(p, isSep) + 1);
    const QString stripped = stripTrailing(head, isSep);
    // Stripping "/" from the head of "/a" leaves nothing, so one separator is put back to keep the
    // root. For "a" the head was empty already, and the result stays empty.
    return stripped.isEmpty() && !head.isEmpty() ? head.left(1) : stripped;
}

std::pair<QString, QString> splitext(const QString &p) {
    return splitAtExtension(p, lastSeparator(p, isSep) + 1);
}

QString extension(const QString &p) {
    return splitext(p).second;
}

QString normcase(const QString &p) {
    return p;
}

}  // namespace posixpath

// ---------------------------------------------------------------------------------
namespace host {

QString currentFolder() {
    return QDir::toNativeSeparators(QDir::currentPath());
}

QString abspath(const QString &p) {
    // An absolute path needs no current folder, and asking for it costs a system call.
    return rules::abspath(p, rules::isabs(p) ? QString() : currentFolder());
}

}  // namespace host

}  // namespace pathrules
