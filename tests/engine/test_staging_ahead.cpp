// Items read on worker threads ahead of the run's item loop: each content arrives at its
// own item, failures arrive where they belong, and nothing staged is left behind when a
// run ends early. The organiser runs here go through the workers as every run does.

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>
#include <QSet>
#include <atomic>
#include <stdexcept>
#include <thread>
#include <vector>

#include "backup.h"
#include "backup_io_types.h"
#include "backup_pipeline.h"
#include "backup_scan.h"
#include "source_tree.h"
#include "staging_ahead.h"
#include "test_support.h"
#include "tree_snapshot.h"
#include "zip_builder.h"

namespace {

using backup::StagedItem;
using backup::StagingAhead;
using backup_io::MediaItem;
using test_support::S;
using test_support::TempDir;

QStringList partFiles(const QString &folder) {
    return QDir(folder).entryList({S(".trv-*.part")}, QDir::Files | QDir::Hidden);
}

class StagingAheadWorkers : public ::testing::Test {
protected:
    // `count` loose files of distinct content; every third one is missing by the time
    // it is read when `withMissing` is set.
    void makeItems(int count, bool withMissing = false) {
        QRandomGenerator rng(77);
        for (int n = 0; n < count; ++n) {
            const QString path = work_.file(QStringLiteral("src/f%1.mp4").arg(n, 3, 10, QLatin1Char('0')));
            QByteArray bytes(1000 + int(rng.bounded(30000)), Qt::Uninitialized);
            for (char &b : bytes) {
                b = char(rng.bounded(256));
            }
            source_tree::writeWithTime(path, bytes);
            items_.push_back(backup_scan::loose_file_item(path));
            hashes_.push_back(source_tree::sha1Hex(bytes));
            if (withMissing && n % 3 == 1) {
                ASSERT_TRUE(QFile::remove(path));
            }
        }
    }

    QString folder() const { return work_.file(S("staging")); }

    StagingAhead::Stage stageInFolder() const {
        return [folder = folder()](const MediaItem &item) { return backup::stage_item(item, folder); };
    }

    TempDir work_;
    std::vector<MediaItem> items_;
    std::vector<QString> hashes_;
};

TEST_F(StagingAheadWorkers, EachWantedItemGetsItsOwnContentOrItsFailure) {
    makeItems(40, true);
    const auto wanted = [this](const MediaItem &item) { return item.origin != items_[7].origin; };
    StagingAhead ahead(items_, wanted, stageInFolder(), 4);
    for (std::size_t i = 0; i < items_.size(); ++i) {
        std::optional<StagedItem> staged = ahead.take(i);
        if (i == 7) {
            EXPECT_FALSE(staged) << "an item not wanted was read";
            continue;
        }
        ASSERT_TRUE(staged) << "item " << i;
        if (i % 3 == 1) {
            EXPECT_EQ(staged->content, nullptr) << "item " << i;
            EXPECT_TRUE(staged->why.message.contains(items_[i].origin)) << staged->why.message.toStdString();
        } else {
            ASSERT_NE(staged->content, nullptr) << "item " << i << ": " << staged->why.message.toStdString();
            EXPECT_EQ(staged->content->digest().sha1, hashes_[i]) << "item " << i;
            EXPECT_FALSE(staged->passes_check) << "a video gets no image check";
        }
    }
    EXPECT_TRUE(partFiles(folder()).isEmpty()) << partFiles(folder()).join(u' ').toStdString();
}

TEST_F(StagingAheadWorkers, AFailureThatEscapesAWorkerIsThrownAtItsItem) {
    makeItems(20);
    const QString failing = items_[9].origin;
    const auto stage = [this, failing](const MediaItem &item) {
        if (item.origin == failing) {
            throw std::runtime_error("no memory for this one");
        }
        return backup::stage_item(item, folder());
    };
    StagingAhead ahead(items_, [](const MediaItem &) { return true; }, stage, 3);
    for (std::size_t i = 0; i < 9; ++i) {
        ASSERT_TRUE(ahead.take(i)) << "item " << i;
    }
    EXPECT_THROW(ahead.take(9), std::runtime_error);
}

TEST_F(StagingAheadWorkers, EndingEarlyStopsTheWorkersAndRemovesWhatTheyStaged) {
    makeItems(60);
    std::atomic<int> staged_count{0};
    const auto stage = [&](const MediaItem &item) {
        ++staged_count;
        return backup::stage_item(item, folder());
    };
    {
        StagingAhead ahead(items_, [](const MediaItem &) { return true; }, stage, 4);
        ASSERT_TRUE(ahead.take(0));
        ASSERT_TRUE(ahead.take(1));
        // Whatever the workers have read ahead by now is dropped with them.
    }
    EXPECT_LT(staged_count.load(), 60) << "the workers read beyond their bound";
    EXPECT_TRUE(partFiles(folder()).isEmpty()) << partFiles(folder()).join(u' ').toStdString();
}

TEST_F(StagingAheadWorkers, AContentReadBeforeItsSourceChangedIsNotHandedOut) {
    makeItems(8);
    std::atomic<int> read{0};
    const auto stage = [&](const MediaItem &item) {
        StagedItem staged = backup::stage_item(item, folder());
        ++read;
        return staged;
    };
    StagingAhead ahead(items_, [](const MediaItem &) { return true; }, stage, 2);
    ASSERT_TRUE(ahead.take(0));
    while (read.load() < int(items_.size())) {
        std::this_thread::yield();
    }
    // Every item is read by now; two of them change before their turn.
    test_support::writeFile(items_[3].origin, "other content, of another size");
    ASSERT_TRUE(QFile::remove(items_[5].origin));
    for (std::size_t i = 1; i < items_.size(); ++i) {
        const std::optional<StagedItem> staged = ahead.take(i);
        EXPECT_EQ(staged.has_value(), i != 3 && i != 5) << "item " << i;
    }
    EXPECT_TRUE(partFiles(folder()).isEmpty()) << partFiles(folder()).join(u' ').toStdString();
}

// The fixture photo with a comment of its own after the start marker: a distinct
// content that its encoder's structure still carries.
QByteArray distinctPhoto(const QByteArray &photo, const QByteArray &comment) {
    const QByteArray body = comment.left(200);
    QByteArray segment("\xFF\xFE", 2);
    segment.append(char((body.size() + 2) >> 8)).append(char((body.size() + 2) & 0xFF)).append(body);
    return photo.left(2) + segment + photo.mid(2);
}

// A run whose sources change after the workers may have read them: what is decided is
// what the source holds at its turn. Made without child processes, so that the thread
// checker follows the run.
TEST(OrganiserWorkers, ASourceChangedAfterItWasReadAheadIsTakenAsItIsAtItsTurn) {
    TempDir work;
    const QString src = work.file(S("src"));
    const QString dest = work.file(S("dest"));
    const QByteArray photo = test_support::readFile(test_support::fixturePath(S("images/photo.jpg")));
    ASSERT_FALSE(photo.isEmpty());
    const auto pathOf = [&](int n) { return src + QStringLiteral("/IMG_20230105_%1.jpg").arg(n, 4, 10, QLatin1Char('0')); };
    QSet<QString> expected;
    for (int n = 0; n < 60; ++n) {
        const QByteArray bytes = distinctPhoto(photo, QByteArray("photo ") + QByteArray::number(n));
        source_tree::writeWithTime(pathOf(n), bytes);
        if (n != 2 && n != 3) {
            expected.insert(source_tree::sha1Hex(bytes));
        }
    }
    const QByteArray rewritten = distinctPhoto(photo, QByteArray("photo 2, taken again with a longer note"));
    bool changed = false;
    const auto progress = [&](int, const QString &text) {
        if (text.startsWith(S("Organizando")) && !changed) {
            changed = true;
            test_support::writeFile(pathOf(2), rewritten);
            QFile::remove(pathOf(3));
        }
    };

    // Neither is what discovery listed: the rewritten one is no longer its listed size,
    // the other is gone. A copy read before the change must not stand in for either.
    const backup::RunResult first = backup::processar_backups(src, dest, progress);
    ASSERT_TRUE(changed);
    EXPECT_EQ(first.arquivos_processados, 58);
    QStringList notCopied;
    for (const backup::NotCopied &item : first.nao_copiados) {
        // Source ids are case-folded where the host ignores case in names.
        notCopied.append(QFileInfo(item.source_id).fileName().toLower());
    }
    EXPECT_EQ(notCopied, (QStringList{S("img_20230105_0002.jpg"), S("img_20230105_0003.jpg")}));
    const auto storedContents = [&dest] {
        QSet<QString> stored;
        const tree_snapshot::Snapshot library = tree_snapshot::libraryMedia(dest);
        for (auto it = library.cbegin(); it != library.cend(); ++it) {
            stored.insert(it.value());
        }
        return stored;
    };
    EXPECT_EQ(storedContents(), expected);
    for (const QString &rel : tree_snapshot::paths(dest)) {
        EXPECT_FALSE(rel.endsWith(S(".part"))) << "left over: " << rel.toStdString();
    }
    // The next run lists the new content and takes it.
    EXPECT_EQ(backup::processar_backups(src, dest).arquivos_processados, 1);
    expected.insert(source_tree::sha1Hex(rewritten));
    EXPECT_EQ(storedContents(), expected);
}

// A whole run through the workers, with an entry that cannot be read among many that can.
TEST(ReadAheadRun, TakesEveryItemOnceAndTheNextRunReadsNothingAgain) {
    TempDir work;
    const QString src = work.file(S("src"));
    const QString dest = work.file(S("dest"));
    const QByteArray head = source_tree::jpegHead(work.file(S("scratch")));
    ASSERT_FALSE(head.isEmpty());
    QRandomGenerator rng(9);
    std::vector<zip_builder::Entry> entries;
    QSet<QString> expected;
    for (int n = 0; n < 90; ++n) {
        const QByteArray photo = source_tree::generatedPhoto(head, rng, 4096 + n * 97);
        entries.push_back({QStringLiteral("Takeout/Google Fotos/Album/IMG_20230105_%1.jpg").arg(n, 6, 10, QLatin1Char('0')),
                           photo, false});
        if (n != 45) {
            expected.insert(source_tree::sha1Hex(photo));
        }
    }
    const QString zipPath = src + S("/takeout-20230101T000000Z-001.zip");
    QDir().mkpath(src);
    zip_builder::writeZip(zipPath, entries);
    // One stored entry in the middle gets a wrong byte: its CRC-32 no longer holds.
    QByteArray zip = test_support::readFile(zipPath);
    const zip_builder::Layout layout = zip_builder::layoutOf(zip);
    ASSERT_EQ(layout.entries.size(), entries.size());
    zip[layout.entries[45].data + 100] = char(zip[layout.entries[45].data + 100] ^ 0x5a);
    test_support::writeFile(zipPath, zip);

    const backup::RunResult first = backup::processar_backups(src, dest);
    EXPECT_EQ(first.arquivos_processados, 89);
    ASSERT_EQ(first.nao_copiados.size(), 1U);
    EXPECT_TRUE(first.nao_copiados[0].source_id.endsWith(entries[45].name)) << first.nao_copiados[0].source_id.toStdString();
    QSet<QString> stored;
    const tree_snapshot::Snapshot library = tree_snapshot::libraryMedia(dest);
    for (auto it = library.cbegin(); it != library.cend(); ++it) {
        stored.insert(it.value());
    }
    EXPECT_EQ(stored, expected);
    for (const QString &rel : tree_snapshot::paths(dest)) {
        EXPECT_FALSE(rel.endsWith(S(".part"))) << "left over: " << rel.toStdString();
    }

    const backup::RunResult second = backup::processar_backups(src, dest);
    EXPECT_EQ(second.arquivos_processados, 0);
    ASSERT_EQ(second.nao_copiados.size(), 1U) << "the unreadable entry is tried again";
    EXPECT_EQ(tree_snapshot::libraryMedia(dest), library);
}

}  // namespace
