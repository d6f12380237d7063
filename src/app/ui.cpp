/*
 * Builds the program's fixed-size window and ties its buttons to the backup actions and the stored
 * language setting. criar_interface creates the application and the window and runs the event
 * loop. The window's constructor lays out the widgets, fills the shared ctx that the action
 * functions receive, then loads the stored language and applies its texts. Progress and the end of
 * a run arrive as signals, whose slots update the widgets. Click and signal handlers pass through
 * _run_guarded, which keeps exceptions out of Qt's event dispatch.
 */
#include "ui.h"

#include <QApplication>
#include <QCloseEvent>
#include <QColor>
#include <QCoreApplication>
#include <QFileInfo>
#include <QGraphicsDropShadowEffect>
#include <QHBoxLayout>
#include <QIcon>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QProgressBar>
#include <QPushButton>
#include <QSize>
#include <QTimer>
#include <QVBoxLayout>

#include "code_points.h"
#include "config.h"
#include "config_secure.h"
#include "logger_config.h"
#include "ui_actions_run.h"
#include "ui_settings.h"

namespace ui {

using nlohmann::ordered_json;

// Bound once during static initialisation; the window also hands this logger to the actions
// through ctx.
Logger *const _LOGGER = &logging_facility::getLogger(QStringLiteral("trv.ui"));

// A variable rather than a function, so assigning another reporter redirects the events that the
// code below sends.
ui_actions::EventReporter log_event = &logger_config::log_event;

// Joins code, message and compact JSON with single spaces and logs the result directly. An absent
// message or extra leaves its place empty but keeps the separators: code "A" with neither gives
// "A" followed by two spaces.
void _fallback_log_event(Logger *logger, const QString &code, const QString &level,
                         const std::optional<QString> &message, const std::optional<ordered_json> &extra,
                         bool exc_info) {
    if (logger == nullptr) {
        // This reporter checks nothing else, but a missing logger must not crash the window.
        throw trv::ValueError(QStringLiteral("event \"%1\" has no logger to go to").arg(code));
    }
    using logging_facility::Level;
    // An unknown level name stays Info. The comparison is case-sensitive, so "ERROR" is also
    // logged as Info.
    Level picked = Level::Info;
    if (level == u"debug") {
        picked = Level::Debug;
    } else if (level == u"warning" || level == u"warn") {
        picked = Level::Warning;
    } else if (level == u"error" || level == u"exception") {
        picked = Level::Error;
    } else if (level == u"critical" || level == u"fatal") {
        picked = Level::Critical;
    }
    // JSON null, {} and [] count as no extra. A scalar such as 0 or false is still written,
    // because empty() is false for it.
    const bool hasExtra = extra && !extra->is_null() && !extra->empty();
    logging_facility::LogRecord record;
    record.level = picked;
    record.message = code + u' ' + message.value_or(QString()) + u' ' +
                     (hasExtra ? QString::fromStdString(extra->dump()) : QString());
    if (exc_info) {
        // Outside a catch block current_exception() is null, so exc_info then adds nothing to the
        // record.
        if (auto current = std::current_exception()) {
            record.exception = logger_config::describe_exception(current);
        }
    }
    logger->log(std::move(record));
}

// Exceptions must not unwind through Qt's signal delivery, so whatever the handler throws is
// caught here, including types not derived from std::exception. Because of noexcept, an exception
// from handle_uncaught_exception itself would terminate the process.
void _run_guarded(const std::function<void()> &handler) noexcept {
    try {
        handler();
    } catch (...) {
        logger_config::handle_uncaught_exception(std::current_exception());
    }
}

// Resolves against the executable's folder, not the working directory, so the place the program is
// started from does not matter. Qt needs the application object to exist before this is called.
QString resource_path(const QString &relative_path) {
    return QCoreApplication::applicationDirPath() + u'/' + relative_path;
}

namespace {

// Absent, empty, zero and false all count as "nothing given".
bool isFalsy(const QVariant &value) {
    if (!value.isValid() || value.isNull()) {
        return true;
    }
    switch (value.typeId()) {
        case QMetaType::Bool:
            return !value.toBool();
        case QMetaType::Int:
        case QMetaType::UInt:
        case QMetaType::LongLong:
        case QMetaType::ULongLong:
        case QMetaType::Double:
        case QMetaType::Float:
            return value.toDouble() == 0.0;
        default:
            // For other types the text decides: the strings "0" and "false" are not falsy, while a
            // value with no text form is.
            return value.toString().isEmpty();
    }
}

// A stored JSON value as the settings record gives it: nothing, or its textual form.
QVariant jsonToVariant(const ordered_json &value) {
    // The invalid variant returned here is what isFalsy takes as nothing given.
    if (value.is_null()) {
        return {};
    }
    if (value.is_string()) {
        return QString::fromStdString(value.get<std::string>());
    }
    if (value.is_boolean()) {
        return value.get<bool>();
    }
    if (value.is_number()) {
        return value.get<double>();
    }
    // Arrays and objects end up here: empty ones count as absent, others become their JSON text.
    return value.empty() ? QVariant() : QVariant(QString::fromStdString(value.dump()));
}

QStringList names(std::initializer_list<const char16_t *> items) {
    QStringList list;
    for (const char16_t *item : items) {
        list.append(QString::fromUtf16(item));
    }
    return list;
}

// Language names and codes that stand for each language value, lower case.
const QStringList PT_NAMES = names({u"pt-br", u"pt_br", u"pt", u"portugues", u"português", u"arq1", u"p"});
const QStringList EN_NAMES = names({u"en-us", u"en_us", u"en", u"english", u"arq2", u"i"});
const QStringList ES_NAMES = names({u"es-es", u"es_es", u"es", u"espanol", u"español", u"arq3", u"e"});

}  // namespace

// Reduces a value to one of three file names, so callers can use the result unchecked. " EN_US "
// is trimmed and lowered to "en_us", found in EN_NAMES, and gives arq2.txt; an unknown name such
// as "fr" falls through to arq1.txt.
QString _sanitize_lang_file(const QVariant &value) {
    const QString text = isFalsy(value) ? QString() : value.toString().trimmed();
    if (text.isEmpty()) {
        return QStringLiteral("arq1.txt");
    }
    const QString lower = text.toLower();
    if (lower == u"arq1.txt" || lower == u"arq2.txt" || lower == u"arq3.txt") {
        return lower;
    }
    if (PT_NAMES.contains(lower)) {
        return QStringLiteral("arq1.txt");
    }
    if (EN_NAMES.contains(lower)) {
        return QStringLiteral("arq2.txt");
    }
    if (ES_NAMES.contains(lower)) {
        return QStringLiteral("arq3.txt");
    }
    return QStringLiteral("arq1.txt");
}

// Gives the letter that starts the text keys of a language. The value is sanitised first, so codes
// work as well as file names: "es" becomes arq3.txt and gives "e".
QString _lang_prefix(const QVariant &lang_file) {
    const QString lang = _sanitize_lang_file(lang_file);
    if (lang == u"arq2.txt") {
        return QStringLiteral("i");
    }
    if (lang == u"arq3.txt") {
        return QStringLiteral("e");
    }
    return QStringLiteral("p");
}

// The three build values are escaped because they land in rich text, and the address sits inside a
// quoted attribute, where a bare quotation mark would end it early. The link's wording is the same
// in each language.
QString _footer_html() {
    const QString maker = QString::fromUtf8(TREVALO_FOOTER_MAKER).toHtmlEscaped();
    const QString privacy = QString::fromUtf8(TREVALO_PRIVACY_POLICY_URL).toHtmlEscaped();
    const QString support = QString::fromUtf8(TREVALO_SUPPORT_CONTACT).toHtmlEscaped();
    return maker + QStringLiteral(" • v") + VERSION + QStringLiteral(" • <a href=\"") + privacy +
           QStringLiteral(
               "\" style=\"color:#d7d7d7; text-decoration:none;\">Política de Privacidade</a> • ") +
           support;
}

namespace {

const QString HEADER_STYLE =
    QStringLiteral("color: white; font-size: 22px; font-weight: 700; background: transparent;");
// GlassContainer's style sheet has no selector, so Qt applies it to the child widgets too. An
// explicit transparent background stops a child from painting its own tinted panel.
const QString TRANSPARENT_STYLE = QStringLiteral("background: transparent;");
const QString FLAG_STYLE = QStringLiteral(
    "QPushButton { background: transparent; border: none; }"
    "QPushButton:hover { background: rgba(255,255,255,0.15); border-radius: 6px; }");
const QString INPUT_STYLE = QStringLiteral(
    "QLineEdit { background: rgba(255,255,255,0.14); border-radius: 10px; padding: 9px 12px; "
    "border: 1px solid rgba(255,255,255,0.18); font-size: 15px; color: white; }"
    "QLineEdit:focus { border: 2px solid #0E6DFD; background: rgba(255,255,255,0.20); }");
const QString BUTTON_STYLE = QStringLiteral(
    "QPushButton { background-color: #0E6DFD; border-radius: 10px; padding: 9px 18px; color: white; "
    "font-size: 15px; font-weight: 600; }"
    "QPushButton:hover { background-color: #0B57D0; }"
    "QPushButton:pressed { background-color: #0949B0; }"
    "QPushButton:disabled { background-color: #4B5563; }");
const QString PROGRESS_STYLE = QStringLiteral(
    "QProgressBar { background: rgba(255,255,255,0.08); border-radius: 12px; height: 26px; color: white; "
    "font-weight: 600; text-align: center; }"
    "QProgressBar::chunk { background-color: #0E6DFD; border-radius: 12px; }");
const QString STATUS_STYLE = QStringLiteral("color: white; font-size: 14px; background: transparent;");
const QString FOOTER_STYLE = QStringLiteral("color:#d7d7d7; font-size:12px; background: transparent;");

QString labelStyle() {
    return QStringLiteral("color:white; font-size:") + QString::number(UI_LABEL_FONT_SIZE) +
           QStringLiteral("px; background: transparent;");
}

QLabel *makeFieldLabel(const QString &text) {
    auto *label = new QLabel(text);
    label->setStyleSheet(labelStyle());
    return label;
}

// A field row: no margins, Qt's default spacing, the widgets left to right.
QHBoxLayout *makeRow(std::initializer_list<QWidget *> widgets) {
    // The row and its widgets start without a parent. Adding the row to the container's layout
    // makes the container their owner, which later deletes them; a row left out of a layout would
    // have to be freed by hand.
    auto *row = new QHBoxLayout();
    row->setContentsMargins(0, 0, 0, 0);
    for (QWidget *widget : widgets) {
        row->addWidget(widget);
    }
    return row;
}

}  // namespace

GlassContainer::GlassContainer(int radius, QWidget *parent) : QWidget(parent), radius(radius) {
    // Qt paints a style-sheet background on a plain QWidget subclass only with this attribute or a
    // paintEvent that draws it.
    setAttribute(Qt::WA_StyledBackground);
    setStyleSheet(QStringLiteral("background: rgba(255, 255, 255, 0.04);border-radius: ") +
                  QString::number(radius) + QStringLiteral("px;"));
    // setGraphicsEffect takes ownership, and the effect covers the container with its children as
    // one picture.
    auto *sombra = new QGraphicsDropShadowEffect(this);
    sombra->setBlurRadius(35);
    sombra->setOffset(0, 3);
    sombra->setColor(QColor(0, 0, 0, 110));
    setGraphicsEffect(sombra);
}

// The order matters: ctx stores raw widget pointers and _aplicar_idioma writes to the labels and
// buttons, so the widgets must exist before either step. The texts set during construction are
// placeholders until the language is applied at the end.
TrevaloWindow::TrevaloWindow() : QWidget(nullptr) {
    log_event(_LOGGER, QStringLiteral("UI_CREATE"), QStringLiteral("info"),
              QStringLiteral("Main window created"), std::nullopt);
    // Stays in force when loading the settings fails, because _carregar_configuracoes assigns this
    // member only as its last step.
    idioma_atual = QStringLiteral("arq1.txt");
    setWindowTitle(QStringLiteral("Trevalo v") + VERSION);
    setFixedSize(880, 580);
    // Qt no longer fills the window with an opaque background, so paintEvent must cover the whole
    // rectangle or the desktop would show through.
    setAttribute(Qt::WA_TranslucentBackground);
    setStyleSheet(QStringLiteral("QWidget { font-family: 'Segoe UI'; }"));
    setWindowIcon(QIcon(resource_path(QStringLiteral("assets/icone.png"))));

    const QString bg_file = resource_path(QStringLiteral("assets/background.png"));
    // Without the picture bg_pixmap stays unset and paintEvent draws the plain colour alone.
    if (QFileInfo::exists(bg_file)) {
        bg_pixmap = QPixmap(bg_file);
    }

    auto *main_layout = new QVBoxLayout(this);
    main_layout->setContentsMargins(40, 35, 40, 35);
    // Created without a parent; addWidget on the window's layout makes the window its owner.
    container = new GlassContainer(25);
    main_layout->addWidget(container);

    auto *cont = new QVBoxLayout(container);
    cont->setContentsMargins(50, 30, 50, 30);
    cont->setSpacing(22);

    const config::TextsTable &texts = config::texts();

    auto *header_row = new QHBoxLayout();
    header_label = new QLabel(texts.get(QStringLiteral("pTituloHeader"), QStringLiteral("Trevalo")));
    header_label->setStyleSheet(HEADER_STYLE);
    auto *flags_widget = new QWidget();
    flags_widget->setStyleSheet(TRANSPARENT_STYLE);
    auto *fl = new QHBoxLayout(flags_widget);
    fl->setContentsMargins(0, 0, 0, 0);
    fl->setSpacing(8);
    btn_flag_pt = makeFlagButton(QStringLiteral("assets/arq1.png"));
    btn_flag_en = makeFlagButton(QStringLiteral("assets/arq2.png"));
    btn_flag_es = makeFlagButton(QStringLiteral("assets/arq3.png"));
    fl->addWidget(btn_flag_pt);
    fl->addWidget(btn_flag_en);
    fl->addWidget(btn_flag_es);
    header_row->addWidget(header_label);
    header_row->addStretch();
    header_row->addWidget(flags_widget);
    cont->addLayout(header_row);

    label_origem = makeFieldLabel(QStringLiteral("Origem:"));
    entry_origem = makeInput();
    btn_sel_origem = makeButton(QStringLiteral("Selecionar Pasta"));
    btn_sel_arquivo = makeButton(QStringLiteral("Selecionar Arquivo"));
    cont->addLayout(makeRow({label_origem, entry_origem, btn_sel_origem, btn_sel_arquivo}));

    label_destino = makeFieldLabel(QStringLiteral("Destino:"));
    entry_destino = makeInput();
    btn_sel_destino = makeButton(QStringLiteral("Selecionar Pasta"));
    cont->addLayout(makeRow({label_destino, entry_destino, btn_sel_destino}));

    progress_bar = new QProgressBar();
    // Hidden, like the status line, until _slot_progresso shows it with the first report.
    progress_bar->setVisible(false);
    progress_bar->setRange(0, 100);
    progress_bar->setStyleSheet(PROGRESS_STYLE);
    cont->addWidget(progress_bar);

    status_label = new QLabel(QString());
    status_label->setVisible(false);
    status_label->setStyleSheet(STATUS_STYLE);
    cont->addWidget(status_label);

    btn_executar = makeButton(QStringLiteral("Executar"));
    btn_executar->setFixedHeight(44);
    cont->addWidget(btn_executar, 0, Qt::AlignCenter);

    footer_label = new QLabel(QString());
    footer_label->setAlignment(Qt::AlignCenter);
    footer_label->setStyleSheet(FOOTER_STYLE);
    // Lets Qt open the privacy link in the system's browser; otherwise a click would only emit
    // linkActivated.
    footer_label->setOpenExternalLinks(true);
    footer_label->setTextFormat(Qt::RichText);
    cont->addWidget(footer_label);

    // ctx holds raw pointers to this window and its children, so no action may use it once the
    // window is gone.
    ctx.root = this;
    ctx.logger = _LOGGER;
    ctx.version = VERSION;
    ctx.entries = ui_actions::UIEntries{entry_origem, entry_destino};
    ctx.buttons = ui_actions::UIButtons{btn_executar};
    ctx.progressbar = progress_bar;
    ctx.status_label = status_label;
    // Only the address is kept, so the table from config::texts() must outlive the window.
    ctx.config = &texts;

    // Each connection owns its handler and has the window as context object, so Qt drops it when
    // the window is destroyed and the captured this does not dangle.
    const auto onClick = [this](QPushButton *button, std::function<void()> handler) {
        connect(button, &QPushButton::clicked, this,
                [handler = std::move(handler)] { _run_guarded(handler); });
    };
    onClick(btn_sel_origem, [this] { ui_actions::selecionar_origem_pasta(ctx); });
    onClick(btn_sel_arquivo, [this] { ui_actions::selecionar_origem_arquivo(ctx); });
    onClick(btn_sel_destino, [this] { ui_actions::selecionar_destino_pasta(ctx); });
    onClick(btn_executar, [this] { ui_actions::executar_backup(ctx); });
    onClick(btn_flag_pt, [this] { _trocar_idioma(QStringLiteral("arq1.txt")); });
    onClick(btn_flag_en, [this] { _trocar_idioma(QStringLiteral("arq2.txt")); });
    onClick(btn_flag_es, [this] { _trocar_idioma(QStringLiteral("arq3.txt")); });

    // With the window as context object, an emission from another thread is queued to the window's
    // thread, the only one allowed to touch widgets.
    connect(this, &TrevaloWindow::sinal_progresso, this, [this](int valor, const QString &texto) {
        _run_guarded([&] { _slot_progresso(valor, texto); });
    });
    connect(this, &TrevaloWindow::sinal_final, this,
            [this](const ui_actions::RunState &state) { _run_guarded([&] { _slot_final(state); }); });

    // Loading only sets idioma_atual, and the next call turns it into visible texts. In the
    // reverse order the window would show the default language whatever was stored.
    _carregar_configuracoes();
    _aplicar_idioma(idioma_atual);
    // A zero delay puts the first poll off until the event loop runs, after the constructor has
    // returned.
    QTimer::singleShot(0, this, [this] { _run_guarded([this] { _start_update_notice_poll(); }); });
}

// The 36 by 24 icon in a 42 by 28 button leaves an edge of 3 pixels at the sides and 2 above and
// below, where the hover tint shows. If the image is missing, the button still works but looks
// blank.
QPushButton *TrevaloWindow::makeFlagButton(const QString &asset) {
    auto *button = new QPushButton();
    button->setFixedSize(42, 28);
    button->setIconSize(QSize(36, 24));
    button->setCursor(Qt::PointingHandCursor);
    button->setFlat(true);
    button->setStyleSheet(FLAG_STYLE);
    button->setIcon(QIcon(resource_path(asset)));
    return button;
}

QLineEdit *TrevaloWindow::makeInput() {
    auto *input = new QLineEdit();
    _estilo_input(input);
    return input;
}

QPushButton *TrevaloWindow::makeButton(const QString &text) {
    auto *button = new QPushButton(text);
    _estilo_botao(button);
    return button;
}

void TrevaloWindow::_estilo_input(QLineEdit *widget) {
    widget->setStyleSheet(INPUT_STYLE);
}

void TrevaloWindow::_estilo_botao(QPushButton *widget) {
    widget->setStyleSheet(BUTTON_STYLE);
    widget->setCursor(Qt::PointingHandCursor);
}

// Paints the base colour first and the picture over it at 10 % opacity, stretched to the window
// without keeping its proportions. A white picture pixel lifts the red channel from 26 to about 49
// (26 × 0.9 + 255 × 0.1).
void TrevaloWindow::paintEvent(QPaintEvent *) {
    QPainter painter(this);
    painter.fillRect(rect(), QColor(26, 36, 48));
    // Both tests are needed: the file may be absent, or present but undecodable, which gives a
    // null pixmap.
    if (bg_pixmap && !bg_pixmap->isNull()) {
        painter.setOpacity(0.1);
        painter.drawPixmap(rect(), *bg_pixmap);
    }
}

// Saves before the window goes away. _salvar_configuracoes logs a std::exception instead of
// passing it on, so such a failure does not stop the window from closing.
void TrevaloWindow::closeEvent(QCloseEvent *event) {
    _salvar_configuracoes();
    QWidget::closeEvent(event);
}

// Expects valor within the bar's range of 0 to 100, since QProgressBar ignores a value outside it.
void TrevaloWindow::_slot_progresso(int valor, const QString &texto) {
    progress_bar->setVisible(true);
    status_label->setVisible(true);
    progress_bar->setValue(valor);
    // The number goes into the format as literal text, so 42 reads "42%"; the format therefore has
    // to be renewed with each report.
    progress_bar->setFormat(QString::number(valor) + u'%');
    status_label->setText(code_points::left(texto, 200));
}

// Hands over the same ctx that executar_backup was given, so the end of a run acts on the widgets
// it started with.
void TrevaloWindow::_slot_final(const ui_actions::RunState &state) {
    ui_actions::_finalizar_backup(ctx, state);
}

// Sets idioma_atual from the "idioma" key and changes no widget. A stored "en" gives arq2.txt; an
// absent record, a missing key or an empty value gives arq1.txt.
void TrevaloWindow::_carregar_configuracoes() {
    try {
        const ordered_json cfg = config_secure::carregar_config();
        // Null passes as nothing stored yet, whereas an array or a bare scalar is refused rather
        // than read as default settings.
        if (!cfg.is_null() && !cfg.is_object()) {
            throw trv::ValueError(QStringLiteral("the settings record is not a string-keyed record"));
        }
        QVariant idioma;
        if (cfg.is_object()) {
            if (const auto found = cfg.find("idioma"); found != cfg.end()) {
                idioma = jsonToVariant(*found);
            }
        }
        if (isFalsy(idioma)) {
            idioma = QStringLiteral("arq1.txt");
        }
        idioma_atual = _sanitize_lang_file(idioma.toString());
    } catch (const std::exception &error) {
        log_event(_LOGGER, QStringLiteral("UI_LOAD_ERROR"), QStringLiteral("warning"),
                  ui_actions::_failure_message(&error), std::nullopt);
    }
}

// Looks each text up under prefix plus key, so for arq2.txt the key "Origem" becomes "iOrigem";
// the second argument is the Portuguese fallback. It changes only what is displayed: idioma_atual
// and the stored record are left to the caller.
void TrevaloWindow::_aplicar_idioma(const QString &lang_file) {
    const QString prefix = _lang_prefix(lang_file);
    const config::TextsTable &texts = config::texts();
    const auto cfg = [&](const char *key, const QString &fallback) {
        return texts.get(prefix + QLatin1String(key), fallback);
    };
    header_label->setText(cfg("TituloHeader", QStringLiteral("Trevalo")));
    label_origem->setText(cfg("Origem", QStringLiteral("Origem:")));
    label_destino->setText(cfg("Diretorio", QStringLiteral("Destino:")));
    // Both folder buttons share the key "Selecione", so a change to that text shows on each of
    // them.
    btn_sel_origem->setText(cfg("Selecione", QStringLiteral("Selecionar Pasta")));
    btn_sel_destino->setText(cfg("Selecione", QStringLiteral("Selecionar Pasta")));
    btn_executar->setText(cfg("Backup", QStringLiteral("Executar")));
    btn_sel_arquivo->setText(cfg("SelecionarArquivo", QStringLiteral("Selecionar Arquivo")));
    // The constructor leaves the footer empty; this call fills it.
    footer_label->setText(_footer_html());
}

// idioma_atual must be set before saving, because _salvar_configuracoes writes the member and
// takes no argument. The flag buttons pass ready file names, which are stored here without being
// sanitised.
void TrevaloWindow::_trocar_idioma(const QString &lang_file) {
    idioma_atual = lang_file;
    _aplicar_idioma(lang_file);
    _salvar_configuracoes();
    // The nested braces make an object with one key, because nlohmann reads a list of pairs that
    // start with a string as an object. The event is also sent when saving has failed with a
    // logged error.
    log_event(_LOGGER, QStringLiteral("UI_LANG_CHANGED"), QStringLiteral("info"),
              QStringLiteral("Language changed"), ordered_json{{"lang_file", lang_file.toStdString()}});
}

// Reads the record again, changes one key and writes it back, so the other settings in it survive.
// If reading throws, the write is not reached and the stored record stays as it was.
void TrevaloWindow::_salvar_configuracoes() {
    try {
        ordered_json cfg = config_secure::carregar_config();
        // A null record, or one of another kind, is replaced by an empty object, since a string
        // key can be set only on an object or null.
        if (!cfg.is_object()) {
            cfg = ordered_json::object();
        }
        cfg["idioma"] = idioma_atual.toStdString();
        config_secure::salvar_config(cfg);
    } catch (const std::exception &error) {
        log_event(_LOGGER, QStringLiteral("UI_SAVE_ERROR"), QStringLiteral("warning"),
                  ui_actions::_failure_message(&error), std::nullopt);
    }
}

// QApplication keeps the reference to argc and may remove options it recognises from argv, so both
// must stay valid for as long as app lives.
int criar_interface(int &argc, char **argv) {
    QApplication app(argc, argv);
    // Declared after app and so destroyed before it, as Qt requires of widgets.
    TrevaloWindow window;
    window.show();
    const int exit_code = app.exec();
    // Called while app and window still exist; returning destroys both, and with them the ctx that
    // the actions work on.
    ui_actions::_end_process_if_worker_running(exit_code);
    return exit_code;
}

}  // namespace ui
