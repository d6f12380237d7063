/*
 * Turns the run's counters into the Portuguese progress and closing texts, and leaves a note in
 * albums whose items were all duplicates. The texts build on one another: the loop and final
 * reports share the same count line, and both closing texts append the items not copied. The
 * counters are only read here; the sole state changed is the caller's time of the last report.
 */
#include "backup_report.h"

#include <QDateTime>
#include <cmath>

#include "backup_io.h"
#include "backup_io_content.h"
#include "durable_fs.h"
#include "fs_paths.h"

namespace backup {

QString indexed_text(qint64 total) {
    return QString::number(total) + QStringLiteral(" arquivo(s) indexado(s).");
}

QString counts_text(const QString &prefix, qint64 arquivos, const RunCounters &c) {
    QString text = prefix + QString::number(arquivos) + QStringLiteral(" arquivo(s)");
    // Appends to the text by reference, so the order of the calls below is the order shown.
    const auto part = [&text](const QString &label, qint64 value) {
        if (value != 0) {
            text += label + QString::number(value);
        }
    };
    part(QStringLiteral(" | Duplicados: "), c.enviados_duplicados);
    part(QStringLiteral(" | Danificados: "), c.danificados);
    part(QStringLiteral(" | Já existiam: "), c.pulados_ja_existe);
    return text;
}

namespace {

QString with_not_copied(QString text, const RunCounters &c) {
    if (!c.nao_copiados.empty()) {
        text += QStringLiteral(" | Não copiados: ") + QString::number(qint64(c.nao_copiados.size()));
    }
    return text;
}

}  // namespace

QString final_text(qint64 arquivos, const RunCounters &c) {
    return with_not_copied(counts_text(QStringLiteral("Concluído: "), arquivos, c), c);
}

QString nothing_found_text(const RunCounters &c) {
    return with_not_copied(TEXT_NOTHING_FOUND, c);
}

// Needs a total above 0. The first 10 percent lie below the loop: item 1 of 10 gives 19, the last
// 100.
int loop_percent(qint64 i, qint64 total) {
    // The division first: 7 of 10 gives 72, not 73.
    return int(std::floor(double(i) / double(total) * 90.0)) + 10;
}

bool report_due(qint64 now_ms, qint64 last_ui_ms) {
    return now_ms - last_ui_ms > PROGRESS_INTERVAL_MS;
}

qint64 wall_clock_now_ms() {
    return QDateTime::currentMSecsSinceEpoch();
}

void progress_step(const backup_io::ProgressCB &cb, const RunCounters &c, qint64 i, qint64 total,
                   qint64 &last_ui_ms) {
    const qint64 now = wall_clock_now_ms();
    if (!report_due(now, last_ui_ms)) {
        return;
    }
    // The headline number adds duplicates to main imports: 5 and 2 show 7, with the 2 repeated
    // under their label.
    backup_io::_safe_progress(
        cb, loop_percent(i, total),
        counts_text(QStringLiteral("Organizando... "), c.importados_ok + c.enviados_duplicados, c));
    last_ui_ms = now;
}

void write_album_notes(const QString &dest_google, const RunCounters &c) noexcept {
    try {
        const QByteArray note = ALBUM_NOTE_TEXT.toUtf8();
        // Stays true once one note is written; the write comes before the || so that an earlier
        // success never skips a later one.
        bool written = false;
        for (const QString &album : c.vistos_por_album.keys()) {
            // A missing album reads 0, as does one whose increments were all taken back. With 0
            // imports and 3 duplicates the note is due; with 0 and 0 it is not.
            if (c.importados_principal_por_album.value(album) != 0 ||
                c.duplicados_por_album.value(album) <= 0) {
                continue;
            }
            const QString folder = backup_io::_norm_join({dest_google, album});
            backup_io::_ensure_dir(folder);
            const QString notePath = backup_io::_norm_join({folder, ALBUM_NOTE_NAME});
            if (fs_paths::somethingExistsAt(notePath)) {
                continue;
            }
            // An entry that appeared meanwhile is never overwritten.
            written = backup_io::_write_new_file(notePath, note) || written;
        }
        if (written) {
            // No later run writes a note again, since the album's items are then known:
            // it is on the disk before the run ends.
            durable_fs::flush_file_system(dest_google);
        }
    } catch (...) {
        // A failure outside the note's own write ends the pass silently.
    }
}

}  // namespace backup
