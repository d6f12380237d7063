#pragma once

// One backup run from the window: the Run action, the worker thread that calls the
// organiser, and the end of the run back on the UI thread.

#include <QString>

#include "backup.h"
#include "ui_actions.h"

namespace ui_actions {

// The Run action: checks, destination folder, busy state, run records and the worker
// thread. Returns once the thread has started or after a refusal; a failure of its own
// goes to its fatal path (crash record, fatal record, box) and never to the caller.
void executar_backup(const UIContext &ctx) noexcept;

// The values of one run, shared by the Run action and its worker.
struct RunValues {
    UIContext ctx;
    QString run_id;         // 12 lower-case hex digits
    QString origem;         // source field, trimmed
    QString destino;        // destination field, trimmed
    double started_at = 0;  // wall-clock seconds since 1970, taken before the checks
    RunState state;
    backup_io::ProgressCB cb_progress;
};

// The run's progress sink: hands one report to the window's progress signal.
void _cb_progress(const UIContext &ctx, int v, const QString &txt);

// Calls the organiser and returns its three counts; its failures go to the caller.
backup::RunResult _run_backup(const QString &origem, const QString &destino, const backup_io::ProgressCB &cb);

// The worker thread's body: the run, its records, and the end signal, emitted once.
void _worker(RunValues &run);

// End of a run, on the UI thread: the window idle again and the result in a box.
void _finalizar_backup(const UIContext &ctx, const RunState &state);

// A new run id: the first 12 hex digits of a random (version 4) UUID.
QString _new_run_id();

// Box text of a failed run that carries no error text.
QString _unknown_error_text();

// Whether a run's worker thread is still running.
bool _worker_running() noexcept;

// For the end of the event loop: while a worker runs, flushes standard output and
// error and ends the process at once with `exit_code`, without static destructors or
// the window's destruction that the worker could race with. Returns otherwise.
void _end_process_if_worker_running(int exit_code) noexcept;

}  // namespace ui_actions
