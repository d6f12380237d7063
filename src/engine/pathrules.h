#pragma once

// Lexical path rules. Two rule sets as pure string functions, both compiled and
// tested everywhere:
//   winpath   "/" and "\" both separate, drive ("C:") and share ("\\server\share")
//             prefixes, "\" is written;
//   posixpath "/" only.
// `host` is the rule set of the platform we run on; every file-system path goes
// through it. Archive entry names always use winpath, whatever the host.

#include <QString>
#include <QStringList>
#include <utility>

namespace pathrules {

// A path cut into its prefix and the rest: drive ("C:" or "\\server\share"), root
// (one separator or nothing) and tail. drive + root + tail == the path.
struct Root {
    QString drive;
    QString root;
    QString tail;
};

namespace winpath {

QChar sep();
bool isSep(QChar c);
Root splitroot(const QString &p);
// A path with both a drive (or share) and a root.
bool isabs(const QString &p);
// Joins like the shell would: a part with a root starts anew (keeping the drive it
// lacks), a part with another drive starts anew entirely.
QString join(const QString &a, const QString &b);
QString join(const QStringList &parts);
// Resolves "." and ".." lexically; "\" is the only separator of the result.
QString normpath(const QString &p);
// Absolute, normalised form of p, relative paths taken against cwd. A drive-relative
// path on cwd's drive is taken against cwd; on another drive against that drive's root.
QString abspath(const QString &p, const QString &cwd);
// Last component; a leading drive such as "C:" never belongs to it.
QString basename(const QString &p);
// The path without its last component (trailing separators dropped, prefix kept).
QString dirname(const QString &p);
// (path less its extension, extension). The extension is the last component's part
// from its last "." on, provided some character before that "." is not a ".".
std::pair<QString, QString> splitext(const QString &p);
QString extension(const QString &p);
// Windows compares names without regard to case: "\" separators, lower case.
QString normcase(const QString &p);

}  // namespace winpath

namespace posixpath {

QChar sep();
bool isSep(QChar c);
Root splitroot(const QString &p);
bool isabs(const QString &p);
QString join(const QString &a, const QString &b);
QString join(const QStringList &parts);
// Resolves "." and ".." lexically; leading "//" collapses to "/" as on Linux.
QString normpath(const QString &p);
QString abspath(const QString &p, const QString &cwd);
QString basename(const QString &p);
QString dirname(const QString &p);
std::pair<QString, QString> splitext(const QString &p);
QString extension(const QString &p);
// Case matters on POSIX file systems: unchanged.
QString normcase(const QString &p);

}  // namespace posixpath

namespace host {

#ifdef Q_OS_WIN
namespace rules = winpath;
#else
namespace rules = posixpath;
#endif

using rules::abspath;
using rules::basename;
using rules::dirname;
using rules::extension;
using rules::isabs;
using rules::isSep;
using rules::join;
using rules::normcase;
using rules::normpath;
using rules::sep;
using rules::splitext;
using rules::splitroot;

// The process's current folder, in host form.
QString currentFolder();
// Absolute, normalised form of p against the process's current folder.
QString abspath(const QString &p);

}  // namespace host

}  // namespace pathrules
