// Archives kept open for a run: one opening per path while a scope lives, a fresh
// opening whenever the file changed on disk, and a whole run that sees an archive
// replaced in its middle.

#include <gtest/gtest.h>

#include <QDateTime>
#include <QDir>
#include <QFile>

#include "backup.h"
#include "backup_io_content.h"
#include "source_tree.h"
#include "test_support.h"
#include "trv_error.h"
#include "zip_archive_cache.h"
#include "zip_builder.h"

using source_tree::sha1Hex;
using test_support::TempDir;
using test_support::S;

namespace {

}  // namespace

// Identity is judged by comparing the shared pointers, so equal means the very same opened archive
// and not merely equal content.
TEST(ZipArchiveCache, OneOpeningPerPathWhileTheOuterScopeLives) {
    TempDir tmp;
    const QString zip = tmp.file(S("a.zip"));
    zip_builder::writeZip(zip, {{S("x.txt"), "x"}});

    // Both results live until the end of the comparison, so two openings cannot happen to share an
    // address.
    EXPECT_NE(zip_archive_cache::open(zip), zip_archive_cache::open(zip)) << "no scope: always afresh";
    std::shared_ptr<const zip_reader::ZipArchive> first;
    {
        const zip_archive_cache::Scope outer;
        first = zip_archive_cache::open(zip);
        {
            const zip_archive_cache::Scope inner;
            EXPECT_EQ(zip_archive_cache::open(zip), first);
        }
        EXPECT_EQ(zip_archive_cache::open(zip), first) << "the inner scope must not end the outer one";
    }
    // The pointer held in `first` keeps the old archive alive, so a new opening is bound to have
    // another address.
    EXPECT_NE(zip_archive_cache::open(zip), first);
    // The archive handed out stays usable after its scope has ended.
    EXPECT_EQ(first->entries().size(), 1u);
}

TEST(ZipArchiveCache, AnArchiveChangedOnDiskIsOpenedAfresh) {
    if (test_support::underWine()) {
        GTEST_SKIP() << "Wine keeps a file deleted while open under its name until its last handle "
                        "closes; Windows 10 frees the name at once";
    }
    TempDir tmp;
    const QString zip = tmp.file(S("a.zip"));
    const QString member = S("x.txt");
    const auto hashInScope = [&] { return backup_io::_sha1_zip_member(zip, member); };

    struct Change {
        const char *what;
        QByteArray newContent;
        int secondsLater;  // the new file's time against the old one's
    };
    const Change changes[] = {
        {"another size, the same time", "a longer content than before", 0},
        {"the same size, another time", "Y", 5},
    };
    for (const Change &change : changes) {
        SCOPED_TRACE(change.what);
        zip_builder::writeZip(zip, {{member, "X"}});
        const zip_archive_cache::Scope scope;
        EXPECT_EQ(hashInScope(), sha1Hex("X"));
        const QDateTime before = QFileInfo(zip).lastModified();
        zip_builder::writeZip(zip, {{member, change.newContent}});
        source_tree::setMtime(zip, before.addSecs(change.secondsLater));
        EXPECT_EQ(hashInScope(), sha1Hex(change.newContent));
    }

    const zip_archive_cache::Scope scope;
    EXPECT_EQ(hashInScope(), sha1Hex("Y"));
    ASSERT_TRUE(QFile::remove(zip));
    EXPECT_THROW(hashInScope(), trv::OSError) << "a removed archive fails as if opened afresh";
    EXPECT_FALSE(backup_io::_write_zip_member_to_path(zip, member, tmp.file(S("out.txt"))));
}

TEST(ZipArchiveCache, ARunSeesAnArchiveReplacedInItsMiddle) {
    if (test_support::underWine()) {
        GTEST_SKIP() << "Wine keeps a file deleted while open under its name until its last handle "
                        "closes; Windows 10 frees the name at once";
    }
    TempDir tmp;
    const QString zip = tmp.file(S("src/takeout-20240101T000000Z-001.zip"));
    const QString a = S("Takeout/Google Fotos/Praia/a.mp4");
    const QString b = S("Takeout/Google Fotos/Praia/b.mp4");
    const QByteArray b2 = "the replaced archive's b, longer than the first";
    ASSERT_TRUE(QDir().mkpath(tmp.file(S("src"))));
    zip_builder::writeZip(zip, {{a, "first a"}, {b, "first b"}});

    // Replaced (a new file moved over the old one) once the first item is in.
    bool replaced = false;
    const auto progress = [&](int, const QString &text) {
        if (text.startsWith(S("Organizando")) && !replaced) {
            replaced = true;
            const QString next = tmp.file(S("next.zip"));
            zip_builder::writeZip(next, {{a, "other a"}, {b, b2}});
            ASSERT_TRUE(QFile::remove(zip));
            ASSERT_TRUE(QFile::rename(next, zip));
        }
    };
    const QString dest = tmp.file(S("dest"));
    const backup::RunResult r = backup::processar_backups(tmp.file(S("src")), dest, progress);
    ASSERT_TRUE(replaced);
    // The entry read is not the one listed: it stays out of this run, and the next one
    // takes it as the archive now holds it (with the changed first entry beside it).
    EXPECT_EQ(r.arquivos_processados, 1);
    EXPECT_EQ(backup::processar_backups(tmp.file(S("src")), dest).arquivos_processados, 2);

    QMap<QString, QByteArray> byName;
    const QMap<QString, QByteArray> files = source_tree::treeFiles(dest);
    for (auto it = files.cbegin(); it != files.cend(); ++it) {
        byName[QFileInfo(it.key()).fileName()] = it.value();
    }
    EXPECT_EQ(byName.value(S("a.mp4")), QByteArray("first a"));
    EXPECT_EQ(byName.value(S("b.mp4")), b2);
}
