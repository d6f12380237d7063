#pragma once

// The actions behind the window's buttons. They reach the window only through the
// context record, so this module never includes the window's header.

#include <QString>
#include <QVariantMap>
#include <exception>
#include <nlohmann/json.hpp>
#include <optional>

#include "logging_facility.h"
#include "trv_error.h"

class QLabel;
class QLineEdit;
class QProgressBar;
class QPushButton;
class QWidget;

namespace config {
class TextsTable;
}

namespace ui_actions {

using logging_facility::Logger;

// A required key of the context record is missing.
TRV_DECLARE_ERROR(KeyError, trv::Error);

// State of one backup run: "ok", "err", "zips", "arquivos", "danificados", "run_id".
// A QVariantMap, so that Qt queues it from the worker thread to the window as it is.
using RunState = QVariantMap;

// What the actions need of the window: the parent of their dialogs and boxes, its
// current language and its two signals. The window implements it.
class ContextRoot {
public:
    virtual ~ContextRoot() = default;
    // The window itself, parent of every dialog and message box.
    virtual QWidget *dialog_parent() = 0;
    // The window's current language value ("arq1.txt", "arq2.txt" or "arq3.txt").
    virtual QString current_language() const = 0;
    // Emit the window's signals; safe to call from any thread, delivered on the UI thread.
    virtual void emit_sinal_progresso(int valor, const QString &texto) = 0;
    virtual void emit_sinal_final(const RunState &state) = 0;
};

struct UIEntries {
    QLineEdit *origem = nullptr;
    QLineEdit *destino = nullptr;
};

struct UIButtons {
    QPushButton *executar = nullptr;
};

// The window's context record. Every key is optional: a null pointer or an empty
// optional is an absent key. The record holds the window's own widgets, not copies.
struct UIContext {
    ContextRoot *root = nullptr;
    Logger *logger = nullptr;
    std::optional<QString> version;
    std::optional<UIEntries> entries;
    std::optional<UIButtons> buttons;
    QProgressBar *progressbar = nullptr;
    QLabel *status_label = nullptr;
    const config::TextsTable *config = nullptr;
};

// Lookups that require their key: they throw KeyError naming the missing key.
ContextRoot &_require_root(const UIContext &ctx);
QLineEdit &_require_entry_origem(const UIContext &ctx);
QLineEdit &_require_entry_destino(const UIContext &ctx);
QPushButton &_require_button_executar(const UIContext &ctx);
QProgressBar &_require_progressbar(const UIContext &ctx);
QLabel &_require_status_label(const UIContext &ctx);

// The event reporter's shape: logger, event code, level, message, extra record.
using EventReporter = void (*)(Logger *logger, const QString &code, const QString &level,
                               const std::optional<QString> &message,
                               const std::optional<nlohmann::ordered_json> &extra);

// The application logger "Trevalo", for the records of the run's worker thread.
extern Logger *const logger_std;

// Whether the organiser can be called. It is linked into the program, so obtaining it
// cannot fail; the Run action still checks the flag.
extern const bool BACKUP_MODULE_OK;

// The module's event reporter: logger_config::log_event. _noop_log_event is the
// stand-in that drops every record.
extern EventReporter log_event;
void _noop_log_event(Logger *logger, const QString &code, const QString &level,
                     const std::optional<QString> &message,
                     const std::optional<nlohmann::ordered_json> &extra) noexcept;

// The language letter ("p", "i", "e") of the window's current language; "p" without a
// window or for any value outside the known ones (compared exactly, after trimming).
QString _lang_prefix_from_ctx(const UIContext &ctx);

// The window's text for `key` in its current language, or `fallback` when there is no
// texts table or no such entry.
QString _t(const UIContext &ctx, const QString &key, const QString &fallback);

// The message of a failure (its own message for trv::Error, what() otherwise); the
// empty text for no failure.
QString _failure_message(const std::exception *exc);

// The text that a failure box shows for `exc`: its message, trimmed.
QString _format_user_error(const UIContext &ctx, const std::exception *exc);

// Filter of the open-file dialog: media types, ZIP archives alone, or any file.
extern const QString media_filter;

// The pickers: open a Qt dialog over the window and write the chosen path, unchanged,
// into the source or destination field; a cancelled dialog changes nothing.
void selecionar_origem_pasta(const UIContext &ctx);
void selecionar_origem_arquivo(const UIContext &ctx);
void selecionar_destino_pasta(const UIContext &ctx);

// The Run action, its worker and the end of a run live in ui_actions_run.h.

}  // namespace ui_actions
