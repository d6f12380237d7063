/*
 * Checks the one-line text form of an error: the message goes in single quotes after the kind,
 * with quotes, backslashes and control characters escaped and other Unicode text kept.
 */
#include "trv_error.h"

#include <gtest/gtest.h>

TEST(ErrorRepresentation, NamesTheKindAndKeepsTheMessageOnOneLine) {
    struct Case {
        QString message;
        QString expected;
    };
    // C++ escaping comes on top: four backslashes here are two in the result, for one in the
    // message.
    const Case cases[] = {
        {QStringLiteral("disk full"), QStringLiteral("OSError('disk full')")},
        {QString(), QStringLiteral("OSError('')")},
        {QStringLiteral("it's C:\\x"), QStringLiteral("OSError('it\\'s C:\\\\x')")},
        {QStringLiteral("two\nlines\r\tand\x01"), QStringLiteral("OSError('two\\nlines\\r\\tand\\x01')")},
        {QStringLiteral("Vídeos ✓"), QStringLiteral("OSError('Vídeos ✓')")},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(trv::OSError(c.message).representation(), c.expected) << c.message.toStdString();
    }
}
