#include "backup_sweep.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QRegularExpression>

namespace backup {

void remove_interrupted_writes(const QString &destino) noexcept {
    try {
        static const QRegularExpression pending(QStringLiteral("^\\.trv-[0-9a-f]{16}\\.part$"));
        QDirIterator it(destino, {QStringLiteral(".trv-*.part")}, QDir::Files | QDir::Hidden | QDir::System,
                        QDirIterator::Subdirectories);
        while (it.hasNext()) {
            const QString path = it.next();
            if (pending.match(it.fileName()).hasMatch()) {
                QFile::remove(path);
            }
        }
    } catch (...) {
    }
}

}  // namespace backup
