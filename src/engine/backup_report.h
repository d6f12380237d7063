#pragma once

// The organiser's own progress reports and the album notes.

#include <QString>

#include "backup_io_types.h"
#include "backup_run_state.h"

namespace backup {

inline const QString TEXT_NOTHING_FOUND = QStringLiteral("Nenhuma mídia encontrada.");
inline const QString ALBUM_NOTE_NAME = QStringLiteral("Explicação.txt");
inline const QString ALBUM_NOTE_TEXT = QStringLiteral(
    "O álbum existe no Takeout, mas não tem novas fotos/vídeos porque todas eram duplicadas. "
    "As originais estão nos seus álbuns de origem.");

// Minimum time between two reports of the item loop, in whole milliseconds: compared
// as integers, a gap of exactly 150 ms never reports.
inline constexpr qint64 PROGRESS_INTERVAL_MS = 150;

// "12 arquivo(s) indexado(s)."
QString indexed_text(qint64 total);
// The prefix, the count, " arquivo(s)", then " | Duplicados: ", " | Danificados: " and
// " | Já existiam: " for each counter that is not 0.
QString counts_text(const QString &prefix, qint64 arquivos, const RunCounters &c);
// The final report: counts_text after "Concluído: ", then " | Não copiados: " with
// the number of items not copied when there are any.
QString final_text(qint64 arquivos, const RunCounters &c);
// "Nenhuma mídia encontrada.", with the same " | Não copiados: " part: a source whose
// only archive could not be listed found nothing, yet left something behind.
QString nothing_found_text(const RunCounters &c);
// Loop percentage of the item at 1-based position i of total: 10 to 100.
int loop_percent(qint64 i, qint64 total);
// Whether a report is due at `now_ms` after the last one at `last_ui_ms`.
bool report_due(qint64 now_ms, qint64 last_ui_ms);
// Wall-clock milliseconds since 1970.
qint64 wall_clock_now_ms();

// The throttled report after a main import; updates last_ui_ms when it reports.
void progress_step(const backup_io::ProgressCB &cb, const RunCounters &c, qint64 i, qint64 total,
                   qint64 &last_ui_ms);

// Writes "Explicação.txt" into every album that received duplicates and no main
// import in this run, unless an entry of that name is there already. Never fails.
void write_album_notes(const QString &dest_google, const RunCounters &c) noexcept;

}  // namespace backup
