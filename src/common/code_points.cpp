#include "code_points.h"

namespace code_points {

namespace {

bool pairAt(const QString &s, qsizetype i) noexcept {
    return s.at(i).isHighSurrogate() && i + 1 < s.size() && s.at(i + 1).isLowSurrogate();
}

// The code point at i, moving i past it; a lone surrogate is the '?' that UTF-8 gets.
char32_t takePoint(const QString &s, qsizetype &i) noexcept {
    const QChar c = s.at(i);
    if (pairAt(s, i)) {
        i += 2;
        return QChar::surrogateToUcs4(c, s.at(i - 1));
    }
    ++i;
    return c.isSurrogate() ? U'?' : c.unicode();
}

}  // namespace

qsizetype count(const QString &s) noexcept {
    qsizetype points = 0;
    for (qsizetype i = 0; i < s.size(); i += pairAt(s, i) ? 2 : 1) {
        ++points;
    }
    return points;
}

QString left(const QString &s, qsizetype n) {
    qsizetype units = 0;
    for (qsizetype taken = 0; taken < n && units < s.size(); ++taken) {
        units += pairAt(s, units) ? 2 : 1;
    }
    return s.left(units);
}

QByteArray utf8_without_lone_surrogates(const QString &s) {
    QString clean;
    clean.reserve(s.size());
    for (qsizetype i = 0; i < s.size(); ++i) {
        if (pairAt(s, i)) {
            clean += s.at(i);
            // The increment consumes the low half here; the loop's next pass would otherwise meet
            // it alone and drop it.
            clean += s.at(++i);
        } else if (!s.at(i).isSurrogate()) {
            clean += s.at(i);
        }
    }
    return clean.toUtf8();
}

int compare_as_utf8(const QString &a, const QString &b) noexcept {
    qsizetype i = 0;
    qsizetype j = 0;
    while (i < a.size() && j < b.size()) {
        if (a.at(i) == b.at(j) && !a.at(i).isSurrogate()) {
            ++i;
            ++j;
            continue;
        }
        const char32_t pa = takePoint(a, i);
        const char32_t pb = takePoint(b, j);
        if (pa != pb) {
            return pa < pb ? -1 : 1;
        }
    }
    return int(i < a.size()) - int(j < b.size());
}

}  // namespace code_points
