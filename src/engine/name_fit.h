#pragma once

// The bound that a file system puts on one name. Windows counts a name in UTF-16
// units, which the code-point rules of name cleaning already keep within bounds;
// POSIX file systems count bytes (255 per name on Linux), which names of accented,
// CJK or emoji characters pass long before those rules cut them.

#include <QString>

namespace name_fit {

struct NameLimit {
    qsizetype maxBytes = 0;  // UTF-8 bytes one name may take; 0: no byte bound
};

inline constexpr NameLimit WINDOWS{0};
inline constexpr NameLimit POSIX{255};

#ifdef Q_OS_WIN
inline constexpr NameLimit HOST = WINDOWS;
#else
inline constexpr NameLimit HOST = POSIX;
#endif

// The bytes of s in UTF-8; an unpaired surrogate counts as the three bytes of the
// replacement character it is written as.
qsizetype utf8Bytes(const QString &s) noexcept;

// The longest start of `stem`, cut at a code-point boundary, that leaves room for
// `tailBytes` more bytes within the limit; `stem` itself when it fits or there is no
// bound.
QString fitStem(const QString &stem, qsizetype tailBytes, NameLimit limit);

// stem + ext within the limit: the stem is cut and the extension kept whole, unless
// the extension leaves no room for one character of the stem; then the whole name is
// cut like a folder name.
QString fitName(const QString &stem, const QString &ext, NameLimit limit);

// The longest start of `name`, cut at a code-point boundary, within the limit.
QString fitWhole(const QString &name, NameLimit limit);

}  // namespace name_fit
