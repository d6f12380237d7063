// Damaged and hostile archives through whole organiser runs: every run completes, writes
// nothing outside its destination, leaves no partial file, stores only genuine content
// and counts exactly what it wrote.

#include <gtest/gtest.h>

#include <QDir>
#include <QFileInfo>
#include <QSet>
#include <exception>
#include <functional>
#include <vector>

#include "backup.h"
#include "backup_io.h"
#include "index_rows.h"
#include "run_counts.h"
#include "source_tree.h"
#include "test_support.h"
#include "tree_snapshot.h"
#include "zip_builder.h"

namespace {

using run_counts::countsOf;
using run_counts::RunCounts;
using test_support::fixturePath;
using test_support::readFile;
using test_support::TempDir;
using test_support::writeFile;
using tree_snapshot::Snapshot;
using zip_builder::Entry;

// Used where the run is given the source folder and has to find the archive in it. The tests that
// hand the archive itself to the run use plain names.
const QString TAKEOUT_NAME = QStringLiteral("takeout-20240131T101010Z-001.zip");

// What one run gave, including an exception as data, so that a test with many cases can report it
// and go on. A lastPercent of -1 means that progress was never reported.
struct RunOutcome {
    backup::RunResult result;
    int lastPercent = -1;
    bool threw = false;
    QString error;
};

// A sandbox holding the source, the destination and the working folder of every run,
// so that a write anywhere but into the destination shows up.
class DamagedArchives : public ::testing::Test {
protected:
    void SetUp() override {
        // The working folder belongs to the whole test process, so it is kept here before the
        // sandbox replaces it.
        previousCwd_ = QDir::currentPath();
        for (const QString &dir : {src(), dest(), cwd(), scratch()}) {
            ASSERT_TRUE(QDir().mkpath(dir));
        }
        ASSERT_TRUE(QDir::setCurrent(cwd()));
    }
    // This runs before the members are destroyed, so the process has left the sandbox by the time
    // root_ goes away.
    void TearDown() override { QDir::setCurrent(previousCwd_); }

    QString src() const { return root_.file(QStringLiteral("src")); }
    QString dest() const { return root_.file(QStringLiteral("dest")); }
    QString cwd() const { return root_.file(QStringLiteral("cwd")); }
    // Where a test builds its inputs.
    QString scratch(const QString &rel = {}) const {
        return root_.file(QStringLiteral("scratch")) + (rel.isEmpty() ? QString() : u'/' + rel);
    }

    // The content the destination may hold: the bytes of every entry and loose file given.
    void allow(const QByteArray &bytes) { genuine_.insert(source_tree::sha1Hex(bytes)); }
    // Allowing content does not require it to arrive: entries that must be dropped can be allowed
    // too, and the counts then tell whether they were.
    void allow(const std::vector<Entry> &entries) {
        for (const Entry &e : entries) {
            allow(e.data);
        }
    }

    struct BuiltZip {
        QByteArray zip;
        zip_builder::Layout layout;
    };
    // An archive of `entries`, built in the scratch folder, with its layout; its entries'
    // content is allowed.
    BuiltZip buildZip(const std::vector<Entry> &entries) {
        // Every call overwrites the same file, and only the returned bytes are used afterwards.
        // The layout's offsets fit those bytes as long as a test changes them in place and keeps
        // their length.
        const QString whole = scratch(QStringLiteral("whole.zip"));
        zip_builder::writeZip(whole, entries);
        const QByteArray zip = readFile(whole);
        allow(entries);
        return {zip, zip_builder::layoutOf(zip)};
    }

    // The inputs must be complete before this call, because the source is recorded here for the
    // comparison in expectSoundOutcome. That check has to follow before the source is changed or
    // another run replaces the record.
    RunOutcome run(const QString &source) {
        sourceBefore_ = tree_snapshot::take(src());
        RunOutcome r;
        try {
            r.result = backup::processar_backups(source, dest(),
                                                 [&r](int pct, const QString &) { r.lastPercent = pct; });
        } catch (const std::exception &e) {
            // An exception is kept with its text, so expectSoundOutcome can fail with the message
            // and the remaining cases still run.
            r.threw = true;
            r.error = QString::fromUtf8(e.what());
        }
        return r;
    }

    // What every run must leave, whatever its input.
    void expectSoundOutcome(const RunOutcome &r, qint64 zips) {
        EXPECT_FALSE(r.threw) << r.error.toStdString();
        // Progress must reach the end even when nothing in the archive could be read.
        EXPECT_EQ(r.lastPercent, 100);
        EXPECT_EQ(r.result.zips_processados, zips);
        EXPECT_EQ(tree_snapshot::take(src()), sourceBefore_) << "the source changed";
        // A relative entry name opened as it stands would land in the working folder, which is why
        // that folder starts out empty.
        EXPECT_TRUE(tree_snapshot::take(cwd()).isEmpty()) << "a file was written into the working folder";
        // A name that climbs one level out of the destination or the working folder lands here.
        // Hidden entries are listed too, and the expected names are in the alphabetical order in
        // which QDir returns them.
        const QStringList top =
            QDir(root_.path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot);
        EXPECT_EQ(top, (QStringList{QStringLiteral("cwd"), QStringLiteral("dest"), QStringLiteral("scratch"),
                                    QStringLiteral("src")}));
        const Snapshot media = tree_snapshot::libraryMedia(dest());
        for (auto it = media.cbegin(); it != media.cend(); ++it) {
            EXPECT_FALSE(it.key().endsWith(QStringLiteral(".part")))
                << "left over: " << it.key().toStdString();
            // The values are SHA-1 sums of whole files, so a truncated copy or one mixed from two
            // entries is caught, whatever its name.
            EXPECT_TRUE(genuine_.contains(it.value()))
                << "content not from the source: " << it.key().toStdString();
            for (const QChar c : it.key()) {
                EXPECT_FALSE(c.unicode() < 0x20 || c.unicode() == 0x7F)
                    << "control character in " << it.key().toStdString();
            }
        }
    }

    // Library files written by the first run into an empty destination.
    qint64 mediaCount() const { return tree_snapshot::libraryMedia(dest()).size(); }

    // The index lies inside the destination and goes with it, so the next case starts with no
    // known source or archive. The allowed content stays.
    void resetDestination() {
        ASSERT_TRUE(QDir(dest()).removeRecursively());
        ASSERT_TRUE(QDir().mkpath(dest()));
    }

    // Gives rows of the current destination's index, so after resetDestination the rows of earlier
    // cases are gone.
    std::vector<index_rows::Row> indexRows(const QString &sql) const {
        return index_rows::query(index_rows::dbPathOf(dest()), sql);
    }

    TempDir root_;
    QString previousCwd_;
    // SHA-1 sums in hex, in the form libraryMedia gives for the library's files. The set only
    // grows during a test.
    QSet<QString> genuine_;
    Snapshot sourceBefore_;
};

QByteArray fixture(const char *name) {
    return readFile(fixturePath(QLatin1String(name)));
}

// A video of `size` bytes that differs from every other of the same seed.
QByteArray video(int seed, int size = 4000) {
    // The length is given because the literal starts with zero bytes, which would otherwise end
    // it. It is split before ftyp because f is a hex digit and would be drawn into the escape
    // \x18.
    QByteArray v(
        "\x00\x00\x00\x18"
        "ftypmp42",
        12);
    // The bytes follow from seed and size alone, so a call can be repeated to get the same
    // content. Seed 1 starts at 131 and seed 2 at 262 & 0xFF = 6, so the two differ from the first
    // byte on.
    for (int i = 0; v.size() < size; ++i) {
        v += char((seed * 131 + i * 7) & 0xFF);
    }
    return v;
}

// The order matters, since tests reach entries through their position in the layout: photo, PNG,
// video. The PNG is stored without compression, so both ways of keeping data are covered.
std::vector<Entry> takeoutEntries() {
    return {
        {QStringLiteral("Takeout/Google Fotos/Viagem/IMG_20190704_101010.jpg"), fixture("images/photo.jpg")},
        {QStringLiteral("Takeout/Google Fotos/Viagem/IMG_20190705_101010.png"), fixture("images/photo.png"),
         false},
        {QStringLiteral("Takeout/Google Fotos/Viagem/VID_20190706_101010.mp4"), video(1)}};
}

TEST_F(DamagedArchives, ArchiveCutAtManyOffsetsNeverStopsTheRun) {
    const auto [zip, layout] = buildZip(takeoutEntries());
    const QByteArray loose = fixture("images/photo_lossy.webp");
    allow(loose);
    writeFile(src() + QStringLiteral("/IMG_20200101_000000.webp"), loose);

    // Cuts all through the entries' data, and around the central directory and its end.
    QSet<qsizetype> cuts = {0,
                            1,
                            4,
                            29,
                            30,
                            layout.centralStart - 1,
                            layout.centralStart,
                            layout.centralStart + 1,
                            layout.endRecord,
                            layout.endRecord + 1,
                            zip.size() - 1};
    // Adds about thirty cuts at even distances; an archive of 29000 bytes would be cut at 7, 1007,
    // 2007 and so on. The set drops an offset that was already listed.
    for (qsizetype at = 7; at < zip.size(); at += zip.size() / 29) {
        cuts.insert(at);
    }
    // Ten bytes into each entry's data, where its local header is complete but its content is not.
    for (const zip_builder::EntryHeaders &h : layout.entries) {
        cuts.insert(h.data + 10);
    }
    for (const qsizetype cut : cuts) {
        SCOPED_TRACE("cut at " + std::to_string(cut) + " of " + std::to_string(zip.size()));
        resetDestination();
        // Each cut is shorter than the archive, so the record at its very end is missing or
        // incomplete. A cut at 0 leaves an empty file.
        writeFile(src() + u'/' + TAKEOUT_NAME, zip.left(cut));
        const RunOutcome first = run(src());
        expectSoundOutcome(first, 1);
        // The loose photo always arrives; nothing of a cut archive can be read.
        EXPECT_EQ(first.result.arquivos_processados, 1);
        // Files placed and files set aside as damaged together make up everything in the library,
        // so nothing was written without being counted.
        EXPECT_EQ(first.result.arquivos_processados + first.result.danificados, mediaCount());
        const RunOutcome second = run(src());
        expectSoundOutcome(second, 1);
        EXPECT_EQ(second.result.arquivos_processados, 0);
        EXPECT_EQ(second.result.danificados, 0);
        // What could not be listed or read is told again, and nothing else.
        for (const backup::NotCopied &item : second.result.nao_copiados) {
            // Only the start is compared, because the identifier is the archive's path alone or
            // that path followed by an entry name.
            EXPECT_TRUE(item.source_id.startsWith(backup_io::_canon_path(src() + u'/' + TAKEOUT_NAME)))
                << item.source_id.toStdString();
            EXPECT_FALSE(item.reason.isEmpty());
        }
    }
}

TEST_F(DamagedArchives, EntriesFailingTheirCrcAreDroppedAndTheArchiveStaysUnknown) {
    std::vector<Entry> entries = takeoutEntries();
    // A fourth entry, stored, so that an offset in the archive's data is also an offset in the
    // image itself.
    entries.push_back({QStringLiteral("Takeout/Google Fotos/Viagem/IMG_20190707_101010.jpg"),
                       source_tree::makeImage(scratch(QStringLiteral("b.jpg")), 64, 48, QStringLiteral("red"),
                                              QStringLiteral("blue")),
                       false});
    const BuiltZip whole = buildZip(entries);
    const zip_builder::Layout &layout = whole.layout;
    ASSERT_EQ(layout.entries.size(), 4u);
    // The stored JPEG gets one data byte changed past its head; the video's CRC field is
    // wrong in both headers.
    QByteArray zip = whole.zip;
    const zip_builder::EntryHeaders &stored = layout.entries[3];
    // Flipping the lowest bit always changes the byte. Stored data has no compressed stream that
    // could break, so the CRC is what gives the change away.
    zip[stored.data + stored.compressedSize / 2] = char(zip[stored.data + stored.compressedSize / 2] ^ 0x01);
    // Here the video's data is intact and only the recorded sum is wrong; the entry must be
    // dropped all the same.
    zip_builder::patchCrc(zip, layout.entries[2], 0xDEADBEEF);
    const QString path = src() + u'/' + TAKEOUT_NAME;
    writeFile(path, zip);

    const RunOutcome first = run(src());
    expectSoundOutcome(first, 1);
    // One archive, two files placed, none set aside as damaged and two not copied, which accounts
    // for all four entries.
    EXPECT_EQ(countsOf(first.result), (RunCounts{1, 2, 0, 2}));
    EXPECT_EQ(mediaCount(), 2);
    // An archive with an unread entry is not known: the next run reads it again, and
    // takes only what is still missing.
    EXPECT_TRUE(indexRows(QStringLiteral("SELECT * FROM zips")).empty());
    // Only the two entries that were placed are recorded as sources. That is what lets the next
    // run skip them and try the other two again.
    EXPECT_EQ(indexRows(QStringLiteral("SELECT * FROM sources")).size(), 2u);
    const RunOutcome second = run(src());
    expectSoundOutcome(second, 1);
    // The two good entries are known by now, so nothing is placed, and the two bad ones are
    // reported once more.
    EXPECT_EQ(countsOf(second.result), (RunCounts{1, 0, 0, 2}));
    EXPECT_TRUE(indexRows(QStringLiteral("SELECT * FROM zips")).empty());

    // Once the archive is whole again, the dropped entries arrive and it becomes known.
    writeFile(path, whole.zip);
    // The repaired archive has the same path, so its entries keep their identifiers and only the
    // two missing ones are taken.
    const RunOutcome repaired = run(src());
    expectSoundOutcome(repaired, 1);
    EXPECT_EQ(repaired.result, (backup::RunResult{1, 2, 0}));
    EXPECT_EQ(mediaCount(), 4);
    EXPECT_EQ(indexRows(QStringLiteral("SELECT * FROM zips")).size(), 1u);
}

TEST_F(DamagedArchives, DamagedCentralDirectoryGivesNoItemsAndNoFailure) {
    const auto [good, layout] = buildZip(takeoutEntries());

    // Each change works in place on a copy of the good archive and keeps its length, so the
    // offsets in layout stay right.
    struct Damage {
        const char *what;
        std::function<void(QByteArray &)> apply;
    };
    // The added numbers are field positions of the ZIP format: in the end record 16 is the
    // directory's offset and 8 and 10 are its record counts; in a central record 28 is the name
    // length and 42 the local header's offset.
    const std::vector<Damage> damages = {
        {"second record's signature", [&](QByteArray &z) { z[layout.entries[1].central] = 'X'; }},
        {"directory offset past the end",
         [&](QByteArray &z) { zip_builder::putU32(z, layout.endRecord + 16, 0x7FFFFFF0); }},
        {"directory offset into the data",
         [&](QByteArray &z) { zip_builder::putU32(z, layout.endRecord + 16, 40); }},
        {"more records announced than written",
         [&](QByteArray &z) {
             // Both counts say 9 where three records exist. They are little-endian, so setting the
             // low byte is enough.
             z[layout.endRecord + 8] = 9;
             z[layout.endRecord + 10] = 9;
         }},
        {"name length beyond the directory",
         [&](QByteArray &z) { z[layout.entries[2].central + 28] = char(0xF0); }},
        {"local header offset into another entry",
         [&](QByteArray &z) {
             // The video's record now leads to the PNG's header, so following it blindly would
             // store the PNG's data under the video's name.
             zip_builder::putU32(z, layout.entries[2].central + 42, quint32(layout.entries[1].local));
         }},
        {"directory zeroed",
         [&](QByteArray &z) {
             // The end record is untouched and still points here, so a reader finds the
             // directory's place and only zeros in it.
             for (qsizetype i = layout.centralStart; i < layout.endRecord; ++i) z[i] = 0;
         }},
    };
    for (const Damage &d : damages) {
        SCOPED_TRACE(d.what);
        resetDestination();
        // Taken from the good archive each time, so the damages do not add up.
        QByteArray zip = good;
        d.apply(zip);
        const QString path = src() + QStringLiteral("/fotos.zip");
        writeFile(path, zip);
        const RunOutcome r = run(path);
        expectSoundOutcome(r, 1);
        EXPECT_EQ(r.result.arquivos_processados + r.result.danificados, mediaCount());
        EXPECT_LE(r.result.arquivos_processados, 2);  // never the misdirected entry
    }
}

TEST_F(DamagedArchives, EncryptedEntriesAreNeverWrittenOrRecorded) {
    // Info-ZIP's traditional encryption beside an open entry, and 7-Zip's AES.
    const QByteArray open = fixture("images/photo.jpg");
    const QByteArray secret = fixture("images/photo.png");
    writeFile(scratch(QStringLiteral("stage/IMG_20200101_000000.jpg")), open);
    writeFile(scratch(QStringLiteral("stage/IMG_20200102_000000.png")), secret);
    const QString mixed = src() + QStringLiteral("/mixed.zip");
    // The first call creates the archive with the open photo, the second adds the other one under
    // a password. Both run inside the stage folder, so the entries have bare names.
    source_tree::runTool(QStringLiteral("zip"),
                         {QStringLiteral("-q"), mixed, QStringLiteral("IMG_20200101_000000.jpg")},
                         scratch(QStringLiteral("stage")));
    source_tree::runTool(QStringLiteral("zip"),
                         {QStringLiteral("-q"), QStringLiteral("-P"), QStringLiteral("secret"), mixed,
                          QStringLiteral("IMG_20200102_000000.png")},
                         scratch(QStringLiteral("stage")));
    // The secret photo is deliberately not allowed, so its content in the library fails the check
    // even if it was decrypted correctly.
    allow(open);

    const RunOutcome r = run(mixed);
    expectSoundOutcome(r, 1);
    EXPECT_EQ(countsOf(r.result), (RunCounts{1, 1, 0, 1}));
    EXPECT_EQ(mediaCount(), 1);
    EXPECT_EQ(indexRows(QStringLiteral("SELECT * FROM sources")).size(), 1u);
    // An entry that cannot be decrypted is reported as not copied and is not recorded as a damaged
    // file.
    EXPECT_TRUE(indexRows(QStringLiteral("SELECT * FROM damaged")).empty());

    for (const char *name : {"zip/aes.zip", "zip/zipcrypto.zip"}) {
        SCOPED_TRACE(name);
        resetDestination();
        const QString copy = src() + u'/' + QFileInfo(QLatin1String(name)).fileName();
        // Nothing is allowed from these two archives, so any file that reached the library would
        // fail.
        writeFile(copy, fixture(name));
        const RunOutcome e = run(copy);
        expectSoundOutcome(e, 1);
        EXPECT_EQ(countsOf(e.result), (RunCounts{1, 0, 0, 1}));
        EXPECT_EQ(mediaCount(), 0);
    }
}

TEST_F(DamagedArchives, HostileEntryNamesStayInsideTheDestination) {
    // taken tells whether the entry must end up in the library; a name that is not taken must
    // leave no file anywhere.
    struct Named {
        QString name;
        bool taken;
    };
    // A name is refused when it is absolute, climbs above its start or ends in no file name.
    // a/../../x.jpg goes one level down and two up, so it is refused; a/b/../x.jpg never rises
    // above the start, so it is taken. A drive prefix such as C: does not lead to refusal.
    const std::vector<Named> names = {
        {QStringLiteral("../x.jpg"), false},
        {QStringLiteral("/x.jpg"), false},
        {QStringLiteral("\\x.jpg"), false},
        {QStringLiteral("a/../../x.jpg"), false},
        {QStringLiteral("a\\..\\..\\x.jpg"), false},
        {QStringLiteral("./../x.jpg"), false},
        {QStringLiteral("a/.."), false},
        {QStringLiteral("C:/x.jpg"), true},
        {QStringLiteral("C:x.jpg"), true},
        {QStringLiteral("C:..\\..\\x.jpg"), true},
        {QStringLiteral("a/b/../x.jpg"), true},
        {QStringLiteral("ctl\x01\x1f\x7f.jpg"), true},
        {QStringLiteral("tab\tand\nline\r.jpg"), true},
        {QStringLiteral("Takeout/Google Fotos/../../x.jpg"), true},
        {QStringLiteral("Takeout/Google Fotos/../Album/x.jpg"), true},
        {QStringLiteral("Takeout/Google Fotos/ .. /x.jpg"), true},
    };
    std::vector<Entry> entries;
    int expected = 0;
    for (std::size_t i = 0; i < names.size(); ++i) {
        // The width grows by one with each name, from 20 to 35, so all images differ and none can
        // arrive as a duplicate of another.
        const QByteArray jpeg =
            source_tree::makeImage(scratch(QStringLiteral("img/%1.jpg").arg(i)), 20 + int(i), 20,
                                   QStringLiteral("red"), QStringLiteral("blue"));
        entries.push_back({names[i].name, jpeg});
        // Of the sixteen names nine are taken, so expected ends at 9.
        expected += names[i].taken ? 1 : 0;
    }
    allow(entries);
    const QString path = src() + QStringLiteral("/nomes.zip");
    zip_builder::writeZip(path, entries);
    // The machine may have a file of this name already, so the state before the run is kept and
    // compared afterwards.
    const bool rootHadX = QFileInfo::exists(QStringLiteral("/x.jpg"));

    const RunOutcome r = run(path);
    expectSoundOutcome(r, 1);
    EXPECT_EQ(r.result, (backup::RunResult{1, expected, 0}));
    EXPECT_EQ(mediaCount(), expected);
    EXPECT_EQ(QFileInfo::exists(QStringLiteral("/x.jpg")), rootHadX);
    // This is where ../x.jpg would land if it were joined to the destination.
    EXPECT_FALSE(QFileInfo::exists(root_.file(QStringLiteral("x.jpg"))));
    EXPECT_FALSE(QFileInfo::exists(root_.file(QStringLiteral("Album"))));
    // Every file lies under one of the library's own folders.
    const QSet<QString> tops = {QStringLiteral("Google Fotos"), QStringLiteral("Outras Fotos-Vídeos"),
                                QStringLiteral("Duplicados"), QStringLiteral("Danificados")};
    // The first part of each relative path is the top folder, so a folder made from an entry name
    // directly in the destination fails here.
    for (const QString &rel : tree_snapshot::libraryMedia(dest()).keys()) {
        EXPECT_TRUE(tops.contains(rel.section(u'/', 0, 0))) << rel.toStdString();
    }
    const RunOutcome again = run(path);
    expectSoundOutcome(again, 1);
    EXPECT_EQ(again.result, (backup::RunResult{1, 0, 0}));
}

TEST_F(DamagedArchives, TwoEntriesOfOneNameGiveOneImport) {
    const std::vector<Entry> entries = {{QStringLiteral("same.mp4"), video(1)},
                                        {QStringLiteral("same.mp4"), video(2)},
                                        {QStringLiteral("other.mp4"), video(3)}};
    // Both contents under the shared name are allowed, so the checks do not fix which of the two
    // is kept.
    allow(entries);
    const QString path = src() + QStringLiteral("/dups.zip");
    zip_builder::writeZip(path, entries);
    const RunOutcome r = run(path);
    expectSoundOutcome(r, 1);
    // One source identifier for both: the second is a known source once the first is in.
    EXPECT_EQ(r.result, (backup::RunResult{1, 2, 0}));
    EXPECT_EQ(mediaCount(), 2);
    const RunOutcome again = run(path);
    expectSoundOutcome(again, 1);
    // The entry that was left out does not arrive in a later run either, since its identifier is
    // already recorded.
    EXPECT_EQ(again.result, (backup::RunResult{1, 0, 0}));
}

TEST_F(DamagedArchives, DeclaredSizeFarAboveTheRealOneIsReadSafely) {
    const std::vector<Entry> entries = {
        {QStringLiteral("stored.mp4"), video(1, 3000), false},
        {QStringLiteral("deflated.mp4"), video(2, 3000), true},
        {QStringLiteral("IMG_20200101_000000.jpg"), fixture("images/photo.jpg"), false},
        {QStringLiteral("intact.mp4"), video(3, 3000), true}};
    auto [zip, layout] = buildZip(entries);
    // The first three entries claim almost 4 GiB while the videos among them hold 3000 bytes, so
    // memory must not be set aside on the word of the header. The value stays below 0xFFFFFFFF,
    // which would mark a ZIP64 size.
    for (int i = 0; i < 3; ++i) {
        zip_builder::patchUncompressedSize(zip, layout.entries[std::size_t(i)], 0xFFFFFF00u);
    }
    const QString path = src() + QStringLiteral("/tamanho.zip");
    writeFile(path, zip);

    const RunOutcome r = run(path);
    expectSoundOutcome(r, 1);
    // The intact entry always arrives; the others only if they can be read whole.
    EXPECT_GE(r.result.arquivos_processados, 1);
    // Whatever became of the three entries with a false size, each file in the library must be
    // counted, and expectSoundOutcome has already checked that none is cut short or padded.
    EXPECT_EQ(r.result.arquivos_processados + r.result.danificados, mediaCount());
    // The count alone does not say which entry arrived, so the intact video is looked up by its
    // sum.
    EXPECT_TRUE(tree_snapshot::libraryMedia(dest()).values().contains(source_tree::sha1Hex(entries[3].data)));
}

}  // namespace
