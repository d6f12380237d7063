// The Run action, the worker thread, the crash records and the end of a run, driven
// through the real window on the offscreen platform.

#include <QCryptographicHash>
#include <QDate>
#include <QDirIterator>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QProcess>
#include <QProgressBar>
#include <QPushButton>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QSet>
#include <QSignalSpy>
#include <QTest>
#include <QThread>
#include <cstdio>
#include <memory>
#include <optional>
#include <stdexcept>

#include "backup_io.h"
#include "env_guard.h"
#include "host_process.h"
#include "log_capture.h"
#include "run_lock.h"
#include "test_support.h"
#include "tree_snapshot.h"
#include "ui.h"
#include "ui_actions_crash.h"
#include "ui_actions_run.h"
#include "window_test_support.h"

using namespace test_support;
using nlohmann::ordered_json;
using ui_actions::RunState;

namespace {

// A fragment without anchors: an empty line, a bar of 72 equals signs and a timestamp line. Tests
// join it to the rest of a record, and repeat it where one file holds two records. The timestamp
// is checked for its shape, not for being a plausible moment.
const QString RECORD_OPENING = QStringLiteral("\n={72}\n\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d\n");

// A text record's lines, whichever line end the host writes them with.
QString fileText(const QString &path) {
    QString text = QString::fromUtf8(readFile(path));
#ifdef _WIN32
    // Folding CR LF into LF lets the same patterns, written with "\n", serve on both platforms. A
    // test about the line end itself has to compare the bytes from readFile instead.
    text.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
#endif
    return text;
}

// Whole-text match, "." spanning line breaks.
bool matchesWhole(const QString &text, const QString &pattern) {
    // "\z" rather than "$", because "$" also matches before a final line break and would let a
    // record with one line break too many pass. The pattern is not grouped, so an alternation at
    // its top level would split the two anchors between its branches. Literal text such as a path
    // must be escaped by the caller.
    const QRegularExpression re(QStringLiteral("\\A") + pattern + QStringLiteral("\\z"),
                                QRegularExpression::DotMatchesEverythingOption);
    return re.match(text).hasMatch();
}

// Builds by hand the record that a worker would hand over at the end of a run. A key that is left
// out stays absent instead of becoming zero, which the end-of-run tests rely on to tell "no count"
// from "count of 0".
RunState stateOf(std::initializer_list<std::pair<const char *, QVariant>> entries) {
    RunState state;
    for (const auto &[key, value] : entries) {
        state.insert(QString::fromLatin1(key), value);
    }
    return state;
}

// A record without an event code gives an empty string instead of being skipped, so a stray record
// still shows up when the whole sequence is compared.
std::vector<std::string> codesOf(const std::vector<ordered_json> &records) {
    std::vector<std::string> codes;
    for (const auto &record : records) {
        codes.push_back(record.value("event_code", std::string()));
    }
    return codes;
}

// A window of its own for each test, the user's folders sandboxed, the working folder
// and the log folder inside the test's temporary folder, and every box recorded and
// closed.
class RunWindowTest : public ::testing::Test {
protected:
    // The folders are set up before the window is built. The log captures are members and so exist
    // by then, which is why UI_CREATE, logged while the window is made, is the first code that the
    // trv.ui capture holds.
    void SetUp() override {
        env.set("TRV_LOG_DIR", QFile::encodeName(tmp.file(QStringLiteral("logs"))));
        savedCwd = QDir::currentPath();
        QDir::setCurrent(tmp.path());
        window = std::make_unique<ui::TrevaloWindow>();
        window->show();
    }
    // The window goes first, while the captures and the box watcher still exist. The working
    // folder is put back before tmp is destroyed, as Windows refuses to delete a folder that is a
    // process's working folder.
    void TearDown() override {
        window.reset();
        QDir::setCurrent(savedCwd);
    }

    void putFields(const QString &origem, const QString &destino) {
        window->entry_origem->setText(origem);
        window->entry_destino->setText(destino);
    }

    // Sets by hand the look of a run in progress, so that _finalizar_backup can be called without
    // a worker. On an untouched window the checks in expectIdle would hold even if the end of the
    // run restored nothing.
    void enterBusyLook() {
        window->progress_bar->setVisible(true);
        window->status_label->setVisible(true);
        window->btn_executar->setEnabled(false);
        window->btn_executar->setText(QStringLiteral("Processando..."));
    }

    // isVisible() is also false for a child of a hidden window, so the two visibility checks mean
    // something only because SetUp shows the window.
    void expectIdle() {
        EXPECT_TRUE(window->btn_executar->isEnabled());
        EXPECT_FALSE(window->progress_bar->isVisible());
        EXPECT_FALSE(window->status_label->isVisible());
    }

    // Clicks Run and returns once the end of the run has been handled and its box
    // closed; the end signal's record is handed back.
    RunState runToTheEnd() {
        // Connected before the click, so that an end signal from a very short run is counted too.
        QSignalSpy finals(window.get(), &ui::TrevaloWindow::sinal_final);
        const qsizetype boxesBefore = boxes.boxes.size();
        window->btn_executar->click();
        // The signal alone is not enough: the box is shown and closed, and the button enabled
        // again, while the window handles it. Waiting for all three means the caller sees the
        // finished state. The wait keeps the event loop turning, without which signals queued from
        // the worker would not be delivered.
        EXPECT_TRUE(QTest::qWaitFor(
            [&] {
                return finals.count() >= 1 && boxes.boxes.size() > boxesBefore &&
                       window->btn_executar->isEnabled();
            },
            60000));
        QTest::qWait(50);  // a second end signal would arrive here
        EXPECT_EQ(finals.count(), 1);
        // After a timeout there may be no signal to read; an empty state then makes the caller's
        // expectations fail instead of indexing an empty list.
        return finals.isEmpty() ? RunState() : finals.first().first().value<RunState>();
    }

    // Declared first because a QApplication must exist before a widget is made. Members are
    // destroyed in reverse order, so the environment guard goes before the temporary folder that
    // its variable pointed into.
    QApplication &app = testApplication();
    TempDir tmp;
    EnvGuard env;
    QString savedCwd;
    LogCapture appLog{QStringLiteral("Trevalo")};
    LogCapture uiLog{QStringLiteral("trv.ui")};
    MessageBoxWatcher boxes;
    std::unique_ptr<ui::TrevaloWindow> window;
};

// ---- Run start ------------------------------------------------------------------

TEST_F(RunWindowTest, BlankFieldsAreRefusedWithoutTouchingTheWindow) {
    const QString newDest = tmp.file(QStringLiteral("never-made"));
    // Both fields blank, then the destination alone, then the source alone.
    const struct {
        QString origem;
        QString destino;
    } cases[] = {
        {QStringLiteral("   "), QStringLiteral(" \t ")},
        {QStringLiteral(" /somewhere "), QStringLiteral("\t")},
        {QStringLiteral("\u3000"), newDest},  // ideographic space counts as white space
    };
    const QString runText = window->btn_executar->text();
    for (const auto &c : cases) {
        SCOPED_TRACE(c.origem.toStdString() + " | " + c.destino.toStdString());
        boxes.boxes.clear();
        putFields(c.origem, c.destino);
        window->btn_executar->click();
        ASSERT_EQ(boxes.boxes.size(), 1);
        EXPECT_EQ(boxes.boxes[0].icon, QMessageBox::Warning);
        EXPECT_EQ(boxes.boxes[0].title, QStringLiteral("Atenção"));
        EXPECT_EQ(boxes.boxes[0].text, QStringLiteral("Selecione origem e destino."));
        EXPECT_EQ(boxes.boxes[0].parent, window.get());
        expectIdle();
        EXPECT_EQ(window->btn_executar->text(), runText);
        // The field keeps exactly what was typed, while the log gets the trimmed value: "
        // /somewhere " stays in the field and is logged below as "/somewhere".
        EXPECT_EQ(window->entry_origem->text(), c.origem);
    }
    // The third case had a usable destination and a blank source, so its absence shows that the
    // blank check comes before the folder is created.
    EXPECT_FALSE(QFileInfo::exists(newDest));

    const auto preflights = uiLog.withCode("BACKUP/PREFLIGHT");
    // A refused click still leaves a preflight record, hence three for three cases. The capture
    // gathers over the whole loop, and index 0 and 1 are the first two cases in order.
    ASSERT_EQ(preflights.size(), 3u);
    EXPECT_EQ(keysOf(preflights[0]["extra"]),
              (std::vector<std::string>{"run_id", "cwd", "ui_actions_file", "origem", "destino",
                                        "backup_module_ok"}));
    EXPECT_EQ(preflights[0]["extra"]["origem"], "");
    EXPECT_EQ(preflights[1]["extra"]["origem"], "/somewhere");
    EXPECT_EQ(preflights[0]["extra"]["backup_module_ok"], true);
    // Looked up on the other logger: the preflight goes to "trv.ui", the records of the started
    // run to "Trevalo".
    EXPECT_TRUE(appLog.withCode("BACKUP/THREAD_START").empty());
}

TEST_F(RunWindowTest, DestinationThatCannotBeCreatedIsRefused) {
    const QString file = tmp.file(QStringLiteral("a-file"));
    writeFile(file, "not a folder");
    // The destination is first the file itself, then a folder that would have to lie below a file.
    // The source is an existing folder, so the destination is the one thing left to refuse.
    for (const QString &dest : {file, file + QStringLiteral("/below")}) {
        SCOPED_TRACE(dest.toStdString());
        boxes.boxes.clear();
        putFields(tmp.path(), dest);
        window->btn_executar->click();
        ASSERT_EQ(boxes.boxes.size(), 1);
        EXPECT_EQ(boxes.boxes[0].icon, QMessageBox::Critical);
        EXPECT_EQ(boxes.boxes[0].title, QStringLiteral("Erro"));
        EXPECT_TRUE(boxes.boxes[0].text.startsWith(QStringLiteral("Não foi possível criar o destino: ")));
        // startsWith alone would accept the bare prefix; a reason has to follow it.
        EXPECT_GT(boxes.boxes[0].text.size(), QStringLiteral("Não foi possível criar o destino: ").size());
        expectIdle();
    }
    EXPECT_TRUE(appLog.withCode("BACKUP/THREAD_START").empty());
}

TEST_F(RunWindowTest, ContextWithoutWindowTakesTheFatalPath) {
    // A copy, so clearing root here leaves the window's own context as it was.
    ui_actions::UIContext ctx = window->ctx;
    ctx.root = nullptr;
    putFields(tmp.path(), tmp.file(QStringLiteral("dest")));
    ui_actions::executar_backup(ctx);
    // Gives the event loop a moment, so that a box or a signal posted by the call would have
    // arrived before its absence is checked.
    QTest::qWait(30);

    // Without a root no box is shown, and the crash record and the log carry the failure alone.
    // The next test keeps the root and does get a box.
    EXPECT_TRUE(boxes.boxes.isEmpty());
    expectIdle();
    const QString record = fileText(tmp.file(QStringLiteral("logs/backup_fatal.log")));
    // Escaped because a path holds characters with a meaning in a pattern, such as dots and, on
    // Windows, backslashes.
    const QString cwd = QRegularExpression::escape(QDir::toNativeSeparators(QDir::currentPath()));
    EXPECT_TRUE(
        matchesWhole(record, RECORD_OPENING + QStringLiteral("CWD=") + cwd +
                                 QStringLiteral("\nui_actions_file=[^\n]*ui_actions_run\\.cpp\n"
                                                "[^\n]*root[^\n]*\n.*KeyError: [^\n]*root[^\n]*\n\n")))
        << record.toStdString();

    const auto fatals = uiLog.withCode("BACKUP/FATAL");
    ASSERT_EQ(fatals.size(), 1u);
    EXPECT_EQ(fatals[0]["level"], "error");
    EXPECT_EQ(fatals[0]["message"], "Backup fatal error");
    EXPECT_EQ(keysOf(fatals[0]["extra"]),
              (std::vector<std::string>{"err", "traceback", "cwd", "ui_actions_file"}));
    EXPECT_NE(fatals[0]["extra"]["err"].get<std::string>().find("root"), std::string::npos);
}

// The missing entries make the call fail; the missing logger decides where the failure is logged.
// The root is kept, so this time the user gets a box as well.
TEST_F(RunWindowTest, FatalPathWithoutLogFolderOrLoggerWritesUnderTheWorkingFolder) {
    env.set("TRV_LOG_DIR", "");
    ui_actions::UIContext ctx = window->ctx;
    ctx.entries.reset();
    ctx.logger = nullptr;
    ui_actions::executar_backup(ctx);

    ASSERT_EQ(boxes.boxes.size(), 1);
    EXPECT_EQ(boxes.boxes[0].icon, QMessageBox::Critical);
    EXPECT_EQ(boxes.boxes[0].title, QStringLiteral("Erro"));
    EXPECT_EQ(boxes.boxes[0].text, QStringLiteral("Falha fatal no backup. Veja logs\\backup_fatal.log"));
    EXPECT_TRUE(
        fileText(tmp.file(QStringLiteral("logs/backup_fatal.log"))).contains(QStringLiteral("entries")));
    // With no logger in the context the record arrives on "Trevalo" instead of "trv.ui", where the
    // test above found it.
    EXPECT_EQ(appLog.withCode("BACKUP/FATAL").size(), 1u);
    EXPECT_TRUE(uiLog.withCode("BACKUP/FATAL").empty());
}

// ---- A run through the worker ---------------------------------------------------

TEST_F(RunWindowTest, WorkerReportsAFailedRunWithCrashRecordsAndKeepsTheFields) {
    const QString source = tmp.file(QStringLiteral("fonte"));
    QDir().mkpath(source);
    const QString dest = tmp.file(QStringLiteral("novo/destino"));
    // 4096 bytes that are no SQLite file, put where the library's index belongs. The run gets past
    // the checks made on the click and fails in the worker, with the "not a database" text
    // expected below.
    writeFile(dest + QStringLiteral("/.trv-index/index.sqlite3"), QByteArray(4096, 'x'));
    // The blanks around the source are deliberate input: the log and crash records must hold the
    // trimmed path, and the field must still hold the blanks after the failure.
    putFields(QStringLiteral("  ") + source + QStringLiteral(" "), dest);

    QSignalSpy finals(window.get(), &ui::TrevaloWindow::sinal_final);
    window->btn_executar->click();
    // The busy look is complete before any signal of the worker can be handled.
    EXPECT_FALSE(window->btn_executar->isEnabled());
    EXPECT_EQ(window->btn_executar->text(), QStringLiteral("Processando..."));
    EXPECT_TRUE(window->progress_bar->isVisible());
    EXPECT_EQ(window->progress_bar->value(), 0);
    EXPECT_TRUE(window->status_label->isVisible());
    EXPECT_EQ(window->status_label->text(), QStringLiteral("Iniciando..."));

    ASSERT_TRUE(
        QTest::qWaitFor([&] { return !boxes.boxes.isEmpty() && window->btn_executar->isEnabled(); }, 60000));
    // Leaves time for a second end signal before exactly one is required.
    QTest::qWait(50);
    ASSERT_EQ(finals.count(), 1);
    const RunState state = finals.first().first().value<RunState>();
    const QString err = state.value(QStringLiteral("err")).toString();
    EXPECT_FALSE(state.value(QStringLiteral("ok")).toBool());
    EXPECT_TRUE(err.contains(QStringLiteral("not a database"))) << err.toStdString();
    EXPECT_EQ(state.value(QStringLiteral("zips")).toLongLong(), 0);
    const QString runId = state.value(QStringLiteral("run_id")).toString();
    EXPECT_TRUE(matchesWhole(runId, QStringLiteral("[0-9a-f]{12}")));

    ASSERT_EQ(boxes.boxes.size(), 1);
    EXPECT_EQ(boxes.boxes[0].icon, QMessageBox::Critical);
    EXPECT_EQ(boxes.boxes[0].title, QStringLiteral("Erro"));
    // The box shows the trimmed text, while the crash records, the log message and the summary are
    // compared with err as it came.
    EXPECT_EQ(boxes.boxes[0].text, err.trimmed());
    expectIdle();
    EXPECT_EQ(window->btn_executar->text(), QStringLiteral("Executar"));
    EXPECT_EQ(window->entry_origem->text(), QStringLiteral("  ") + source + QStringLiteral(" "));
    EXPECT_EQ(window->entry_destino->text(), dest);

    const QString fatal = fileText(tmp.file(QStringLiteral("logs/backup_fatal.log")));
    // The failure text and both paths are escaped, since they are literal text inside a pattern.
    // ".*" spans the trace, whose length varies, but its last line must have the form "Type:
    // message" and be followed by an empty line.
    EXPECT_TRUE(matchesWhole(fatal, RECORD_OPENING + QStringLiteral("TIPO: \\w+\nMENSAGEM: ") +
                                        QRegularExpression::escape(err) + QStringLiteral("\nORIGEM: ") +
                                        QRegularExpression::escape(source) + QStringLiteral("\nDESTINO: ") +
                                        QRegularExpression::escape(dest) +
                                        QStringLiteral("\nTRACEBACK:\n.*\\w+: [^\n]*\n\n")))
        << fatal.toStdString();
    // The record in the destination has another layout: "Type: message" directly after the
    // opening, then the trace, without the TIPO, ORIGEM and DESTINO lines.
    const QString uiError = fileText(dest + QStringLiteral("/backup_ui_error.log"));
    EXPECT_TRUE(matchesWhole(uiError, RECORD_OPENING + QStringLiteral("\\w+: ") +
                                          QRegularExpression::escape(err) + QStringLiteral("\n.*\n\n")))
        << uiError.toStdString();

    const auto records = appLog.records();
    // Comparing the complete list pins the order and also catches an additional or repeated
    // record, which a search for single codes would miss.
    EXPECT_EQ(codesOf(records),
              (std::vector<std::string>{"BACKUP/THREAD_START", "BACKUP/WORKER_ENTER", "BACKUP/WORKER_START",
                                        "BACKUP/FAILED", "BACKUP/SUMMARY"}));
    ASSERT_EQ(records.size(), 5u);
    // Row i belongs to record i of the sequence above, so a new record needs a row at the same
    // position. The order of keys within a row counts as well, because the records are
    // ordered_json.
    const std::vector<std::vector<std::string>> extraKeys = {
        {"run_id", "origem", "destino", "cwd", "ui_actions_file", "backup_module_ok"},
        {"run_id", "origem", "destino", "cwd", "thread_id"},
        {"run_id", "cwd", "origem", "destino", "ui_actions_file", "thread_id"},
        {"run_id", "origem", "destino", "thread_id", "exc_type", "traceback"},
        {"run_id", "ok", "err", "origem", "destino", "thread_id", "zips", "arquivos", "danificados",
         "duration_ms"},
    };
    for (std::size_t i = 0; i < records.size(); ++i) {
        EXPECT_EQ(keysOf(records[i]["extra"]), extraKeys[i]) << records[i].dump();
        EXPECT_EQ(records[i]["extra"]["run_id"], runId.toStdString());
        EXPECT_EQ(records[i]["extra"]["origem"], source.toStdString());
    }
    // Taken from index 1, because BACKUP/THREAD_START at index 0 carries no thread_id. The other
    // records must repeat the same id, which ties them to one thread.
    const auto threadId = records[1]["extra"]["thread_id"];
    EXPECT_TRUE(threadId.is_number_integer());
    for (std::size_t i = 2; i < records.size(); ++i) {
        EXPECT_EQ(records[i]["extra"]["thread_id"], threadId);
    }
    EXPECT_EQ(records[3]["level"], "error");
    EXPECT_EQ(records[3]["message"], err.toStdString());
    const auto &summary = records[4];
    EXPECT_EQ(summary["level"], "error");
    EXPECT_EQ(summary["message"], "Backup summary");
    EXPECT_EQ(summary["extra"]["ok"], false);
    EXPECT_EQ(summary["extra"]["err"], err.toStdString());
    EXPECT_EQ(summary["extra"]["zips"], 0);
    EXPECT_TRUE(summary["extra"]["duration_ms"].is_number_integer());
    EXPECT_GE(summary["extra"]["duration_ms"].get<qint64>(), 0);

    // UI_CREATE comes from the window built in SetUp, the other two from the click.
    EXPECT_EQ(codesOf(uiLog.records()),
              (std::vector<std::string>{"UI_CREATE", "BACKUP/PREFLIGHT", "UI/IMPORT_START"}));
}

TEST_F(RunWindowTest, WorkerCrashRecordWithoutItsLogFolderStillWritesTheDestinationRecord) {
    // A plain file stands where a parent of the log folder would have to be, so that folder cannot
    // be made. The record in the destination must be written regardless.
    const QString blocker = tmp.file(QStringLiteral("blocker"));
    writeFile(blocker, "a file where the log folder would go");
    env.set("TRV_LOG_DIR", QFile::encodeName(blocker + QStringLiteral("/logs")));
    const QString dest = tmp.file(QStringLiteral("destino"));
    writeFile(dest + QStringLiteral("/.trv-index/index.sqlite3"), QByteArray(4096, 'x'));
    // Both the missing source and the unreadable index can make this run fail. The test does not
    // depend on which comes first: it asks for some failure text and for that same text in the
    // destination's record.
    putFields(tmp.file(QStringLiteral("fonte-inexistente")), dest);

    const RunState state = runToTheEnd();
    EXPECT_FALSE(state.value(QStringLiteral("err")).toString().isEmpty());
    EXPECT_TRUE(QFileInfo(blocker).isFile());
    EXPECT_TRUE(fileText(dest + QStringLiteral("/backup_ui_error.log"))
                    .contains(state.value(QStringLiteral("err")).toString()));
}

TEST_F(RunWindowTest, WorkerImportsOnItsOwnThreadAndTheFieldsAreCleared) {
    const QString source = tmp.file(QStringLiteral("fonte"));
    QDir().mkpath(source);
    QImage picture(64, 48, QImage::Format_RGB32);
    picture.fill(QColor(200, 120, 40));
    ASSERT_TRUE(picture.save(source + QStringLiteral("/praia.jpg"), "JPEG"));
    picture.fill(QColor(20, 120, 240));
    ASSERT_TRUE(picture.save(source + QStringLiteral("/mar.png"), "PNG"));
    // Counts as damaged without failing the run: ok stays true, with arquivos 2 and danificados 1.
    writeFile(source + QStringLiteral("/quebrada.jpg"), "this was never a JPEG");
    const QString dest = tmp.file(QStringLiteral("biblioteca"));
    putFields(source, dest);

    QList<QThread *> emitters;
    // Qt::DirectConnection runs the lambda in the thread that emits, so currentThread() names the
    // emitter. A queued connection would run it in the window's thread and hide where the report
    // came from. The list is filled from the worker and read here after the run has ended.
    QObject::connect(
        window.get(), &ui::TrevaloWindow::sinal_progresso, window.get(),
        [&](int, const QString &) { emitters.append(QThread::currentThread()); }, Qt::DirectConnection);
    const RunState state = runToTheEnd();

    EXPECT_TRUE(state.value(QStringLiteral("ok")).toBool());
    EXPECT_EQ(state.value(QStringLiteral("arquivos")).toLongLong(), 2);
    EXPECT_EQ(state.value(QStringLiteral("danificados")).toLongLong(), 1);
    ASSERT_EQ(boxes.boxes.size(), 1);
    EXPECT_EQ(boxes.boxes[0].icon, QMessageBox::Information);
    EXPECT_EQ(boxes.boxes[0].title, QStringLiteral("Sucesso"));
    EXPECT_EQ(boxes.boxes[0].text,
              QStringLiteral("Importação concluída!\n2 arquivo(s).\n0 ZIP(s).\nDanificados: 1."));
    // A successful run empties both fields, whereas a failed one leaves them as typed.
    EXPECT_TRUE(window->entry_origem->text().isEmpty());
    EXPECT_TRUE(window->entry_destino->text().isEmpty());
    expectIdle();

    // Every report came from one thread that is not the window's.
    ASSERT_FALSE(emitters.isEmpty());
    EXPECT_NE(emitters.first(), app.thread());
    // The first emitter's count equals the size of the list exactly when no other thread appears
    // in it.
    EXPECT_EQ(emitters.count(emitters.first()), emitters.size());

    const auto summaries = appLog.withCode("BACKUP/SUMMARY");
    ASSERT_EQ(summaries.size(), 1u);
    EXPECT_EQ(summaries[0]["level"], "info");
    EXPECT_EQ(summaries[0]["extra"]["ok"], true);
    EXPECT_EQ(summaries[0]["extra"]["err"], "");
    EXPECT_EQ(summaries[0]["extra"]["arquivos"], 2);
    EXPECT_EQ(summaries[0]["extra"]["danificados"], 1);
    EXPECT_TRUE(appLog.withCode("BACKUP/FAILED").empty());
    EXPECT_FALSE(QFileInfo::exists(dest + QStringLiteral("/backup_ui_error.log")));
}

TEST_F(RunWindowTest, WorkerRunThatFindsNothingStillSucceeds) {
    const QString source = tmp.file(QStringLiteral("vazia"));
    QDir().mkpath(source);
    putFields(source, QStringLiteral("relativo/destino"));  // counts from the working folder
    const RunState state = runToTheEnd();
    EXPECT_TRUE(state.value(QStringLiteral("ok")).toBool());
    EXPECT_TRUE(QFileInfo(tmp.file(QStringLiteral("relativo/destino"))).isDir());
    ASSERT_EQ(boxes.boxes.size(), 1);
    // With no damaged files the box has no "Danificados" line at all, rather than one saying 0.
    EXPECT_EQ(boxes.boxes[0].text, QStringLiteral("Importação concluída!\n0 arquivo(s).\n0 ZIP(s)."));
    const auto summaries = appLog.withCode("BACKUP/SUMMARY");
    ASSERT_EQ(summaries.size(), 1u);
    EXPECT_EQ(summaries[0]["level"], "info");
    // The log keeps the path as typed, although the folder itself was made below the working
    // folder.
    EXPECT_EQ(summaries[0]["extra"]["destino"], "relativo/destino");
}

TEST_F(RunWindowTest, WorkerTellsWhatWasNotCopiedInTheBoxAndOneLogRecordEach) {
    // Two stored entries whose bytes no longer match their CRC-32 cannot be read.
    const QString stage = tmp.file(QStringLiteral("stage"));
    writeFile(stage + QStringLiteral("/VID_20200101_000001.mp4"), QByteArray(4096, 'a'));
    writeFile(stage + QStringLiteral("/VID_20200101_000002.mp4"), QByteArray(4096, 'b'));
    writeFile(stage + QStringLiteral("/VID_20200101_000003.mp4"), QByteArray(4096, 'c'));
    const QString archive = tmp.file(QStringLiteral("videos.zip"));
    // "-0" stores the entries without compression, so the fill bytes stand in the archive as they
    // are and can be found and altered below.
    test_support::HostProcess zip(QStringLiteral("zip"),
                                  {QStringLiteral("-q"), QStringLiteral("-0"), archive, QStringLiteral("."),
                                   QStringLiteral("-r")},
                                  {stage, {}, {}});
    ASSERT_TRUE(zip.waitForFinished(60000));
    ASSERT_EQ(zip.exitCode(), 0) << zip.output().toStdString();
    QByteArray bytes = readFile(archive);
    for (const char fill : {'a', 'b'}) {
        // A run of 64 equal letters is found in the stored content, and 100 bytes further on is
        // still inside the 4096 bytes of that entry. One changed byte breaks the checksum but
        // leaves the archive's structure readable. The entry of 'c' bytes is untouched, hence 1
        // file copied and 2 not copied.
        bytes[bytes.indexOf(QByteArray(64, fill)) + 100] = 'X';
    }
    writeFile(archive, bytes);
    putFields(archive, tmp.file(QStringLiteral("biblioteca")));

    const RunState state = runToTheEnd();
    EXPECT_TRUE(state.value(QStringLiteral("ok")).toBool());
    ASSERT_EQ(boxes.boxes.size(), 1);
    EXPECT_EQ(boxes.boxes[0].text, QStringLiteral("Importação concluída!\n1 arquivo(s).\n1 ZIP(s).\n"
                                                  "2 arquivo(s) não copiado(s). Veja o log."));
    const auto records = appLog.withCode("BACKUP/ITEM_NOT_COPIED");
    ASSERT_EQ(records.size(), 2u);
    // A source_id is the canonical path of the archive, "::" and the entry's name.
    const std::string prefix = backup_io::_canon_path(archive).toStdString() + "::";
    // Pairing by index also pins the order: the records must come in the order of the entry names.
    for (const auto &[record, name] : {std::pair{records[0], "VID_20200101_000001.mp4"},
                                       std::pair{records[1], "VID_20200101_000002.mp4"}}) {
        EXPECT_EQ(record["level"], "warning");
        EXPECT_EQ(record["extra"]["run_id"], state.value(QStringLiteral("run_id")).toString().toStdString());
        EXPECT_EQ(record["extra"]["source_id"], prefix + name);
        EXPECT_FALSE(record["extra"]["reason"].get<std::string>().empty());
    }
}

// A run the engine refuses before it starts: a source at which nothing exists, or a
// library that another run holds.
TEST_F(RunWindowTest, RefusedRunShowsItsReasonInTheFailureBox) {
    const QString source = tmp.file(QStringLiteral("fonte"));
    QDir().mkpath(source);
    const QString missing = tmp.file(QStringLiteral("fontee"));
    const QString dest = tmp.file(QStringLiteral("biblioteca"));
    // Optional, so that the lock is held for the second case and not for the first.
    std::optional<run_lock::RunLock> otherRun;
    const struct {
        const char *name;
        QString origem;
        bool libraryInUse;
        QString text;
    } cases[] = {
        {"missing source", missing, false,
         QStringLiteral("Origem não encontrada: '") + missing + QStringLiteral("'")},
        {"library in use", source, true, QStringLiteral("Outro backup já está em andamento neste destino.")},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        boxes.boxes.clear();
        // The capture gathers over both cases, so the count before the run is needed to show that
        // this run added exactly one record.
        const std::size_t failedBefore = appLog.withCode("BACKUP/FAILED").size();
        // The first case leaves this record behind. Without the removal the second case, which
        // must not write one, would find the old file and fail.
        QFile::remove(dest + QStringLiteral("/backup_ui_error.log"));
        if (c.libraryInUse) {
            // Taken before the click and released once runToTheEnd has returned, so the library is
            // in use for the whole of the refused run.
            otherRun.emplace(dest + QStringLiteral("/.trv-index"));
        }
        putFields(c.origem, dest);
        const RunState state = runToTheEnd();
        otherRun.reset();
        EXPECT_FALSE(state.value(QStringLiteral("ok")).toBool());
        ASSERT_EQ(boxes.boxes.size(), 1);
        EXPECT_EQ(boxes.boxes[0].icon, QMessageBox::Critical);
        EXPECT_EQ(boxes.boxes[0].title, QStringLiteral("Erro"));
        EXPECT_EQ(boxes.boxes[0].text, c.text);
        EXPECT_EQ(window->entry_origem->text(), c.origem);
        const auto failed = appLog.withCode("BACKUP/FAILED");
        ASSERT_EQ(failed.size(), failedBefore + 1);
        EXPECT_EQ(failed.back()["level"], "error");
        EXPECT_EQ(failed.back()["message"], c.text.toStdString());
        // No library was started in the destination.
        EXPECT_FALSE(QFileInfo::exists(dest + QStringLiteral("/Google Fotos")));
        // The library in use is left to its run, without a record of ours in it.
        EXPECT_EQ(QFileInfo::exists(dest + QStringLiteral("/backup_ui_error.log")), !c.libraryInUse);
    }
}

// ---- End of run -----------------------------------------------------------------

TEST_F(RunWindowTest, EndOfRunShowsTheResultAndRestoresTheWindow) {
    const QString success = QStringLiteral("Sucesso");
    // The rows pin how counts are read: fractions are cut off, not rounded (1.9 gives 1, 2.7 gives
    // 2), and the text "7" counts as 7. The lines for damaged and not copied files appear for
    // counts above zero, so an absent, zero or negative danificados leaves its line out.
    const struct {
        const char *name;
        RunState state;
        QMessageBox::Icon icon;
        QString title;
        QString text;
        bool fieldsCleared;
    } cases[] = {
        {"nothing found",
         stateOf({{"ok", true}, {"err", QString()}, {"zips", 0}, {"arquivos", 0}, {"danificados", 0}}),
         QMessageBox::Information, success, QStringLiteral("Importação concluída!\n0 arquivo(s).\n0 ZIP(s)."),
         true},
        {"damaged files", stateOf({{"ok", true}, {"zips", 2}, {"arquivos", 5}, {"danificados", 3}}),
         QMessageBox::Information, success,
         QStringLiteral("Importação concluída!\n5 arquivo(s).\n2 ZIP(s).\nDanificados: 3."), true},
        {"not copied",
         stateOf({{"ok", true}, {"zips", 1}, {"arquivos", 4}, {"danificados", 1}, {"nao_copiados", 2}}),
         QMessageBox::Information, success,
         QStringLiteral("Importação concluída!\n4 arquivo(s).\n1 ZIP(s).\nDanificados: 1.\n"
                        "2 arquivo(s) não copiado(s). Veja o log."),
         true},
        {"damaged absent", stateOf({{"ok", true}, {"zips", 1}, {"arquivos", 7}}), QMessageBox::Information,
         success, QStringLiteral("Importação concluída!\n7 arquivo(s).\n1 ZIP(s)."), true},
        {"damaged negative", stateOf({{"ok", true}, {"zips", 1}, {"arquivos", 7}, {"danificados", -2}}),
         QMessageBox::Information, success, QStringLiteral("Importação concluída!\n7 arquivo(s).\n1 ZIP(s)."),
         true},
        {"fractional and textual counts",
         stateOf({{"ok", true}, {"zips", 1.9}, {"arquivos", QStringLiteral("7")}, {"danificados", 2.7}}),
         QMessageBox::Information, success,
         QStringLiteral("Importação concluída!\n7 arquivo(s).\n1 ZIP(s).\nDanificados: 2."), true},
        {"blank error", stateOf({{"ok", false}, {"err", QStringLiteral("  \n ")}}), QMessageBox::Critical,
         QStringLiteral("Erro"), ui_actions::_unknown_error_text(), false},
        {"error with blanks", stateOf({{"ok", false}, {"err", QStringLiteral(" \n disco cheio \t\n")}}),
         QMessageBox::Critical, QStringLiteral("Erro"), QStringLiteral("disco cheio"), false},
        {"ok absent", stateOf({{"err", QStringLiteral("falhou")}}), QMessageBox::Critical,
         QStringLiteral("Erro"), QStringLiteral("falhou"), false},
    };
    // On the failure side, err is trimmed for the box (" \n disco cheio \t\n" becomes "disco
    // cheio"), a blank err is replaced by the unknown-error text, and a state without ok is
    // treated as a failure. A failure keeps the fields; a success empties them.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        boxes.boxes.clear();
        // Filled again for each row, because a successful row before it has emptied them.
        putFields(QStringLiteral("/origem"), QStringLiteral("/destino"));
        enterBusyLook();
        ui_actions::_finalizar_backup(window->ctx, c.state);
        ASSERT_EQ(boxes.boxes.size(), 1);
        EXPECT_EQ(boxes.boxes[0].icon, c.icon);
        EXPECT_EQ(boxes.boxes[0].title, c.title);
        EXPECT_EQ(boxes.boxes[0].text, c.text);
        EXPECT_EQ(boxes.boxes[0].buttons, QList<QMessageBox::StandardButton>{QMessageBox::Ok});
        EXPECT_EQ(boxes.boxes[0].parent, window.get());
        expectIdle();
        EXPECT_EQ(window->btn_executar->text(), QStringLiteral("Executar"));
        EXPECT_EQ(window->entry_origem->text().isEmpty(), c.fieldsCleared);
        EXPECT_EQ(window->entry_destino->text().isEmpty(), c.fieldsCleared);
    }
}

// After the switch the failure title follows the language ("Error"), while the success title and
// the button text stay Portuguese. Both outcomes are run in turn, so box 0 is the failure and box
// 1 the success.
TEST_F(RunWindowTest, EndOfRunInEnglishTranslatesOnlyTheFailureTitle) {
    window->_trocar_idioma(QStringLiteral("arq2.txt"));
    enterBusyLook();
    ui_actions::_finalizar_backup(window->ctx, stateOf({{"ok", false}, {"err", QStringLiteral("x")}}));
    enterBusyLook();
    ui_actions::_finalizar_backup(window->ctx, stateOf({{"ok", true}, {"zips", 0}, {"arquivos", 1}}));
    ASSERT_EQ(boxes.boxes.size(), 2);
    EXPECT_EQ(boxes.boxes[0].title, QStringLiteral("Error"));
    EXPECT_EQ(boxes.boxes[1].title, QStringLiteral("Sucesso"));
    EXPECT_EQ(window->btn_executar->text(), QStringLiteral("Executar"));
    window->_trocar_idioma(QStringLiteral("arq1.txt"));
}

// Unlike danificados, arquivos is required: leaving it out throws, and so does text that is no
// number ("muitos"). The window must be restored before the counts are read, or the exception
// would leave it looking busy; no box is shown.
TEST_F(RunWindowTest, EndOfRunWithUnreadableCountsFailsAfterRestoringTheWindow) {
    enterBusyLook();
    EXPECT_THROW(ui_actions::_finalizar_backup(window->ctx, stateOf({{"ok", true}, {"zips", 1}})),
                 trv::Error);
    enterBusyLook();
    EXPECT_THROW(
        ui_actions::_finalizar_backup(
            window->ctx, stateOf({{"ok", true}, {"zips", 1}, {"arquivos", QStringLiteral("muitos")}})),
        trv::Error);
    EXPECT_TRUE(boxes.boxes.isEmpty());
    expectIdle();
}

// The last log's name holds the current day, so the expected text is put together when the test
// runs.
TEST(EndOfRunText, UnknownErrorNamesTheLogsOfToday) {
    EXPECT_EQ(
        ui_actions::_unknown_error_text(),
        QStringLiteral("Erro desconhecido (sem detalhes).\n\nVerifique os logs:\n• logs\\backup_fatal.log\n"
                       "• logs\\backup_worker_enter.txt\n• logs\\trevalo-") +
            QDate::currentDate().toString(QStringLiteral("yyyyMMdd")) + QStringLiteral(".log"));
}

// ---- Run id, failure texts, crash records ------------------------------------------

TEST(RunId, TwelveLowerCaseHexDigitsNewEachTime) {
    QSet<QString> seen;
    for (int i = 0; i < 200; ++i) {
        const QString id = ui_actions::_new_run_id();
        EXPECT_TRUE(matchesWhole(id, QStringLiteral("[0-9a-f]{12}"))) << id.toStdString();
        // A repeated id would not enlarge the set, so 200 entries after 200 rounds means that they
        // all differ.
        seen.insert(id);
    }
    EXPECT_EQ(seen.size(), 200);
}

TEST(FailureTexts, TypeMessageAndTraceOfEachKindOfFailure) {
    // Throws inside a try block, because std::current_exception() refers to an exception only
    // while it is being handled. If the thrower returned normally, the empty texts at the end
    // would make the comparisons fail.
    const auto textsOf = [](auto thrower) {
        try {
            thrower();
        } catch (...) {
            return ui_actions::_failure_texts(std::current_exception());
        }
        return ui_actions::FailureTexts{};
    };
    const auto disk = textsOf([] { throw trv::OSError(QStringLiteral("disco cheio")); });
    EXPECT_EQ(disk.exc_type, QStringLiteral("OSError"));
    EXPECT_EQ(disk.exc_msg, QStringLiteral("disco cheio"));
    // The leading line break demands trace lines before the final "OSError: ..." line. The
    // standard exception further down has no trace, so its text is that one line alone.
    EXPECT_TRUE(disk.exc_tb.endsWith(QStringLiteral("\nOSError: disco cheio\n")))
        << disk.exc_tb.toStdString();

    // An empty message is replaced by the type's name with brackets, so the text is not blank:
    // ValueError('') here, runtime_error() for a standard exception, and UnknownError() for a
    // thrown int, which has no message to read.
    EXPECT_EQ(textsOf([] { throw trv::ValueError(QString()); }).exc_msg, QStringLiteral("ValueError('')"));

    // The variable hides the namespace's name, yet "std::" still works here and below, since the
    // lookup of a name before "::" ignores variables.
    const auto std = textsOf([] { throw std::runtime_error("boom"); });
    EXPECT_EQ(std.exc_type, QStringLiteral("runtime_error"));
    EXPECT_EQ(std.exc_msg, QStringLiteral("boom"));
    EXPECT_EQ(std.exc_tb, QStringLiteral("runtime_error: boom\n"));
    EXPECT_EQ(textsOf([] { throw std::runtime_error(""); }).exc_msg, QStringLiteral("runtime_error()"));
    EXPECT_EQ(textsOf([] { throw 42; }).exc_msg, QStringLiteral("UnknownError()"));
}

// Calls the record writers directly, without a window or a worker. The shared trace ends with its
// own line break, which matters for the layouts compared below.
class CrashRecordTest : public ::testing::Test {
protected:
    TempDir tmp;
    EnvGuard env;
    const ui_actions::FailureTexts failure{QStringLiteral("OSError"), QStringLiteral("disco cheio"),
                                           QStringLiteral("  em copiar\nOSError: disco cheio\n")};
};

TEST_F(CrashRecordTest, WorkerRecordsAreAppendedInTheirLayout) {
    // None of these folders exists yet, so the writer has to create the whole chain.
    env.set("TRV_LOG_DIR", QFile::encodeName(tmp.file(QStringLiteral("a/b/logs"))));
    ASSERT_TRUE(ui_actions::_write_worker_fatal_record(failure, QStringLiteral("C:\\fotos"),
                                                       QStringLiteral("D:\\biblioteca")));
    ui_actions::FailureTexts bare = failure;
    bare.exc_tb.clear();
    ASSERT_TRUE(ui_actions::_write_worker_fatal_record(bare, QStringLiteral("o"), QStringLiteral("d")));
    // Four backslashes in the source are two in the pattern and match one in the file. The trace's
    // own line break plus the one that closes the record leave an empty line at the end; the
    // placeholder in the next record has no line break of its own, so that record ends without
    // one.
    const QString one = QStringLiteral(
        "TIPO: OSError\nMENSAGEM: disco cheio\nORIGEM: C:\\\\fotos\nDESTINO: D:\\\\biblioteca\n"
        "TRACEBACK:\n  em copiar\nOSError: disco cheio\n\n");
    const QString two = QStringLiteral(
        "TIPO: OSError\nMENSAGEM: disco cheio\nORIGEM: o\nDESTINO: d\nTRACEBACK:\n<SEM_TRACEBACK>\n");
    const QString text = fileText(tmp.file(QStringLiteral("a/b/logs/backup_fatal.log")));
    // Matching the whole text against both records in sequence shows that the second was added
    // behind the first, not written over it.
    EXPECT_TRUE(matchesWhole(text, RECORD_OPENING + one + RECORD_OPENING + two)) << text.toStdString();

    const QString dest = tmp.file(QStringLiteral("dest"));
    // Made here because the writer does not create the destination; the next test expects false
    // when it is missing.
    QDir().mkpath(dest);
    ASSERT_TRUE(ui_actions::_write_ui_error_record(failure, dest));
    EXPECT_TRUE(matchesWhole(
        fileText(dest + QStringLiteral("/backup_ui_error.log")),
        RECORD_OPENING + QStringLiteral("OSError: disco cheio\n  em copiar\nOSError: disco cheio\n\n")));
}

TEST_F(CrashRecordTest, LogFolderFallsBackToTheWorkingFolderAndMayBeImpossible) {
    const QString savedCwd = QDir::currentPath();
    // Moved first, so that a "logs" folder made under the working folder lands inside the
    // temporary one.
    QDir::setCurrent(tmp.path());
    env.set("TRV_LOG_DIR", "");
    EXPECT_TRUE(ui_actions::_write_worker_fatal_record(failure, QStringLiteral("o"), QStringLiteral("d")));
    EXPECT_TRUE(QFileInfo(tmp.file(QStringLiteral("logs/backup_fatal.log"))).isFile());

    writeFile(tmp.file(QStringLiteral("blocker")), "x");
    env.set("TRV_LOG_DIR", QFile::encodeName(tmp.file(QStringLiteral("blocker/logs"))));
    // A folder cannot be made below a file. The writer reports this by returning false and lets no
    // exception out.
    EXPECT_FALSE(ui_actions::_write_worker_fatal_record(failure, QStringLiteral("o"), QStringLiteral("d")));
    EXPECT_FALSE(ui_actions::_write_ui_error_record(failure, tmp.file(QStringLiteral("no/such/dest"))));
    // Put back before tmp is destroyed, so that the folder to be removed is no longer the working
    // folder.
    QDir::setCurrent(savedCwd);
}

TEST_F(CrashRecordTest, TextIsUtf8WithUnencodableCharactersDropped) {
    const QString path = tmp.file(QStringLiteral("r.log"));
    // U+D800 is half of a surrogate pair and has no UTF-8 form, so it must vanish without a
    // replacement character: "ação " and "fim" join as "ação fim". The emoji is a complete pair
    // and must survive.
    const QString text = QStringLiteral("ação ") + QChar(0xD800) + QStringLiteral("fim \U0001F600\n");
    ASSERT_TRUE(ui_actions::_append_record(path, {text}));
#ifdef _WIN32
    const QByteArray lineEnd = "\r\n";  // a text file's line end there
#else
    const QByteArray lineEnd = "\n";
#endif
    // Compares raw bytes, because fileText would fold the line end that is being checked.
    EXPECT_EQ(readFile(path), QStringLiteral("ação fim \U0001F600").toUtf8() + lineEnd);
}

// ---- Closing the window during a run ----------------------------------------------

const char CLOSE_SOURCE_VAR[] = "TRV_TEST_CLOSE_SOURCE";
// The parent test hands both paths to its child process through the environment. The presence of
// the source variable is also what switches the child's driver on.
const char CLOSE_DEST_VAR[] = "TRV_TEST_CLOSE_DEST";
// 40 clips of 4 MiB make 160 MiB, so that the copy is still under way when the third file is
// noticed and the window closed.
constexpr int CLIP_COUNT = 40;
constexpr qint64 CLIP_SIZE = 4 * 1024 * 1024;

// Files now in the library, leaving out the index, the crash records and the
// content layer's pending ".part" files.
QStringList libraryFiles(const QString &dest) {
    // Used in the child while the worker is still writing and in the parent after the child has
    // ended. A destination that does not exist yet gives an empty list. Qt writes paths with "/"
    // on every platform, so the test for the index folder needs no variant for Windows.
    QStringList files;
    QDirIterator it(dest, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QFileInfo info(it.next());
        const QString name = info.fileName();
        if (info.absoluteFilePath().contains(QStringLiteral("/.trv-index/")) ||
            name.endsWith(QStringLiteral(".part")) || name.startsWith(QStringLiteral("backup_"))) {
            continue;
        }
        files.append(info.absoluteFilePath());
    }
    return files;
}

// Child process: once the program's window is up, start a run and close the window
// as soon as a few files have reached the library.
void closeDuringRun() {
    ui::TrevaloWindow *window = nullptr;
    for (QWidget *widget : QApplication::topLevelWidgets()) {
        if (auto *found = qobject_cast<ui::TrevaloWindow *>(widget)) {
            window = found;
        }
    }
    if (window == nullptr) {
        std::puts("no window");
        std::fflush(stdout);
        // _Exit runs no destructors and need not flush stdio, hence the flush before it; the
        // message would otherwise be lost. Code 3 makes the parent's check for exit code 0 fail.
        std::_Exit(3);
    }
    const QString dest = qEnvironmentVariable(CLOSE_DEST_VAR);
    window->entry_origem->setText(qEnvironmentVariable(CLOSE_SOURCE_VAR));
    window->entry_destino->setText(dest);
    auto *watch = new QTimer(window);
    // The timer belongs to the window, which is also the connection's context, so the lambda
    // cannot run once the window is gone. dest is captured by value because this function returns
    // long before the timer fires.
    QObject::connect(watch, &QTimer::timeout, window, [window, watch, dest] {
        if (libraryFiles(dest).size() >= 3) {
            // Stopped before closing, so that a tick handled during the close does not print and
            // close again.
            watch->stop();
            std::printf("closing, worker running: %d\n", ui_actions::_worker_running() ? 1 : 0);
            // Stdout is a pipe here and therefore buffered. The process is expected to end without
            // returning from the interface, so the line has to be flushed before the window is
            // closed.
            std::fflush(stdout);
            window->close();
        }
    });
    // Started before the click, so it is already polling every 2 ms when the first files arrive.
    watch->start(2);
    window->btn_executar->click();
}

// criar_interface creates the application and runs its event loop itself, leaving the test no
// place to step in between. This function runs when the application object is constructed, and the
// zero timer puts the driver off until the event loop turns. In a process without the variable it
// does nothing.
void startChildDriver() {
    if (qEnvironmentVariableIsSet(CLOSE_SOURCE_VAR)) {
        QTimer::singleShot(0, &closeDuringRun);
    }
}
Q_COREAPP_STARTUP_FUNCTION(startChildDriver)

// Runs only in the child process that the test below starts.
TEST(WorkerProcessEnd, DISABLED_ChildRunsTheProgramWindow) {
    // Guards against a run with disabled tests switched on by hand, where no driver would close
    // the window.
    if (!qEnvironmentVariableIsSet(CLOSE_SOURCE_VAR)) {
        GTEST_SKIP();
    }
    int argc = 1;
    char name[] = "trevalo";
    char *argv[] = {name, nullptr};
    const int code = ui::criar_interface(argc, argv);
    // Reached when the interface returns. The parent requires that this line is missing from the
    // output, as the process should end before it.
    std::printf("criar_interface returned %d\n", code);
}

TEST(WorkerProcessEnd, ClosingTheWindowDuringARunEndsTheProcessAtOnceLeavingOnlyWholeFiles) {
    testApplication();
    TempDir tmp;
    const QString source = tmp.file(QStringLiteral("videos"));
    const QString dest = tmp.file(QStringLiteral("biblioteca"));
    QDir().mkpath(source);
    QSet<QString> sourceHashes;
    QByteArray chunk(1024 * 1024, Qt::Uninitialized);
    for (int i = 0; i < CLIP_COUNT; ++i) {
        QFile clip(source + QStringLiteral("/clip_%1.mp4").arg(i, 2, 10, QLatin1Char('0')));
        ASSERT_TRUE(clip.open(QIODevice::WriteOnly));
        // A fixed seed per clip makes the content repeatable and different from clip to clip, so
        // that a hash stands for one clip.
        QRandomGenerator random(static_cast<quint32>(i + 1));
        QCryptographicHash hash(QCryptographicHash::Sha1);
        for (qint64 written = 0; written < CLIP_SIZE; written += chunk.size()) {
            // fillRange counts in 32-bit words, hence the size divided by 4. Four chunks of 1 MiB
            // make one clip, and the hash is fed the same chunks that are written.
            random.fillRange(reinterpret_cast<quint32 *>(chunk.data()), chunk.size() / 4);
            ASSERT_EQ(clip.write(chunk), chunk.size());
            hash.addData(chunk);
        }
        sourceHashes.insert(QString::fromLatin1(hash.result().toHex()));
    }

    QProcess child;
    // Starts from the parent's environment and adds to it, so that the child keeps settings such
    // as the library search path.
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QString::fromLatin1(CLOSE_SOURCE_VAR), source);
    env.insert(QString::fromLatin1(CLOSE_DEST_VAR), dest);
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    child.setProcessEnvironment(env);
    // The child's standard error goes straight through to this process's own, while its standard
    // output stays readable for the checks below.
    child.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    // The child is this same test program, narrowed to the one disabled test. Without the first
    // argument the filter would select it but it would not run.
    child.start(QCoreApplication::applicationFilePath(),
                {QStringLiteral("--gtest_also_run_disabled_tests"),
                 QStringLiteral("--gtest_filter=WorkerProcessEnd.DISABLED_ChildRunsTheProgramWindow")});
    ASSERT_TRUE(child.waitForFinished(120000));
    const QString out = QString::fromUtf8(child.readAllStandardOutput());
    EXPECT_EQ(child.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(child.exitCode(), 0) << out.toStdString();
    // Shows that the close really fell into the run; with an idle worker the remaining checks
    // would prove little.
    EXPECT_TRUE(out.contains(QStringLiteral("closing, worker running: 1"))) << out.toStdString();
    // The process ended inside the window's entry, with the worker still busy.
    EXPECT_FALSE(out.contains(QStringLiteral("criar_interface returned"))) << out.toStdString();

    const QStringList files = libraryFiles(dest);
    EXPECT_GE(files.size(), 3);
    // Fewer than 40 files means that the process did not wait for the worker to finish the import.
    EXPECT_LT(files.size(), CLIP_COUNT);
    for (const QString &file : files) {
        // A file cut short under its final name would have a hash that is not in the set.
        // Comparing content instead of names keeps the check independent of how the library names
        // its files.
        EXPECT_TRUE(sourceHashes.contains(tree_snapshot::sha1OfFile(file)))
            << "not a whole copy: " << file.toStdString();
    }
}

}  // namespace
