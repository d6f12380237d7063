// The main window on Qt's offscreen platform: construction and look, the language
// switch and its settings document, the progress slots, the signals across threads,
// and the window without its pictures.

#include <gtest/gtest.h>

#include <QApplication>
#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QGraphicsDropShadowEffect>
#include <QHBoxLayout>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QProcess>
#include <QProgressBar>
#include <QPushButton>
#include <QTest>
#include <QThread>
#include <QVBoxLayout>
#include <nlohmann/json.hpp>
#include <thread>

#include "config.h"
#include "logger_config.h"
#include "test_support.h"
#include "ui.h"
#include "window_test_env.h"
#include "window_test_support.h"

using ui::TrevaloWindow;
using window_test::RecordCapture;
using window_test::settingsPath;

namespace {

// Initialising this variable registers the environment before the tests run; the test framework
// then owns the object and deletes it.
const auto *const environment = testing::AddGlobalTestEnvironment(new window_test::WindowEnvironment);

class WindowTest : public testing::Test {
protected:
    // Reset on both sides, so a test neither inherits a settings document nor leaves one,
    // including the folder that some tests put in its place.
    void SetUp() override { window_test::resetSettings(); }
    void TearDown() override { window_test::resetSettings(); }

    // Call it before building the window, which reads the stored language during construction.
    static void storeSettings(const QByteArray &document) {
        test_support::writeFile(settingsPath(), document);
    }

    static nlohmann::ordered_json storedSettings() {
        // A missing or broken document makes parse() throw, which fails the test. Members of
        // ordered_json keep their order and are compared in it, so the expected documents must
        // list their keys in the stored order.
        const QByteArray bytes = test_support::readFile(settingsPath());
        return nlohmann::ordered_json::parse(bytes.toStdString());
    }
};

QString str(const char *utf8) {
    return QString::fromUtf8(utf8);
}

// The texts the window shows, in the order header, source label, destination label,
// source folder button, file button, destination folder button, Run button.
QStringList shownTexts(const TrevaloWindow &w) {
    return {w.header_label->text(),   w.label_origem->text(),    w.label_destino->text(),
            w.btn_sel_origem->text(), w.btn_sel_arquivo->text(), w.btn_sel_destino->text(),
            w.btn_executar->text()};
}

const QStringList PORTUGUESE = {str("Lumeira - Suas Imagens, sua história"),
                                str("Origem:"),
                                str("Pasta Destino:"),
                                str("Selecionar Pasta"),
                                str("Selecionar Arquivo"),
                                str("Selecionar Pasta"),
                                str("Executar")};
const QStringList ENGLISH = {str("Lumeira \u2013 Your Images, Your Story"),
                             str("Source:"),
                             str("Destination Folder:"),
                             str("Select Folder"),
                             str("Select File"),
                             str("Select Folder"),
                             str("Run")};
const QStringList SPANISH = {str("Lumeira \u2013 Tus Imágenes, tu historia"),
                             str("Origen:"),
                             str("Carpeta de Destino:"),
                             str("Seleccionar Carpeta"),
                             str("Seleccionar Archivo"),
                             str("Seleccionar Carpeta"),
                             str("Ejecutar")};

TEST_F(WindowTest, ConstructionGivesTheIdleWindow) {
    TrevaloWindow w;
    w.show();
    // The visibility checks below need a window that is really on show, so the test stops here if
    // it does not appear.
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&w));

    EXPECT_EQ(w.windowTitle(), str("Trevalo v1.1.0"));
    EXPECT_EQ(w.size(), QSize(880, 580));
    EXPECT_EQ(w.minimumSize(), QSize(880, 580));
    EXPECT_EQ(w.maximumSize(), QSize(880, 580));
    // Equal minimum and maximum sizes fix the window: the request for 1000 by 700 is clamped back
    // to 880 by 580.
    w.resize(1000, 700);
    EXPECT_EQ(w.size(), QSize(880, 580));
    EXPECT_TRUE(w.testAttribute(Qt::WA_TranslucentBackground));
    EXPECT_EQ(w.idioma_atual, str("arq1.txt"));

    // Only the progress display is hidden; nothing is disabled.
    EXPECT_TRUE(w.progress_bar->isHidden());
    // isHidden() tells that the widget itself was hidden; !isVisible() would also hold for a child
    // whose window is not shown.
    EXPECT_TRUE(w.status_label->isHidden());
    EXPECT_EQ(w.progress_bar->minimum(), 0);
    EXPECT_EQ(w.progress_bar->maximum(), 100);
    EXPECT_TRUE(w.status_label->text().isEmpty());
    for (QWidget *widget : std::initializer_list<QWidget *>{
             w.header_label, w.btn_flag_pt, w.btn_flag_en, w.btn_flag_es, w.label_origem, w.entry_origem,
             w.btn_sel_origem, w.btn_sel_arquivo, w.label_destino, w.entry_destino, w.btn_sel_destino,
             w.btn_executar, w.footer_label}) {
        // True only when the widget and all its parents up to the window are shown.
        EXPECT_TRUE(widget->isVisible()) << widget->metaObject()->className();
        EXPECT_TRUE(widget->isEnabled()) << widget->metaObject()->className();
        EXPECT_TRUE(w.isAncestorOf(widget));
    }
    EXPECT_TRUE(w.entry_origem->text().isEmpty());
    EXPECT_TRUE(w.entry_destino->text().isEmpty());
    EXPECT_TRUE(w.entry_origem->placeholderText().isEmpty());
    EXPECT_EQ(shownTexts(w), PORTUGUESE);
    EXPECT_EQ(w.btn_executar->height(), 44);

    // The flags: empty flat buttons at the header's right edge, Portuguese first.
    for (QPushButton *flag : {w.btn_flag_pt, w.btn_flag_en, w.btn_flag_es}) {
        EXPECT_EQ(flag->size(), QSize(42, 28));
        // The picture is 6 pixels narrower and 4 lower than the button, which leaves a rim around
        // it.
        EXPECT_EQ(flag->iconSize(), QSize(36, 24));
        EXPECT_TRUE(flag->isFlat());
        EXPECT_TRUE(flag->text().isEmpty());
        // An icon whose picture could not be loaded gives a null pixmap, so this proves that the
        // file was found and read.
        EXPECT_FALSE(flag->icon().pixmap(QSize(36, 24)).isNull());
        EXPECT_EQ(flag->cursor().shape(), Qt::PointingHandCursor);
    }
    // Positions are mapped to window coordinates, since pos() counts from the direct parent and
    // would not compare between widgets with different parents.
    const QPoint pt = w.btn_flag_pt->mapTo(&w, QPoint());
    const QPoint en = w.btn_flag_en->mapTo(&w, QPoint());
    const QPoint es = w.btn_flag_es->mapTo(&w, QPoint());
    EXPECT_LT(pt.x(), en.x());
    EXPECT_LT(en.x(), es.x());
    // The first flag starts to the right of the header label's right edge, so the two do not
    // overlap.
    EXPECT_GT(pt.x(), w.header_label->mapTo(&w, QPoint()).x() + w.header_label->width());
    EXPECT_FALSE(w.windowIcon().pixmap(QSize(32, 32)).isNull());
    // Must hold before the pixmap is dereferenced. A present but null pixmap is a different state:
    // the file exists but holds no picture, as the MissingAssets test shows.
    ASSERT_TRUE(w.bg_pixmap.has_value());
    EXPECT_FALSE(w.bg_pixmap->isNull());
}

TEST_F(WindowTest, StyleSheetsAndGeometryAreTheDesignedOnes) {
    TrevaloWindow w;
    EXPECT_EQ(w.styleSheet(), str("QWidget { font-family: 'Segoe UI'; }"));
    EXPECT_EQ(w.container->radius, 25);
    EXPECT_EQ(w.container->styleSheet(), str("background: rgba(255, 255, 255, 0.04);border-radius: 25px;"));
    EXPECT_TRUE(w.container->testAttribute(Qt::WA_StyledBackground));
    const auto *shadow = qobject_cast<QGraphicsDropShadowEffect *>(w.container->graphicsEffect());
    // The cast gives null for a missing effect as well as for one of another type, and the lines
    // below dereference it.
    ASSERT_NE(shadow, nullptr);
    EXPECT_EQ(shadow->blurRadius(), 35);
    EXPECT_EQ(shadow->offset(), QPointF(0, 3));
    EXPECT_EQ(shadow->color(), QColor(0, 0, 0, 110));

    // Of the 880 by 580 window these margins leave 800 by 510 for the one item in the layout.
    EXPECT_EQ(w.layout()->contentsMargins(), QMargins(40, 35, 40, 35));
    EXPECT_EQ(w.layout()->count(), 1);
    EXPECT_EQ(w.container->layout()->contentsMargins(), QMargins(50, 30, 50, 30));
    EXPECT_EQ(w.container->layout()->spacing(), 22);

    // Compared as exact text. Adjacent literals join without a separator, so the missing space in
    // "}QPushButton:hover" is part of the expected sheet, and a change of spacing alone fails the
    // test.
    const QString button =
        str("QPushButton { background-color: #0E6DFD; border-radius: 10px; padding: 9px 18px; color: white; "
            "font-size: 15px; font-weight: 600; }QPushButton:hover { background-color: #0B57D0; }"
            "QPushButton:pressed { background-color: #0949B0; }QPushButton:disabled { background-color: "
            "#4B5563; }");
    for (QPushButton *b : {w.btn_sel_origem, w.btn_sel_arquivo, w.btn_sel_destino, w.btn_executar}) {
        EXPECT_EQ(b->styleSheet(), button);
        EXPECT_EQ(b->cursor().shape(), Qt::PointingHandCursor);
    }
    for (QLineEdit *e : {w.entry_origem, w.entry_destino}) {
        // Only the start of the focus rule is pinned down; the rest of the entry's style may
        // change freely.
        EXPECT_TRUE(e->styleSheet().contains(str("QLineEdit:focus { border: 2px solid #0E6DFD;")));
    }
    for (QLabel *l : {w.label_origem, w.label_destino}) {
        EXPECT_EQ(l->styleSheet(), str("color:white; font-size:16px; background: transparent;"));
    }
    EXPECT_EQ(w.header_label->styleSheet(),
              str("color: white; font-size: 22px; font-weight: 700; background: transparent;"));
    EXPECT_EQ(w.status_label->styleSheet(), str("color: white; font-size: 14px; background: transparent;"));
    EXPECT_EQ(w.footer_label->styleSheet(), str("color:#d7d7d7; font-size:12px; background: transparent;"));
    EXPECT_EQ(w.footer_label->textFormat(), Qt::RichText);
    EXPECT_TRUE(w.footer_label->openExternalLinks());
    EXPECT_EQ(w.footer_label->alignment(), Qt::AlignCenter);
}

TEST_F(WindowTest, FooterCarriesMakerVersionPrivacyLinkAndSupport) {
    TrevaloWindow w;
    const QString footer = w.footer_label->text();
    // The label shows the function's result unchanged, so the checks below hold for both.
    EXPECT_EQ(footer, ui::_footer_html());
    EXPECT_TRUE(footer.contains(str(" • v1.1.0 • <a href=\"")));
    EXPECT_TRUE(footer.contains(
        str("\" style=\"color:#d7d7d7; text-decoration:none;\">Política de Privacidade</a> • ")));
    EXPECT_TRUE(footer.contains(str(".example")));
    // Some text must follow the last bullet; an empty closing part would leave the separator at
    // the end.
    EXPECT_FALSE(footer.endsWith(str(" • ")));
}

TEST_F(WindowTest, TheContextRecordHoldsTheWindowsOwnWidgets) {
    TrevaloWindow w;
    const ui_actions::UIContext &ctx = w.ctx;
    EXPECT_EQ(ctx.root, static_cast<ui_actions::ContextRoot *>(&w));
    EXPECT_EQ(ctx.root->dialog_parent(), &w);
    EXPECT_EQ(ctx.logger, ui::_LOGGER);
    EXPECT_EQ(ctx.logger->name(), str("trv.ui"));
    EXPECT_EQ(ctx.version, str("1.1.0"));
    // Both parts are dereferenced below, so an absent one has to stop the test here.
    ASSERT_TRUE(ctx.entries && ctx.buttons);
    EXPECT_EQ(ctx.entries->origem, w.entry_origem);
    EXPECT_EQ(ctx.entries->destino, w.entry_destino);
    EXPECT_EQ(ctx.buttons->executar, w.btn_executar);
    EXPECT_EQ(ctx.progressbar, w.progress_bar);
    EXPECT_EQ(ctx.status_label, w.status_label);
    // Compares addresses: the context points at the shared text table and holds no copy.
    EXPECT_EQ(ctx.config, &config::texts());

    // Writing through the context shows up in the window, since both point at the same entry
    // field.
    ctx.entries->origem->setText(str("/fotos/2019"));
    EXPECT_EQ(w.entry_origem->text(), str("/fotos/2019"));
    // The context asks the window at the time of the call, so a language set after construction is
    // seen.
    w.idioma_atual = str("arq3.txt");
    EXPECT_EQ(ctx.root->current_language(), str("arq3.txt"));
}

TEST_F(WindowTest, EachFlagShowsItsLanguageStoresItAndLogsTheChange) {
    struct Case {
        // A pointer to member lets the table name the buttons before a window exists; w.*c.flag
        // picks the real one in the loop.
        QPushButton *TrevaloWindow::*flag;
        const char *value;
        const QStringList *texts;
    };
    const Case cases[] = {
        {&TrevaloWindow::btn_flag_en, "arq2.txt", &ENGLISH},
        {&TrevaloWindow::btn_flag_es, "arq3.txt", &SPANISH},
        {&TrevaloWindow::btn_flag_pt, "arq1.txt", &PORTUGUESE},
        {&TrevaloWindow::btn_flag_pt, "arq1.txt", &PORTUGUESE}};  // the language already shown
    TrevaloWindow w;
    w.show();
    const QString footer = w.footer_label->text();
    // Attached after construction, so the window's creation record is not captured and the count
    // of four at the end covers the clicks alone.
    RecordCapture capture(*ui::_LOGGER);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.value);
        QTest::mouseClick(w.*c.flag, Qt::LeftButton);
        EXPECT_EQ(w.idioma_atual, str(c.value));
        EXPECT_EQ(shownTexts(w), *c.texts);
        // The footer is the same in all languages.
        EXPECT_EQ(w.footer_label->text(), footer);
        // The whole document is compared, not just the language. The first case gives {"prefs":
        // {"idioma": "arq2.txt"}}; the raw string ends with the quote that opens the value.
        EXPECT_EQ(storedSettings(),
                  nlohmann::ordered_json::parse(R"({"prefs": {"idioma": ")" + std::string(c.value) + "\"}}"));
    }
    const auto changes = capture.withCode(str("UI_LANG_CHANGED"));
    // Four clicks give four records: choosing the language already shown is stored and logged like
    // a real change.
    ASSERT_EQ(changes.size(), 4u);
    EXPECT_EQ(changes[0].level, logging_facility::Level::Info);
    EXPECT_EQ(changes[0].message, str("Language changed"));
    EXPECT_EQ(changes[0].logger, str("trv.ui"));
    EXPECT_EQ(changes[0].extra, str(R"({"lang_file":"arq2.txt"})"));
    EXPECT_EQ(changes[3].extra, str(R"({"lang_file":"arq1.txt"})"));
    EXPECT_EQ(capture.records().size(), 4u);
}

TEST_F(WindowTest, SavingKeepsOtherPreferences) {
    storeSettings(R"({"prefs": {"tema": "escuro", "idioma": "arq1.txt"}, "outro": 1})");
    TrevaloWindow w;
    QTest::mouseClick(w.btn_flag_es, Qt::LeftButton);
    // Other keys inside "prefs" survive and keep their place, "tema" before "idioma". Members
    // beside "prefs", here "outro", are not written back.
    EXPECT_EQ(storedSettings(),
              nlohmann::ordered_json::parse(R"({"prefs": {"tema": "escuro", "idioma": "arq3.txt"}})"));
}

TEST_F(WindowTest, StoredLanguageInEveryAcceptedForm) {
    struct Case {
        const char *document;  // nullptr: no document at all
        const char *language;
    };
    // Values are trimmed and compared without regard to case, accented letters included, and "-"
    // and "_" both occur in accepted codes. The whole value has to match: "en-us" is known, but
    // "en-gb" gives Portuguese, as do empty text, a number, a missing key and a broken document.
    // In the first row the raw string hands \t to the JSON parser, which turns it into a tab.
    const Case cases[] = {
        {R"({"prefs": {"idioma": "  EN-us \t"}})", "arq2.txt"},
        {R"({"prefs": {"idioma": "ARQ3.TXT"}})", "arq3.txt"},
        {R"({"prefs": {"idioma": "arq2.txt"}})", "arq2.txt"},
        {R"({"prefs": {"idioma": "Español"}})", "arq3.txt"},
        {R"({"prefs": {"idioma": "ESPAÑOL"}})", "arq3.txt"},
        {R"({"prefs": {"idioma": "english"}})", "arq2.txt"},
        {R"({"prefs": {"idioma": "i"}})", "arq2.txt"},
        {R"({"prefs": {"idioma": "es_es"}})", "arq3.txt"},
        {R"({"prefs": {"idioma": "Português"}})", "arq1.txt"},
        {R"({"prefs": {"idioma": "PORTUGUÊS"}})", "arq1.txt"},
        {R"({"prefs": {"idioma": "fr-FR"}})", "arq1.txt"},
        {R"({"prefs": {"idioma": "en-gb"}})", "arq1.txt"},
        {R"({"prefs": {"idioma": ""}})", "arq1.txt"},
        {R"({"prefs": {"idioma": 2}})", "arq1.txt"},
        {R"({"prefs": {"tema": "escuro"}})", "arq1.txt"},
        {"not json at all", "arq1.txt"},
        {nullptr, "arq1.txt"},
    };
    const QHash<QString, QStringList> textsOf = {
        {str("arq1.txt"), PORTUGUESE}, {str("arq2.txt"), ENGLISH}, {str("arq3.txt"), SPANISH}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.document ? c.document : "no document");
        // SetUp runs once for the whole test, so each case has to clear away the document of the
        // one before.
        window_test::resetSettings();
        if (c.document != nullptr) {
            storeSettings(QByteArray(c.document));
        }
        TrevaloWindow w;
        EXPECT_EQ(w.idioma_atual, str(c.language));
        // An unknown key would give an empty list here and fail the comparison.
        EXPECT_EQ(shownTexts(w), textsOf.value(str(c.language)));
    }
    // Reading alone stores nothing.
    window_test::resetSettings();
    { TrevaloWindow w; }
    // The window above is destroyed without close(), which would have written the document.
    EXPECT_FALSE(QFileInfo::exists(settingsPath()));
}

TEST(LanguageValues, SanitizeAndPrefix) {
    struct Case {
        QVariant value;
        const char *language;
        const char *prefix;
    };
    // An invalid variant, false, zero and blanks all give the default. "arq2" passes without its
    // ending, but "arq2.txt.bak" and "en-" do not, as nothing is matched by its beginning.
    const Case cases[] = {
        {QVariant(), "arq1.txt", "p"},
        {QVariant(false), "arq1.txt", "p"},
        {QVariant(0), "arq1.txt", "p"},
        {QVariant(str("   ")), "arq1.txt", "p"},
        {QVariant(str("arq2.txt")), "arq2.txt", "i"},
        {QVariant(str(" Arq3.TXT ")), "arq3.txt", "e"},
        {QVariant(str("pt_BR")), "arq1.txt", "p"},
        {QVariant(str("EN_US")), "arq2.txt", "i"},
        {QVariant(str("Espanol")), "arq3.txt", "e"},
        {QVariant(str("e")), "arq3.txt", "e"},
        {QVariant(str("E")), "arq3.txt", "e"},
        {QVariant(str("arq2")), "arq2.txt", "i"},
        {QVariant(str("en-")), "arq1.txt", "p"},
        {QVariant(str("arq2.txt.bak")), "arq1.txt", "p"},
        {QVariant(str("deutsch")), "arq1.txt", "p"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.value.toString().toStdString());
        EXPECT_EQ(ui::_sanitize_lang_file(c.value), str(c.language));
        // The prefix comes from the raw value, not from the cleaned one, so both functions must
        // read a value alike: " Arq3.TXT " gives "arq3.txt" and "e".
        EXPECT_EQ(ui::_lang_prefix(c.value), str(c.prefix));
    }
}

TEST_F(WindowTest, ClosingStoresTheLanguageEvenWhenUnchanged) {
    storeSettings(R"({"prefs": {"idioma": " en "}})");
    TrevaloWindow w;
    w.show();
    EXPECT_TRUE(w.close());
    // The stored " en " was read as "arq2.txt", and closing writes that form back although no flag
    // was clicked.
    EXPECT_EQ(storedSettings(), nlohmann::ordered_json::parse(R"({"prefs": {"idioma": "arq2.txt"}})"));
}

TEST_F(WindowTest, AnUnwritableSettingsDocumentStillSwitchesTheTexts) {
    // A folder at this path can be neither read nor written as a document, so the window starts in
    // the default language and the save after the click fails.
    QDir().mkpath(settingsPath());  // a folder where the document should be
    RecordCapture capture(*ui::_LOGGER);
    TrevaloWindow w;
    EXPECT_EQ(w.idioma_atual, str("arq1.txt"));
    QTest::mouseClick(w.btn_flag_en, Qt::LeftButton);
    EXPECT_EQ(shownTexts(w), ENGLISH);
    EXPECT_EQ(w.idioma_atual, str("arq2.txt"));

    const auto records = capture.records();
    // Also guards the index below: with fewer than two records the unsigned subtraction would wrap
    // around. Earlier records may exist, so only the last two are examined.
    ASSERT_GE(records.size(), 2u);
    // Saving comes before the change is logged, so its failure stands just before the final
    // record, and the switch is completed all the same.
    const auto &failure = records[records.size() - 2];
    EXPECT_EQ(failure.eventCode, str("UI_SAVE_ERROR"));
    EXPECT_EQ(failure.level, logging_facility::Level::Warning);
    EXPECT_FALSE(failure.message.isEmpty());
    EXPECT_EQ(failure.extra, str("{}"));
    EXPECT_EQ(records.back().eventCode, str("UI_LANG_CHANGED"));
    // The failed save left the folder in place and did not replace it with a file.
    EXPECT_TRUE(QFileInfo(settingsPath()).isDir());
}

TEST_F(WindowTest, FallbackReporterWritesCodeMessageAndExtraAsOneText) {
    // The reporter is a global that can be replaced; the old one is kept here and put back once
    // the window is gone.
    const ui_actions::EventReporter previous = ui::log_event;
    ui::log_event = [](logging_facility::Logger *logger, const QString &code, const QString &level,
                       const std::optional<QString> &message,
                       const std::optional<nlohmann::ordered_json> &extra) {
        ui::_fallback_log_event(logger, code, level, message, extra);
    };
    QDir().mkpath(settingsPath());
    {
        // Attached before the window is built, so here the creation record is captured too.
        RecordCapture capture(*ui::_LOGGER);
        TrevaloWindow w;
        QTest::mouseClick(w.btn_flag_es, Qt::LeftButton);
        EXPECT_EQ(shownTexts(w), SPANISH);
        const auto records = capture.records();
        ASSERT_EQ(records.size(), 3u);  // UI_CREATE, UI_SAVE_ERROR, UI_LANG_CHANGED
        // The text is code, message and extra joined by single spaces; without an extra it ends in
        // the space before it.
        EXPECT_EQ(records[0].message, str("UI_CREATE Main window created "));
        EXPECT_EQ(records[0].level, logging_facility::Level::Info);
        EXPECT_TRUE(records[1].message.startsWith(str("UI_SAVE_ERROR ")));
        EXPECT_TRUE(records[1].message.endsWith(u' '));
        // The bare form with an empty message has 15 characters, so a longer text proves that the
        // reason of the failure is included.
        EXPECT_GT(records[1].message.size(), QStringLiteral("UI_SAVE_ERROR  ").size());
        EXPECT_EQ(records[1].level, logging_facility::Level::Warning);
        // The code is only part of the text; the record's own code field stays empty, and so does
        // its extra.
        EXPECT_TRUE(records[1].eventCode.isEmpty());
        EXPECT_EQ(records[2].message, str(R"(UI_LANG_CHANGED Language changed {"lang_file":"arq3.txt"})"));
        EXPECT_TRUE(records[2].extra.isEmpty());
    }
    ui::log_event = previous;

    // Levels are matched exactly, with the aliases; everything else is info.
    RecordCapture capture(*ui::_LOGGER);
    // Unlike the normal reporter, this one neither trims nor lower-cases: "WARNING" and " error"
    // both end up as info.
    const std::pair<const char *, logging_facility::Level> levels[] = {
        {"warn", logging_facility::Level::Warning},   {"exception", logging_facility::Level::Error},
        {"fatal", logging_facility::Level::Critical}, {"debug", logging_facility::Level::Debug},
        {"WARNING", logging_facility::Level::Info},   {" error", logging_facility::Level::Info}};
    for (const auto &[name, level] : levels) {
        ui::_fallback_log_event(ui::_LOGGER, str("CODE"), str(name));
    }
    const auto records = capture.records();
    // All six arrive, so the debug record passed the logger's level as well.
    ASSERT_EQ(records.size(), std::size(levels));
    for (std::size_t i = 0; i < records.size(); ++i) {
        EXPECT_EQ(records[i].level, levels[i].second) << levels[i].first;
        // With neither message nor extra, both separating spaces remain after the code.
        EXPECT_EQ(records[i].message, str("CODE  "));
    }
    // A null logger is an error here, whereas logger_config::log_event quietly does nothing.
    EXPECT_THROW(ui::_fallback_log_event(nullptr, str("CODE")), trv::ValueError);
}

TEST_F(WindowTest, ProgressSlotShowsValueTextAndCutMessage) {
    TrevaloWindow w;
    w.show();
    // Emitted on the window's own thread, so the slot has finished when the next line runs and no
    // event loop is needed.
    Q_EMIT w.sinal_progresso(37, str("Processando fotos"));
    EXPECT_TRUE(w.progress_bar->isVisible());
    EXPECT_TRUE(w.status_label->isVisible());
    EXPECT_EQ(w.progress_bar->value(), 37);
    // The format holds the finished number and not Qt's %p placeholder, which lets the text differ
    // from the fill below.
    EXPECT_EQ(w.progress_bar->format(), str("37%"));
    EXPECT_EQ(w.progress_bar->text(), str("37%"));
    EXPECT_EQ(w.status_label->text(), str("Processando fotos"));

    // Outside the bar's range the fill stays, the text shows the number received.
    Q_EMIT w.sinal_progresso(150, str("x"));
    // QProgressBar ignores a value outside 0 to 100, so the fill keeps the 37 from before.
    EXPECT_EQ(w.progress_bar->value(), 37);
    EXPECT_EQ(w.progress_bar->text(), str("150%"));
    Q_EMIT w.sinal_progresso(-4, str("y"));
    EXPECT_EQ(w.progress_bar->value(), 37);
    EXPECT_EQ(w.progress_bar->text(), str("-4%"));

    Q_EMIT w.sinal_progresso(50, QString(250, u'm'));
    // Messages are cut to 200 characters, with no mark for the missing 50.
    EXPECT_EQ(w.status_label->text(), QString(200, u'm'));

    // Code points, not UTF-16 units: a character beyond the BMP counts once, never split.
    const QString smile = str("\U0001F600");
    // That makes 201 code points in 203 UTF-16 units. The cut keeps 200 code points, the letters
    // and one whole smile, while a cut at 200 units would split the first smile.
    Q_EMIT w.sinal_progresso(60, QString(199, u'a') + smile + smile);
    EXPECT_EQ(w.status_label->text(), QString(199, u'a') + smile);
    Q_EMIT w.sinal_progresso(61, smile.repeated(250));
    // Each smile takes two units, so the text kept here is 400 units long.
    EXPECT_EQ(w.status_label->text(), smile.repeated(200));
}

TEST_F(WindowTest, ThreadEmissionsReachTheSlotsOnTheUiThread) {
    TrevaloWindow w;
    w.show();
    std::vector<QThread *> finalThreads;
    ui_actions::RunState received;
    // Passing the window as context object makes the lambda run on the window's thread, wherever
    // the signal is emitted.
    QObject::connect(&w, &TrevaloWindow::sinal_final, &w, [&](const ui_actions::RunState &state) {
        finalThreads.push_back(QThread::currentThread());
        received = state;
    });
    // The end of the run reports in a modal box; read it and close it.
    test_support::MessageBoxWatcher boxes;

    // The record of a failed run; the blanks around the error text are there to show that the box
    // trims them.
    const ui_actions::RunState sent{{str("ok"), false},      {str("err"), str("  falhou  ")},
                                    {str("zips"), 0},        {str("arquivos"), 0},
                                    {str("danificados"), 0}, {str("run_id"), str("0123456789ab")}};
    std::thread worker([&] {
        w.emit_sinal_progresso(12, str("Indexando ZIPs"));
        w.emit_sinal_progresso(13, str("Indexando ZIPs 2"));
    });
    // Joined first, so both emissions are already queued when the checks begin and the worker no
    // longer uses the window.
    worker.join();
    // Queued: nothing has changed before the UI thread's event loop runs.
    EXPECT_TRUE(w.progress_bar->isHidden());
    QCoreApplication::processEvents();
    EXPECT_TRUE(w.progress_bar->isVisible());
    // Queued calls arrive in the order of emission, 12 and then 13, so the last one stays on show.
    EXPECT_EQ(w.progress_bar->value(), 13);
    EXPECT_EQ(w.status_label->text(), str("Indexando ZIPs 2"));

    std::thread finisher([&] { w.emit_sinal_final(sent); });
    finisher.join();
    // A direct call would have filled the list on the worker thread by now.
    EXPECT_TRUE(finalThreads.empty());
    // The failure box opens inside this call, so the watcher has to exist already; a modal box
    // that nobody closes would keep the call from returning.
    QCoreApplication::processEvents();
    // Exactly one delivery, and the next check puts it on the thread that runs the test.
    ASSERT_EQ(finalThreads.size(), 1u);
    EXPECT_EQ(finalThreads[0], QThread::currentThread());
    EXPECT_EQ(received, sent);
    // The window's own slot handed the record on: the window is idle again and the
    // failure box showed the record's error.
    EXPECT_TRUE(w.progress_bar->isHidden());
    EXPECT_TRUE(w.btn_executar->isEnabled());
    ASSERT_FALSE(boxes.boxes.isEmpty());
    EXPECT_EQ(boxes.boxes.last().text, str("falhou"));
}

TEST_F(WindowTest, AFailureEscapingASlotOrAButtonGoesToTheHookAndTheWindowGoesOn) {
    QStringList seen;
    // The hook refers to the local list, so it has to be removed before the test ends, which the
    // last line does.
    logger_config::set_uncaught_exception_hook(
        [&seen](const logging_facility::ExceptionInfo &info) { seen.append(info.typeName); });
    TrevaloWindow w;
    w.show();
    // A successful run's record without its counts fails in the end of run, after the
    // window is idle again; the failure stops at the slot's edge.
    w.btn_executar->setEnabled(false);
    // The record claims success but has no counts, so looking one up raises KeyError.
    Q_EMIT w.sinal_final(ui_actions::RunState{{str("ok"), true}});
    EXPECT_EQ(seen, QStringList{str("KeyError")});
    // The button was disabled above to imitate a run. Finding it enabled shows that the window was
    // made idle before the failing lookup.
    EXPECT_TRUE(w.btn_executar->isEnabled());

    // A picker that finds no window fails inside its button's handler.
    ui_actions::ContextRoot *const root = w.ctx.root;
    // Kept aside and put back right after the click, since the window goes on using its context.
    w.ctx.root = nullptr;
    // click() runs the handler before it returns, so the failure has reached the hook by the next
    // line.
    w.btn_sel_origem->click();
    w.ctx.root = root;
    EXPECT_EQ(seen, (QStringList{str("KeyError"), str("KeyError")}));

    // The window still works afterwards.
    Q_EMIT w.sinal_progresso(40, str("ainda aqui"));
    EXPECT_EQ(w.progress_bar->value(), 40);
    // An empty hook removes the installed one; later failures are reported on standard error
    // again.
    logger_config::set_uncaught_exception_hook({});
}

TEST_F(WindowTest, PaintDrawsTheDarkBackdropUnderTheFaintPicture) {
    TrevaloWindow w;
    w.show();
    const QImage shot = w.grab().toImage();
    // Outside the panel: the backdrop with a tenth of the picture over it.
    const QColor corner = shot.pixelColor(5, 5);
    // The expected values are the bare backdrop (26, 36, 48), and the tolerance is about a tenth
    // of 255. Under a white picture, red would be 0.9 * 26 + 0.1 * 255, about 49, which is 23 off
    // and passes; under a black one it would be about 23.
    EXPECT_NEAR(corner.red(), 26, 26);
    EXPECT_NEAR(corner.green(), 36, 26);
    EXPECT_NEAR(corner.blue(), 48, 26);
    EXPECT_EQ(corner.alpha(), 255);
    // A run button is blue.
    const QPoint run = w.btn_executar->mapTo(&w, QPoint(6, w.btn_executar->height() / 2));
    // The image is in device pixels, so window coordinates are scaled: at a ratio of 2 the point
    // (100, 50) is read at (200, 100). The sample lies 6 pixels inside the left edge at half
    // height, away from the rounded corners.
    const QColor blue = shot.pixelColor(run * shot.devicePixelRatio());
    // The normal colour #0E6DFD has blue 253 and red 14. The hover colour, with blue 208, would
    // pass as well, but the pressed one, with 176, would not.
    EXPECT_GT(blue.blue(), 200);
    EXPECT_LT(blue.red(), 60);

    // Unavailable, as during a run, it turns grey (#4B5563).
    w.btn_executar->setEnabled(false);
    const QImage busy = w.grab().toImage();
    // Compared exactly, since the disabled rule of the style sheet fills the button with this one
    // colour.
    EXPECT_EQ(busy.pixelColor(run * busy.devicePixelRatio()), QColor(0x4B, 0x55, 0x63));
}

TEST(ResourcePath, IsTheProgramFolderWhateverTheWorkingFolder) {
    const QString before = ui::resource_path(str("assets/background.png"));
    EXPECT_EQ(before, QCoreApplication::applicationDirPath() + str("/assets/background.png"));
    test_support::TempDir elsewhere;
    const QString cwd = QDir::currentPath();
    // Without a real change of folder the comparison below would prove nothing.
    ASSERT_TRUE(QDir::setCurrent(elsewhere.path()));
    EXPECT_EQ(ui::resource_path(str("assets/background.png")), before);
    // The working folder belongs to the whole process, so it is put back for the tests that
    // follow.
    QDir::setCurrent(cwd);
}

// The child half runs in a copy of this program that sits beside damaged or missing
// pictures; the parent half makes that copy and checks the child's verdict.
TEST(MissingAssets, WindowStillOpensAndWorks) {
    // Set by the parent half below. Without this switch the child would make a copy and start a
    // child of its own in turn.
    if (qEnvironmentVariableIsSet("TRV_MISSING_ASSETS_CHILD")) {
        // This test has no fixture, so the reset is done by hand; the window then starts in
        // Portuguese and the click on the English flag is a real change.
        window_test::resetSettings();
        TrevaloWindow w;
        w.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&w));
        // No picture for the window icon was copied beside the program.
        EXPECT_TRUE(w.windowIcon().pixmap(QSize(32, 32)).isNull());
        ASSERT_TRUE(w.bg_pixmap.has_value());  // the file exists, but holds no picture
        EXPECT_TRUE(w.bg_pixmap->isNull());
        // arq2.png was left out, so the English flag is blank while the Portuguese one keeps its
        // picture.
        EXPECT_TRUE(w.btn_flag_en->icon().pixmap(QSize(36, 24)).isNull());
        EXPECT_FALSE(w.btn_flag_pt->icon().pixmap(QSize(36, 24)).isNull());
        // The button keeps its size without a picture and can still be clicked.
        EXPECT_EQ(w.btn_flag_en->size(), QSize(42, 28));
        const QImage shot = w.grab().toImage();
        // With no picture drawn over it, the backdrop shows its exact colour, so no tolerance is
        // needed.
        EXPECT_EQ(shot.pixelColor(5, 5), QColor(26, 36, 48));
        QTest::mouseClick(w.btn_flag_en, Qt::LeftButton);
        EXPECT_EQ(shownTexts(w), ENGLISH);
        // Ends the child half; everything below is the parent's work.
        return;
    }
    test_support::TempDir dir;
    // Pictures are looked up beside the running program, so a copy in an empty folder sees only
    // the assets placed there.
    const QString copy = dir.file(str("window_program"));
    ASSERT_TRUE(QFile::copy(QCoreApplication::applicationFilePath(), copy));
    // Adds the owner's right to execute to whatever rights the copy has, since it is about to be
    // started.
    ASSERT_TRUE(QFile::setPermissions(copy, QFile::permissions(copy) | QFileDevice::ExeOwner));
    const QString assets = QCoreApplication::applicationDirPath() + str("/assets/");
    // Needed first, because QFile::copy does not create missing folders.
    QDir().mkpath(dir.file(str("assets")));
    ASSERT_TRUE(QFile::copy(assets + str("arq1.png"), dir.file(str("assets/arq1.png"))));
    ASSERT_TRUE(QFile::copy(assets + str("arq3.png"), dir.file(str("assets/arq3.png"))));
    // The file exists but cannot be decoded, which gives the child a background that is present
    // and null.
    test_support::writeFile(dir.file(str("assets/background.png")), "this is no picture");

    QProcess child;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // Added to a copy of the parent's environment, so the parent itself does not turn into the
    // child half.
    env.insert(str("TRV_MISSING_ASSETS_CHILD"), str("1"));
    env.insert(str("QT_QPA_PLATFORM"), str("offscreen"));
    child.setProcessEnvironment(env);
    // Both output streams arrive as one text, so a failure message below shows everything the
    // child wrote.
    child.setProcessChannelMode(QProcess::MergedChannels);
    // The filter limits the child to this one test.
    child.start(copy, {str("--gtest_filter=MissingAssets.WindowStillOpensAndWorks")});
    // Fails when the child cannot be started or is still running after 60 seconds.
    ASSERT_TRUE(child.waitForFinished(60000));
    const QString output = QString::fromLocal8Bit(child.readAll());
    // Checked apart from the code, since the exit code means nothing after a crash.
    EXPECT_EQ(child.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(child.exitCode(), 0) << output.toStdString();
    // A filter that matches no test also ends with code 0, so the count proves that the child half
    // really ran.
    EXPECT_TRUE(output.contains(str("[  PASSED  ] 1 test"))) << output.toStdString();
}

}  // namespace
