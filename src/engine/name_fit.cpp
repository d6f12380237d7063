/*
 * Cuts names to a limit counted in UTF-8 bytes without splitting a code point. One helper measures
 * the code point at an index, and both the byte count and the cut walk a string through it, so the
 * two agree on every size. The entry points for a stem, a stem with its extension and a whole name
 * all end in that same cut.
 */
#include "name_fit.h"

#include <algorithm>

namespace name_fit {

namespace {

bool pairAt(const QString &s, qsizetype i) noexcept {
    return s.at(i).isHighSurrogate() && i + 1 < s.size() && s.at(i + 1).isLowSurrogate();
}

// The UTF-16 units and UTF-8 bytes of the code point at i.
struct Point {
    qsizetype units;
    qsizetype bytes;
};

Point pointAt(const QString &s, qsizetype i) noexcept {
    if (pairAt(s, i)) {
        return {2, 4};
    }
    const char16_t c = s.at(i).unicode();
    return {1, c < 0x80 ? 1 : c < 0x800 ? 2 : 3};
}

// The longest start of s within `budget` bytes.
QString leftWithin(const QString &s, qsizetype budget) {
    qsizetype units = 0;
    while (units < s.size()) {
        const Point p = pointAt(s, units);
        if (p.bytes > budget) {
            break;
        }
        budget -= p.bytes;
        units += p.units;
    }
    return s.left(units);
}

}  // namespace

qsizetype utf8Bytes(const QString &s) noexcept {
    qsizetype bytes = 0;
    for (qsizetype i = 0; i < s.size();) {
        const Point p = pointAt(s, i);
        bytes += p.bytes;
        i += p.units;
    }
    return bytes;
}

QString fitStem(const QString &stem, qsizetype tailBytes, NameLimit limit) {
    if (limit.maxBytes <= 0 || utf8Bytes(stem) + tailBytes <= limit.maxBytes) {
        return stem;
    }
    // A tail longer than the limit leaves a budget of 0, which yields an empty stem.
    return leftWithin(stem, std::max<qsizetype>(limit.maxBytes - tailBytes, 0));
}

QString fitName(const QString &stem, const QString &ext, NameLimit limit) {
    if (limit.maxBytes <= 0) {
        return stem + ext;
    }
    const qsizetype extBytes = utf8Bytes(ext);
    const qsizetype firstPoint = stem.isEmpty() ? 0 : pointAt(stem, 0).bytes;
    // With a limit of 255, a 253-byte extension and a stem starting with a 3-byte character need
    // 256 bytes, so the joined name is cut and the extension may be lost.
    if (extBytes + firstPoint > limit.maxBytes) {
        return fitWhole(stem + ext, limit);
    }
    return fitStem(stem, extBytes, limit) + ext;
}

QString fitWhole(const QString &name, NameLimit limit) {
    return fitStem(name, 0, limit);
}

}  // namespace name_fit
