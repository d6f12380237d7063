/*
 * Checks that a copied media item equals its original until one field, the size, differs.
 */
#include "backup_io_types.h"

#include <gtest/gtest.h>

TEST(BackupIoTypes, MediaItemsCompareByEveryField) {
    const backup_io::MediaItem a{backup_io::SOURCE_OUTRAS_FS, QStringLiteral("/a.jpg"), QString(), 3, 4};
    backup_io::MediaItem b = a;
    EXPECT_EQ(a, b);
    b.size = 5;
    EXPECT_NE(a, b);
    EXPECT_FALSE(a.isArchiveEntry());
}
