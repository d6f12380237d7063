/*
 * Takes one backup run from the click on Run to its closing message box. executar_backup checks
 * the fields, creates the destination and sets the widgets on the UI thread, then hands a
 * RunValues record to a detached thread. There _worker calls the organiser, stores the counts or
 * the failure text in the run's state and sends that state through the window's final signal, from
 * which _finalizar_backup builds the message. The thread reaches the window through signals alone,
 * since Qt widgets belong to the UI thread. An atomic count of workers tells the end of the
 * program whether a run is still at work.
 */
#include "ui_actions_run.h"

#include <QDateTime>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QThread>
#include <QUuid>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <system_error>
#include <thread>

#include "fs_paths.h"
#include "pathrules.h"
#include "run_lock.h"
#include "ui_actions_crash.h"

namespace ui_actions {

namespace {

using Json = nlohmann::ordered_json;

// Workers started and not yet finished; the end of the event loop asks it.
std::atomic<int> g_running_workers{0};

#ifdef _WIN32
// MinGW's emulated thread-local storage frees a thread's variables before the
// destructors registered for them run at that thread's end. Qt keeps a per-thread
// stack for its JIT-compiled patterns in such a variable, so a worker that matched a
// pattern crashed as it ended. Without the JIT, Qt never makes that stack.
void keepPatternJitOff() {
    // Qt looks at this variable when it first needs the setting, so it has to be in place before
    // any pattern is matched; the constructor function below runs this ahead of main.
    qputenv("QT_ENABLE_REGEXP_JIT", "0");
}
Q_CONSTRUCTOR_FUNCTION(keepPatternJitOff)
#endif

std::string utf8(const QString &text) {
    // The JSON library expects its strings in UTF-8, and toStdString gives UTF-8 whatever the
    // system's code page.
    return text.toStdString();
}

QString uiActionsFile() {
    // __FILE__ is fixed when the program is built, so the records show the path given to the
    // compiler, not a place on the user's disk.
    return QStringLiteral(__FILE__);
}

double wallClockSeconds() {
    // Dividing by 1000.0 keeps the fraction: 1500 ms reads as 1.5 s. _worker subtracts the start
    // value from a later reading to get the duration.
    return static_cast<double>(QDateTime::currentMSecsSinceEpoch()) / 1000.0;
}

qint64 currentThreadNumber() {
    // The id is a pointer-like handle, hence the step through quintptr. It serves only to match up
    // log records.
    return static_cast<qint64>(reinterpret_cast<quintptr>(QThread::currentThreadId()));
}

// Makes one event record, dropping any failure of its own: a record never stops a run.
template <typename MakeExtra>
void recordGuarded(Logger *logger, const QString &code, const QString &level, const QString &message,
                   MakeExtra makeExtra) noexcept {
    // makeExtra is called inside the try, so a failure while the extra is being built, such as
    // reading the working folder, is dropped as well. That is why callers pass a function and not
    // a finished record.
    try {
        log_event(logger, code, level, message, makeExtra());
    } catch (...) {
    }
}

// A library that another run holds belongs to that run: nothing of ours is written there.
bool heldByAnotherRun(const std::exception_ptr &error) noexcept {
    try {
        // Rethrowing is the way to learn the type behind an exception_ptr. `error` must not be
        // null, which holds for the caller because it asks from inside a catch block.
        std::rethrow_exception(error);
    } catch (const run_lock::LibraryInUse &) {
        return true;
    } catch (...) {
        return false;
    }
}

// Creates `destino` and its missing parents; an existing folder is fine.
void createDestination(const QString &destino) {
    std::error_code error;
    std::filesystem::create_directories(fs_paths::toFsPath(destino), error);
    // The error code is what counts, not the call's return value: create_directories also returns
    // false when the folder is already there.
    if (error) {
        throw trv::OSError(QString::fromStdString(error.message()) + QStringLiteral(": '") + destino +
                           QStringLiteral("'"));
    }
}

// A count of the state record: 0 when absent or empty; an entry that holds no whole
// number is a failure.
qint64 countOf(const RunState &state, const QString &key) {
    const QVariant value = state.value(key);
    // An absent key comes back as an invalid QVariant, so a state without "nao_copiados" counts as
    // 0 and does not fail.
    if (!value.isValid() || value.isNull() ||
        (value.typeId() == QMetaType::QString && value.toString().isEmpty())) {
        return 0;
    }
    bool ok = false;
    qint64 count = 0;
    if (value.typeId() == QMetaType::Double || value.typeId() == QMetaType::Float) {
        // A fraction is cut toward zero; Qt's own conversion would round it.
        const double number = value.toDouble();
        // The limit lies just under the largest qint64, about 9.22e18, so the cast below stays
        // defined; infinity and NaN are refused. 2.7 gives 2 and -2.7 gives -2.
        ok = std::isfinite(number) && std::abs(number) < 9.2e18;
        count = ok ? static_cast<qint64>(std::trunc(number)) : 0;
    } else {
        // The text "12" gives 12, while "abc" clears `ok` and ends in the ValueError below.
        count = value.toLongLong(&ok);
    }
    if (!ok) {
        throw trv::ValueError(
            QStringLiteral("run state \"%1\" is not a whole number: %2").arg(key, value.toString()));
    }
    return count;
}

qint64 requiredCountOf(const RunState &state, const QString &key) {
    // Only a missing key is refused here; a key that is present but empty still counts as 0.
    if (!state.contains(key)) {
        throw KeyError(QStringLiteral("run state has no \"%1\"").arg(key));
    }
    return countOf(state, key);
}

// Detached: nothing waits for a run, and closing the window ends the process while
// the worker works (see _end_process_if_worker_running).
void startWorkerThread(std::shared_ptr<RunValues> run) {
    // Counted before the thread exists, so that _worker_running already sees the run if the
    // program ends before the thread gets going.
    ++g_running_workers;
    try {
        std::thread([run = std::move(run)]() mutable {
            {
                // Taken out of the capture, so that every value of the run is gone
                // before the thread counts itself finished.
                std::shared_ptr<RunValues> values = std::move(run);
                // An exception that leaves a thread's function ends the whole process through
                // std::terminate, so nothing may pass this point.
                try {
                    _worker(*values);
                } catch (...) {
                    // The worker's last step failed (no window to tell): nothing more to do.
                }
            }
            --g_running_workers;
        }).detach();
    } catch (...) {
        // The thread could not be started, so its count is taken back; otherwise the program would
        // believe in a running worker until its end. The rethrow leads to runFatalPath.
        --g_running_workers;
        throw;
    }
}

// Steps of the Run action up to the start of the thread. Refusals return; every other
// failure leaves through an exception to the fatal path.
void startRun(const UIContext &ctx) {
    QWidget *window = _require_root(ctx).dialog_parent();
    if (!BACKUP_MODULE_OK) {
        QMessageBox::critical(window, QStringLiteral("Backup"),
                              QStringLiteral("Módulo de backup indisponível."));
        return;
    }
    // The trimmed texts are used from here on, so a field holding only blanks is refused like an
    // empty one.
    const QString origem = _require_entry_origem(ctx).text().trimmed();
    const QString destino = _require_entry_destino(ctx).text().trimmed();
    const QString run_id = _new_run_id();
    // Taken before the destination is created, so the duration in the summary covers that step
    // too.
    const double started_at = wallClockSeconds();

    // Recorded ahead of the checks below, so a click refused for an empty field or a failed folder
    // leaves a trace too.
    if (ctx.logger != nullptr) {
        recordGuarded(ctx.logger, QStringLiteral("BACKUP/PREFLIGHT"), QStringLiteral("info"),
                      QStringLiteral("Backup preflight"), [&] {
                          Json extra = Json::object();
                          extra["run_id"] = utf8(run_id);
                          extra["cwd"] = utf8(pathrules::host::currentFolder());
                          extra["ui_actions_file"] = utf8(uiActionsFile());
                          extra["origem"] = utf8(origem);
                          extra["destino"] = utf8(destino);
                          extra["backup_module_ok"] = BACKUP_MODULE_OK;
                          return extra;
                      });
    }

    if (origem.isEmpty() || destino.isEmpty()) {
        QMessageBox::warning(window, QStringLiteral("Atenção"),
                             QStringLiteral("Selecione origem e destino."));
        return;
    }

    // The text is carried out of the catch block and the box opened afterwards, so the box's own
    // event loop does not run while an exception is being handled.
    std::optional<QString> creationError;
    try {
        createDestination(destino);
    } catch (...) {
        creationError = _failure_texts(std::current_exception()).exc_msg;
    }
    if (creationError) {
        QMessageBox::critical(window, QStringLiteral("Erro"),
                              QStringLiteral("Não foi possível criar o destino: ") + *creationError);
        return;
    }

    // All three lookups come before the first change, so a missing key throws while the widgets
    // are still untouched.
    QProgressBar &progressbar = _require_progressbar(ctx);
    QLabel &status_label = _require_status_label(ctx);
    QPushButton &executar = _require_button_executar(ctx);
    progressbar.setVisible(true);
    progressbar.setValue(0);
    status_label.setVisible(true);
    status_label.setText(QStringLiteral("Iniciando..."));
    // The disabled button keeps a second click from starting another run beside this one;
    // _finalizar_backup enables it again.
    executar.setEnabled(false);
    executar.setText(QStringLiteral("Processando..."));

    {
        Json extra = Json::object();
        extra["run_id"] = utf8(run_id);
        extra["origem"] = utf8(origem);
        extra["destino"] = utf8(destino);
        log_event(ctx.logger, QStringLiteral("UI/IMPORT_START"), QStringLiteral("info"),
                  QStringLiteral("Start import"), extra);
    }

    // The state starts out as a failure without details. Only a run that gets through sets "ok",
    // so a worker that stops early cannot be reported as a success, and the zeros give the keys
    // that requiredCountOf insists on.
    RunState state;
    state.insert(QStringLiteral("ok"), false);
    state.insert(QStringLiteral("err"), QString());
    state.insert(QStringLiteral("zips"), qint64{0});
    state.insert(QStringLiteral("arquivos"), qint64{0});
    state.insert(QStringLiteral("danificados"), qint64{0});
    state.insert(QStringLiteral("run_id"), run_id);

    recordGuarded(logger_std, QStringLiteral("BACKUP/THREAD_START"), QStringLiteral("info"),
                  QStringLiteral("Backup thread start"), [&] {
                      Json extra = Json::object();
                      extra["run_id"] = utf8(run_id);
                      extra["origem"] = utf8(origem);
                      extra["destino"] = utf8(destino);
                      extra["cwd"] = utf8(pathrules::host::currentFolder());
                      extra["ui_actions_file"] = utf8(uiActionsFile());
                      extra["backup_module_ok"] = BACKUP_MODULE_OK;
                      return extra;
                  });

    auto run = std::make_shared<RunValues>();
    // This copies the record of pointers, not the widgets behind them. The worker may pass it on
    // to emit signals but must not touch the widgets.
    run->ctx = ctx;
    run->run_id = run_id;
    run->origem = origem;
    run->destino = destino;
    run->started_at = started_at;
    run->state = std::move(state);
    // The context is captured by value because the callback is still called long after this
    // function and its reference parameter are gone.
    run->cb_progress = [ctx](int v, const QString &txt) { _cb_progress(ctx, v, txt); };
    // Must stay last: from here on the worker changes the run's values without a lock.
    startWorkerThread(std::move(run));
}

// What the Run action does with a failure of its own; every step is guarded on its own.
void runFatalPath(const UIContext &ctx, std::exception_ptr error) noexcept {
    // These starting values stand if the failure cannot be described: an empty message and the
    // placeholder trace still go into the records.
    QString message;
    QString trace = NO_TRACEBACK;
    try {
        const FailureTexts failure = _failure_texts(error);
        message = failure.exc_msg;
        trace = _trace_or_placeholder(failure.exc_tb);
    } catch (...) {
    }
    // The writer itself does not throw, but its arguments are worked out first, and reading the
    // working folder or building a text can fail.
    try {
        _write_action_fatal_record(message, trace, pathrules::host::currentFolder(), uiActionsFile());
    } catch (...) {
    }
    recordGuarded(ctx.logger != nullptr ? ctx.logger : logger_std, QStringLiteral("BACKUP/FATAL"),
                  QStringLiteral("error"), QStringLiteral("Backup fatal error"), [&] {
                      Json extra = Json::object();
                      extra["err"] = utf8(message);
                      extra["traceback"] = utf8(trace);
                      extra["cwd"] = utf8(pathrules::host::currentFolder());
                      extra["ui_actions_file"] = utf8(uiActionsFile());
                      return extra;
                  });
    try {
        // The box comes after both records because it blocks until the user closes it. Without a
        // window the records are all that remains.
        if (ctx.root != nullptr) {
            QMessageBox::critical(ctx.root->dialog_parent(), QStringLiteral("Erro"),
                                  QStringLiteral("Falha fatal no backup. Veja logs\\backup_fatal.log"));
        }
    } catch (...) {
    }
}

}  // namespace

QString _new_run_id() {
    // Id128 is 32 hex digits without braces or dashes. The first 12 carry 48 random bits and end
    // just before the digit that holds the UUID's version, which is the same in each random UUID.
    return QUuid::createUuid().toString(QUuid::Id128).left(12);
}

void executar_backup(const UIContext &ctx) noexcept {
    try {
        startRun(ctx);
    } catch (...) {
        // current_exception has to be read here, inside the handler, while the failure is still
        // the one being handled.
        runFatalPath(ctx, std::current_exception());
    }
}

void _cb_progress(const UIContext &ctx, int v, const QString &txt) {
    // The organiser calls this on the worker thread. It only emits a signal, which is delivered on
    // the UI thread. Without a window it throws KeyError into the organiser's call.
    _require_root(ctx).emit_sinal_progresso(v, txt);
}

backup::RunResult _run_backup(const QString &origem, const QString &destino,
                              const backup_io::ProgressCB &cb) {
    // Blocks until the whole run is over; a failure leaves as an exception, which _worker turns
    // into records and the "err" text.
    return backup::processar_backups(origem, destino, cb);
}

// Runs on the worker's thread. Whether the run succeeds or fails, control reaches the final signal
// at the end, because the window waits for it to enable the Run button again.
void _worker(RunValues &run) {
    const qint64 thread_id = currentThreadNumber();

    recordGuarded(logger_std, QStringLiteral("BACKUP/WORKER_ENTER"), QStringLiteral("info"),
                  QStringLiteral("Backup worker enter"), [&] {
                      Json extra = Json::object();
                      extra["run_id"] = utf8(run.run_id);
                      extra["origem"] = utf8(run.origem);
                      extra["destino"] = utf8(run.destino);
                      extra["cwd"] = utf8(pathrules::host::currentFolder());
                      extra["thread_id"] = thread_id;
                      return extra;
                  });
    recordGuarded(logger_std, QStringLiteral("BACKUP/WORKER_START"), QStringLiteral("info"),
                  QStringLiteral("Backup worker start"), [&] {
                      Json extra = Json::object();
                      extra["run_id"] = utf8(run.run_id);
                      extra["cwd"] = utf8(pathrules::host::currentFolder());
                      extra["origem"] = utf8(run.origem);
                      extra["destino"] = utf8(run.destino);
                      extra["ui_actions_file"] = utf8(uiActionsFile());
                      extra["thread_id"] = thread_id;
                      return extra;
                  });

    try {
        const backup::RunResult counts = _run_backup(run.origem, run.destino, run.cb_progress);
        run.state.insert(QStringLiteral("zips"), counts.zips_processados);
        run.state.insert(QStringLiteral("arquivos"), counts.arquivos_processados);
        run.state.insert(QStringLiteral("danificados"), counts.danificados);
        run.state.insert(QStringLiteral("nao_copiados"), qint64(counts.nao_copiados.size()));
        // Set after the counts, so a failure while they are being stored still leaves the run
        // marked as failed. The records that follow are guarded and cannot undo the success.
        run.state.insert(QStringLiteral("ok"), true);
        // The closing message gives only the number of these items; which ones and why is found in
        // these records alone.
        for (const backup::NotCopied &item : counts.nao_copiados) {
            recordGuarded(logger_std, QStringLiteral("BACKUP/ITEM_NOT_COPIED"), QStringLiteral("warning"),
                          QStringLiteral("Backup item not copied"), [&] {
                              Json extra = Json::object();
                              extra["run_id"] = utf8(run.run_id);
                              extra["source_id"] = utf8(item.source_id);
                              extra["reason"] = utf8(item.reason);
                              return extra;
                          });
        }
    } catch (...) {
        // Describing the failure can itself fail, for example when memory is short. The inner try
        // keeps that from skipping the summary and the final signal.
        try {
            const FailureTexts failure = _failure_texts(std::current_exception());
            recordGuarded(logger_std, QStringLiteral("BACKUP/FAILED"), QStringLiteral("error"),
                          failure.exc_msg, [&] {
                              Json extra = Json::object();
                              extra["run_id"] = utf8(run.run_id);
                              extra["origem"] = utf8(run.origem);
                              extra["destino"] = utf8(run.destino);
                              extra["thread_id"] = thread_id;
                              extra["exc_type"] = utf8(failure.exc_type);
                              extra["traceback"] = utf8(failure.exc_tb);
                              return extra;
                          });
            _write_worker_fatal_record(failure, run.origem, run.destino);
            // This is still the failure that ended the run, since the inner try has caught
            // nothing. The record in the log folder above is written in either case; only the one
            // in the destination depends on this test.
            if (!heldByAnotherRun(std::current_exception())) {
                _write_ui_error_record(failure, run.destino);
            }
            run.state.insert(QStringLiteral("err"), failure.exc_msg);
        } catch (...) {
            // The failure could not even be described: the end of run shows its text
            // for a failure without details.
        }
    }

    // A count that countOf refuses costs only this record, as the extra is built under the guard.
    recordGuarded(
        logger_std, QStringLiteral("BACKUP/SUMMARY"),
        run.state.value(QStringLiteral("ok")).toBool() ? QStringLiteral("info") : QStringLiteral("error"),
        QStringLiteral("Backup summary"), [&] {
            // A start at 10.0 s and an end at 12.5 s give 2500 ms.
            const qint64 elapsed_ms = static_cast<qint64>((wallClockSeconds() - run.started_at) * 1000.0);
            Json extra = Json::object();
            extra["run_id"] = utf8(run.run_id);
            extra["ok"] = run.state.value(QStringLiteral("ok")).toBool();
            extra["err"] = utf8(run.state.value(QStringLiteral("err")).toString());
            extra["origem"] = utf8(run.origem);
            extra["destino"] = utf8(run.destino);
            extra["thread_id"] = thread_id;
            extra["zips"] = countOf(run.state, QStringLiteral("zips"));
            extra["arquivos"] = countOf(run.state, QStringLiteral("arquivos"));
            extra["danificados"] = countOf(run.state, QStringLiteral("danificados"));
            extra["duration_ms"] = elapsed_ms;
            return extra;
        });

    // Comes last because the state has to be complete when it leaves. Without a window this throws
    // KeyError, which the thread's outer catch absorbs.
    _require_root(run.ctx).emit_sinal_final(run.state);
}

QString _unknown_error_text() {
    // The empty entry becomes a blank line once the list is joined. The log name takes the day on
    // which this text is made, with month and day padded to two digits.
    return QStringList{
        QStringLiteral("Erro desconhecido (sem detalhes)."),
        QString(),
        QStringLiteral("Verifique os logs:"),
        QStringLiteral("• logs\\backup_fatal.log"),
        QStringLiteral("• logs\\backup_worker_enter.txt"),
        QStringLiteral("• logs\\trevalo-") + QDate::currentDate().toString(QStringLiteral("yyyyMMdd")) +
            QStringLiteral(".log"),
    }
        .join(QLatin1Char('\n'));
}

void _finalizar_backup(const UIContext &ctx, const RunState &state) {
    // Changes widgets, so it must be called on the UI thread. All lookups come first, so a missing
    // key throws before anything is altered.
    QWidget *window = _require_root(ctx).dialog_parent();
    QProgressBar &progressbar = _require_progressbar(ctx);
    QLabel &status_label = _require_status_label(ctx);
    QPushButton &executar = _require_button_executar(ctx);

    // The window is put back in order before any box opens; the boxes block, and the button would
    // otherwise read "Processando..." behind them.
    progressbar.setVisible(false);
    status_label.setVisible(false);
    executar.setEnabled(true);
    executar.setText(QStringLiteral("Executar"));

    if (state.value(QStringLiteral("ok")).toBool()) {
        const qint64 dan = countOf(state, QStringLiteral("danificados"));
        // With 120 files, 3 archives, 2 damaged and 1 not copied, the text has five lines; with
        // the last two counts at 0 it ends after the ZIP line.
        QString message = QStringLiteral("Importação concluída!\n") +
                          QString::number(requiredCountOf(state, QStringLiteral("arquivos"))) +
                          QStringLiteral(" arquivo(s).\n") +
                          QString::number(requiredCountOf(state, QStringLiteral("zips"))) +
                          QStringLiteral(" ZIP(s).");
        if (dan > 0) {
            message += QStringLiteral("\nDanificados: ") + QString::number(dan) + QStringLiteral(".");
        }
        const qint64 notCopied = countOf(state, QStringLiteral("nao_copiados"));
        if (notCopied > 0) {
            message += QStringLiteral("\n") + QString::number(notCopied) +
                       QStringLiteral(" arquivo(s) não copiado(s). Veja o log.");
        }
        QMessageBox::information(window, QStringLiteral("Sucesso"), message);
        // The fields are emptied only after a success. After a failure the paths stay, so the user
        // can try again without choosing them anew.
        _require_entry_origem(ctx).clear();
        _require_entry_destino(ctx).clear();
        return;
    }

    QString err = state.value(QStringLiteral("err")).toString();
    // Also covers a run whose failure could not be described, because "err" then still holds its
    // empty starting value.
    if (err.trimmed().isEmpty()) {
        err = _unknown_error_text();
    }
    // _format_user_error takes an exception, so the text is wrapped in one; nothing is thrown
    // here.
    const trv::Error failure(err);
    QMessageBox::critical(window, _t(ctx, QStringLiteral("Erro"), QStringLiteral("Erro")),
                          _format_user_error(ctx, &failure));
}

bool _worker_running() noexcept {
    // A reading of the moment only: the worker may finish right after it.
    return g_running_workers.load() > 0;
}

void _end_process_if_worker_running(int exit_code) noexcept {
    if (!_worker_running()) {
        return;
    }
    // Log records are written and flushed one by one; only the standard streams may
    // still hold bytes.
    std::fflush(nullptr);
    // _Exit runs no destructors of global objects and no exit handlers, so the thread still at
    // work cannot run into objects already destroyed. The run is cut off wherever it stands, and
    // this call does not return.
    std::_Exit(exit_code);
}

}  // namespace ui_actions
