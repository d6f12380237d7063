#include "backup.h"

#include "trv_error.h"

namespace backup {

// Placeholder until the organiser lands.
RunResult processar_backups(const QString &, const QString &, const backup_io::ProgressCB &,
                            const std::function<void()> &) {
    throw trv::Error(QStringLiteral("organiser not built yet"));
}

}  // namespace backup
