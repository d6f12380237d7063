/*
 * Walks UTF-16 text by code point: pairAt decides whether one or two units belong together, and
 * the count, the cut and the UTF-8 conversion all step by its answer.
 */
#include "code_points.h"

namespace code_points {

namespace {

bool pairAt(const QString &s, qsizetype i) noexcept {
    return s.at(i).isHighSurrogate() && i + 1 < s.size() && s.at(i + 1).isLowSurrogate();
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

}  // namespace code_points
