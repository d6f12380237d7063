#pragma once

// The run-wide state of one organiser run: counters and per-album counts that the
// per-item pipeline changes and the progress texts and album notes read.

#include <QHash>
#include <QString>
#include <QStringList>
#include <vector>

#include "backup_io_types.h"

namespace backup {

// Album key -> count; a missing key reads 0. Keys keep the order of first insertion.
class AlbumCounts {
public:
    void increment(const QString &album) {
        auto it = counts_.find(album);
        if (it == counts_.end()) {
            order_.append(album);
            counts_.insert(album, 1);
        } else {
            ++it.value();
        }
    }
    // Takes back one increment.
    void decrement(const QString &album) {
        if (auto it = counts_.find(album); it != counts_.end()) {
            --it.value();
        }
    }
    qint64 value(const QString &album) const { return counts_.value(album, 0); }
    const QStringList &keys() const { return order_; }

private:
    QHash<QString, qint64> counts_;
    QStringList order_;
};

// An item that ended neither placed, nor known, nor set aside as damaged; the next run
// tries it again.
struct NotCopied {
    QString source_id;
    QString reason;
    bool operator==(const NotCopied &) const = default;
};

struct RunCounters {
    qint64 importados_ok = 0;
    qint64 pulados_ja_existe = 0;
    qint64 enviados_duplicados = 0;
    qint64 danificados = 0;
    AlbumCounts vistos_por_album;
    AlbumCounts importados_principal_por_album;
    AlbumCounts duplicados_por_album;
    std::vector<NotCopied> nao_copiados;
};

}  // namespace backup
