#pragma once

// The organiser: one complete, repeatable run from a source into the destination.

#include <QString>
#include <functional>
#include <vector>

#include "backup_io_types.h"
#include "backup_run_state.h"
#include "trv_error.h"

namespace backup {

struct RunResult {
    qint64 zips_processados = 0;
    qint64 arquivos_processados = 0;
    qint64 danificados = 0;
    std::vector<NotCopied> nao_copiados{};
    bool operator==(const RunResult &) const = default;
};

// Nothing exists at the source path given (links followed).
TRV_DECLARE_ERROR(SourceNotFound, trv::OSError);

// Runs on the caller's thread. Throws (a trv::Error or another std::exception) when
// an unexpected failure ends the run, after closing the index and writing the error log.
// One run per library: while another run holds the destination, throws
// run_lock::LibraryInUse at once, having changed nothing there (no error log either).
// A source path at which nothing exists ends the run before anything else with
// SourceNotFound "Origem não encontrada: '<path>'"; an empty source finds nothing.
RunResult processar_backups(const QString &origem, const QString &destino,
                            const backup_io::ProgressCB &progress_callback = {},
                            const std::function<void()> &callback_sucesso = {});

}  // namespace backup
