#pragma once

// The program's main window: a fixed-size dark window with one translucent glass
// panel holding the header with the language flags, the source and destination rows,
// the progress display, the Run button and the footer.

#include <QPixmap>
#include <QString>
#include <QVariant>
#include <QWidget>
#include <functional>
#include <optional>

#include "ui_actions.h"

class QLabel;
class QLineEdit;
class QProgressBar;
class QPushButton;
class QTimer;

namespace ui {

using logging_facility::Logger;

// The window's version text (title, footer, context record). Log records carry
// logger_config::APP_VERSION instead.
inline const QString VERSION = QStringLiteral("1.1.0");
// Font size, in pixels, of the two field labels.
inline constexpr int UI_LABEL_FONT_SIZE = 16;
// The window's logger "trv.ui": outside the application logger, so its records never
// reach the log file.
extern Logger *const _LOGGER;

// The window's event reporter, chosen once: logger_config::log_event. The fallback
// below writes the code, the message and the extra into one plain record instead.
extern ui_actions::EventReporter log_event;
// Text "code message extra" (both blanks always there) at the level named exactly by
// `level` ("warn", "exception" and "fatal" are accepted too; others give info). With
// `exc_info` the record carries the failure being handled. Throws trv::ValueError
// when `logger` is null.
void _fallback_log_event(Logger *logger, const QString &code, const QString &level = QStringLiteral("info"),
                         const std::optional<QString> &message = std::nullopt,
                         const std::optional<nlohmann::ordered_json> &extra = std::nullopt,
                         bool exc_info = false);

// Runs a handler that the event loop calls (button, slot, timer). A failure that
// escapes it goes to the process-wide hook for uncaught exceptions and the event loop
// goes on: Qt cannot carry an exception out of its event dispatch.
void _run_guarded(const std::function<void()> &handler) noexcept;

// The folder of the program file joined with `relative_path`; not normalised, not
// tested for existence. Needs the application object.
QString resource_path(const QString &relative_path);

// One of "arq1.txt", "arq2.txt", "arq3.txt" for any value: the three values
// themselves, a few language names and codes (any letter case, trimmed), and
// "arq1.txt" for everything else.
QString _sanitize_lang_file(const QVariant &value);
// "p", "i" or "e" for the normalised language value.
QString _lang_prefix(const QVariant &lang_file);

// The translucent panel: white at 4 % opacity with rounded corners and a soft shadow.
class GlassContainer : public QWidget {
    Q_OBJECT
public:
    explicit GlassContainer(int radius = 25, QWidget *parent = nullptr);

    int radius;
};

class TrevaloWindow : public QWidget, public ui_actions::ContextRoot {
    Q_OBJECT
public:
    TrevaloWindow();

    // ContextRoot
    QWidget *dialog_parent() override { return this; }
    QString current_language() const override { return idioma_atual; }
    void emit_sinal_progresso(int valor, const QString &texto) override {
        Q_EMIT sinal_progresso(valor, texto);
    }
    void emit_sinal_final(const ui_actions::RunState &state) override { Q_EMIT sinal_final(state); }

    void _estilo_input(QLineEdit *widget);
    void _estilo_botao(QPushButton *widget);

    // Language: read at start, applied to the widgets, switched by the flags, stored.
    void _trocar_idioma(const QString &lang_file);
    void _aplicar_idioma(const QString &lang_file);
    void _carregar_configuracoes();
    void _salvar_configuracoes();

    // Update notice: a short poll of the update outcome, then one modal notice.
    void _start_update_notice_poll();
    void _poll_update_notice();
    void _show_update_notice_modal(const QString &latest_version, const QString &download_url);

    QString idioma_atual;
    std::optional<QPixmap> bg_pixmap;
    GlassContainer *container = nullptr;
    QLabel *header_label = nullptr;
    QPushButton *btn_flag_pt = nullptr;
    QPushButton *btn_flag_en = nullptr;
    QPushButton *btn_flag_es = nullptr;
    QLabel *label_origem = nullptr;
    QLineEdit *entry_origem = nullptr;
    QPushButton *btn_sel_origem = nullptr;
    QPushButton *btn_sel_arquivo = nullptr;
    QLabel *label_destino = nullptr;
    QLineEdit *entry_destino = nullptr;
    QPushButton *btn_sel_destino = nullptr;
    QProgressBar *progress_bar = nullptr;
    QLabel *status_label = nullptr;
    QPushButton *btn_executar = nullptr;
    QLabel *footer_label = nullptr;
    ui_actions::UIContext ctx;
    int _update_notice_deadline_ms = 10000;
    int _update_notice_elapsed_ms = 0;
    bool _update_notice_shown = false;
    QTimer *_update_notice_timer = nullptr;

Q_SIGNALS:
    // A run's progress report and its end, emitted by the run's worker thread.
    void sinal_progresso(int valor, const QString &texto);
    void sinal_final(const ui_actions::RunState &state);

public Q_SLOTS:
    void _slot_progresso(int valor, const QString &texto);
    void _slot_final(const ui_actions::RunState &state);

protected:
    void paintEvent(QPaintEvent *event) override;
    void closeEvent(QCloseEvent *event) override;

private:
    QPushButton *makeFlagButton(const QString &asset);
    QLineEdit *makeInput();
    QPushButton *makeButton(const QString &text);
};

// The footer's one line, the same in every language: the maker's notice, the version,
// the privacy-policy link and the support contact.
QString _footer_html();

// Creates the application object with the process arguments, shows one window and
// runs the event loop; returns the loop's exit code.
int criar_interface(int &argc, char **argv);

}  // namespace ui
