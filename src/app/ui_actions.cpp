/*
 * Gives the window's actions their widgets, texts and chosen paths out of a context record in
 * which each key may be absent. The lookups turn a missing key into a KeyError that names it,
 * whereas the text functions degrade: without a window the language letter is "p", and without a
 * texts table the caller's fallback is returned. A picker needs the window first, as parent of its
 * dialog, and looks up the target field only after a path was chosen.
 */
#include "ui_actions.h"

#include <QFileDialog>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>

#include "config.h"
#include "logger_config.h"

namespace ui_actions {

namespace {

// Shared end of the pointer lookups: the reference it returns is never null, and `key` appears in
// the error text, which for "entries/origem" reads: context record has no "entries/origem".
template <typename T>
T &required(T *value, const char *key) {
    if (value == nullptr) {
        throw KeyError(QStringLiteral("context record has no \"%1\"").arg(QLatin1String(key)));
    }
    return *value;
}

const UIEntries &requiredEntries(const UIContext &ctx) {
    // An absent group is reported as "entries", an absent field inside it as "entries/origem", so
    // the error tells the two cases apart.
    if (!ctx.entries) {
        throw KeyError(QStringLiteral("context record has no \"entries\""));
    }
    return *ctx.entries;
}

}  // namespace

ContextRoot &_require_root(const UIContext &ctx) {
    return required(ctx.root, "root");
}

QLineEdit &_require_entry_origem(const UIContext &ctx) {
    return required(requiredEntries(ctx).origem, "entries/origem");
}

QLineEdit &_require_entry_destino(const UIContext &ctx) {
    return required(requiredEntries(ctx).destino, "entries/destino");
}

QPushButton &_require_button_executar(const UIContext &ctx) {
    if (!ctx.buttons) {
        throw KeyError(QStringLiteral("context record has no \"buttons\""));
    }
    return required(ctx.buttons->executar, "buttons/executar");
}

QProgressBar &_require_progressbar(const UIContext &ctx) {
    return required(ctx.progressbar, "progressbar");
}

QLabel &_require_status_label(const UIContext &ctx) {
    return required(ctx.status_label, "status_label");
}

Logger *const logger_std = &logging_facility::getLogger(logger_config::APP_NAME);

const bool BACKUP_MODULE_OK = true;

void _noop_log_event(Logger *, const QString &, const QString &, const std::optional<QString> &,
                     const std::optional<nlohmann::ordered_json> &) noexcept {}

EventReporter log_event = &logger_config::log_event;

QString _lang_prefix_from_ctx(const UIContext &ctx) {
    // Without a window the text is empty, matches none of the names below and falls through to the
    // final "p".
    const QString lang = ctx.root != nullptr ? ctx.root->current_language().trimmed() : QString();
    if (lang == u"arq1.txt" || lang == u"pt-BR") {
        return QStringLiteral("p");
    }
    if (lang == u"arq2.txt" || lang == u"en-US") {
        return QStringLiteral("i");
    }
    if (lang == u"arq3.txt" || lang == u"es-ES") {
        return QStringLiteral("e");
    }
    return QStringLiteral("p");
}

QString _t(const UIContext &ctx, const QString &key, const QString &fallback) {
    if (ctx.config == nullptr) {
        return fallback;
    }
    // The letter is put directly before the key: with "arq2.txt" current, the key "Erro" is looked
    // up as "iErro".
    return ctx.config->get(_lang_prefix_from_ctx(ctx) + key, fallback);
}

QString _failure_message(const std::exception *exc) {
    if (exc == nullptr) {
        return {};
    }
    // The cast finds the project's own errors behind the base pointer and takes their text as it
    // is; the text of other exceptions is read as UTF-8.
    if (const auto *error = dynamic_cast<const trv::Error *>(exc)) {
        return error->message();
    }
    return QString::fromUtf8(exc->what());
}

QString _format_user_error(const UIContext &, const std::exception *exc) {
    return _failure_message(exc).trimmed();
}

// Qt splits the choices at ";;" and the patterns inside the brackets at blanks, so a new extension
// must stay within the first pair of brackets.
const QString media_filter = QStringLiteral(
    "Mídias (*.zip *.mp4 *.m4v *.mkv *.avi *.mov *.wmv *.webm *.flv *.mpg *.mpeg *.m2ts *.mts *.ts "
    "*.vob *.ogv *.3gp *.jpg *.jpeg *.png *.gif *.webp *.bmp *.tif *.tiff *.heic *.heif *.svg *.pdf "
    "*.eps *.ai *.raw *.dng *.cr2 *.nef *.arw *.orf *.rw2 *.raf *.pef *.srw);;ZIP (*.zip);;Todos (*.*)");

namespace {

// Both folder pickers: the dialog's answer replaces the whole field, unless cancelled.
void pickFolderInto(const UIContext &ctx, const QString &caption, QLineEdit &(*field)(const UIContext &)) {
    // The field comes in as a lookup function, not as a widget, so a cancelled dialog returns
    // before a missing field could raise KeyError.
    const QString chosen = QFileDialog::getExistingDirectory(_require_root(ctx).dialog_parent(), caption);
    if (chosen.isEmpty()) {
        return;
    }
    field(ctx).setText(chosen);
}

}  // namespace

void selecionar_origem_pasta(const UIContext &ctx) {
    pickFolderInto(ctx, QStringLiteral("Selecione a pasta de origem"), &_require_entry_origem);
}

void selecionar_destino_pasta(const UIContext &ctx) {
    pickFolderInto(ctx, QStringLiteral("Selecione a pasta de destino"), &_require_entry_destino);
}

void selecionar_origem_arquivo(const UIContext &ctx) {
    const QString chosen = QFileDialog::getOpenFileName(_require_root(ctx).dialog_parent(),
                                                        QStringLiteral("Selecione o arquivo (ZIP ou mídia)"),
                                                        QString(), media_filter);
    if (chosen.isEmpty()) {
        return;
    }
    _require_entry_origem(ctx).setText(chosen);
}

}  // namespace ui_actions
