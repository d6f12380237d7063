// Ordering text as its UTF-8 bytes order, without converting it.

#include <gtest/gtest.h>

#include <QString>

#include "code_points.h"

namespace {

// Checks that code_points::compare_as_utf8 orders QStrings as their UTF-8 bytes would be ordered.
// Each sample is compared with each other one and with itself, in both directions, and toUtf8
// supplies the expected order. Only the sign counts, since the two comparisons may differ in
// magnitude.
int sign(int v) {
    return (v > 0) - (v < 0);
}

TEST(CodePoints, CompareAsUtf8OrdersAsTheUtf8Bytes) {
    // In UTF-16 the pair starts with 0xD83D and sorts before 0xE000; in UTF-8 it starts with F0,
    // after the EE of U+E000.
    const QString pair = QString::fromUcs4(U"\U0001F600");  // a surrogate pair
    const QString lone(QChar(0xD800));
    const QString samples[] = {QString(),
                               QStringLiteral("a"),
                               QStringLiteral("ab"),
                               QStringLiteral("b"),
                               QStringLiteral("Z"),
                               QStringLiteral("é"),
                               QString(QChar(0xFFFD)),
                               QString(QChar(0xFFFF)),
                               QString(QChar(0xE000)),
                               pair,
                               pair + QStringLiteral("a"),
                               lone,
                               QStringLiteral("?"),
                               QStringLiteral("x") + lone + QStringLiteral("y"),
                               QStringLiteral("x?z"),
                               QString(QChar(0xDC00)) + pair};
    for (const QString &a : samples) {
        for (const QString &b : samples) {
            // The expectation comes from toUtf8 itself, so a lone surrogate must sort as whatever
            // bytes that conversion gives it.
            const int bytes = sign(a.toUtf8().compare(b.toUtf8()));
            EXPECT_EQ(sign(code_points::compare_as_utf8(a, b)), bytes)
                << a.toStdString() << " | " << b.toStdString();
        }
    }
}

}  // namespace
