#pragma once

// Lengths and cuts of text counted in Unicode code points: a surrogate pair is one,
// and no cut ever splits it.

#include <QByteArray>
#include <QString>

namespace code_points {

qsizetype count(const QString &s) noexcept;
// The first n code points of s (all of s when it has fewer).
QString left(const QString &s, qsizetype n);
// UTF-8 of s with the unpaired surrogates that Windows file names can hold left out
// (the text files that the program writes drop what UTF-8 cannot encode).
QByteArray utf8_without_lone_surrogates(const QString &s);
// Orders a and b as their UTF-8 forms (QString::toUtf8) compare byte by byte: code
// point order, a lone surrogate counting as the '?' it becomes there. Negative, zero or
// positive; nothing is converted.
int compare_as_utf8(const QString &a, const QString &b) noexcept;

}  // namespace code_points
