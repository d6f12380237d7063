#pragma once

// The organiser: one complete, repeatable run from a source into the destination.

#include "backup_io_types.h"
#include "backup_run_state.h"

#include <QString>

#include <functional>
#include <vector>

namespace backup {

struct RunResult {
    qint64 zips_processados = 0;
    qint64 arquivos_processados = 0;
    qint64 danificados = 0;
    std::vector<NotCopied> nao_copiados{};
    bool operator==(const RunResult &) const = default;
};

// Runs on the caller's thread. Throws (a trv::Error or another std::exception) when
// an unexpected failure ends the run, after closing the index and writing the error log.
// One run per library: while another run holds the destination, throws
// run_lock::LibraryInUse at once, having changed nothing there (no error log either).
RunResult processar_backups(const QString &origem, const QString &destino,
                            const backup_io::ProgressCB &progress_callback = {},
                            const std::function<void()> &callback_sucesso = {});

}  // namespace backup
