#pragma once

// Lengths and cuts of text counted in Unicode code points: a surrogate pair is one,
// and no cut ever splits it.

#include <QString>

namespace code_points {

qsizetype count(const QString &s) noexcept;
// The first n code points of s (all of s when it has fewer).
QString left(const QString &s, qsizetype n);

}  // namespace code_points
