// The actions' context record, texts lookup and failure text, and the three pickers
// driven through Qt's own file dialog.

#include <gtest/gtest.h>

#include <QApplication>
#include <QDialogButtonBox>
#include <QDir>
#include <QFileDialog>
#include <QLineEdit>
#include <QPushButton>
#include <QTimer>
#include <functional>
#include <stdexcept>

#include "config.h"
#include "logger_config.h"
#include "test_support.h"
#include "ui.h"
#include "ui_actions.h"
#include "window_test_env.h"

using ui_actions::UIContext;

namespace {

// Registration happens as a side effect of initialising this constant, before RUN_ALL_TESTS can
// start. googletest takes ownership of the environment object and deletes it, so nothing here may
// do so.
const auto *const environment = testing::AddGlobalTestEnvironment(new window_test::WindowEnvironment);

// Literals such as "padrão" hold multi-byte UTF-8, so they have to be decoded as such before they
// can equal the application's QString values.
QString str(const char *utf8) {
    return QString::fromUtf8(utf8);
}

// A window stand-in that only knows its language.
class FakeRoot : public ui_actions::ContextRoot {
public:
    explicit FakeRoot(QString language) : language_(std::move(language)) {}
    // A null parent and the empty signal bodies below are enough here, because the lookup tests
    // ask the root for nothing but its language.
    QWidget *dialog_parent() override { return nullptr; }
    QString current_language() const override { return language_; }
    void emit_sinal_progresso(int, const QString &) override {}
    void emit_sinal_final(const ui_actions::RunState &) override {}

private:
    QString language_;
};

TEST(ActionsModule, ValuesFixedAtInitialisation) {
    // The addresses are compared, so a second logger object with the same name would fail.
    EXPECT_EQ(ui_actions::logger_std, &logging_facility::getLogger(str("Trevalo")));
    EXPECT_TRUE(ui_actions::BACKUP_MODULE_OK);
    // The cast gives the function's address the exact type of the module's pointer, and would also
    // pick the right overload if there were several.
    EXPECT_EQ(ui_actions::log_event, static_cast<ui_actions::EventReporter>(&logger_config::log_event));
}

// The match is exact once outer blanks are trimmed: "  arq2.txt \n" gives "i", while "en-us",
// "ARQ2.TXT" and "arq3.txt." differ in case or by one character and fall back to "p". A context
// without a window gives "p" as well.
TEST(ActionsModule, LanguagePrefixFromContext) {
    EXPECT_EQ(ui_actions::_lang_prefix_from_ctx(UIContext{}), str("p"));
    const std::pair<const char *, const char *> cases[] = {
        {"arq1.txt", "p"}, {"arq2.txt", "i"}, {"arq3.txt", "e"}, {"  arq2.txt \n", "i"},
        {"pt-BR", "p"},    {"en-US", "i"},    {"es-ES", "e"},    {"en-us", "p"},
        {"ARQ2.TXT", "p"}, {"", "p"},         {"i", "p"},        {"arq3.txt.", "p"},
    };
    for (const auto &[language, prefix] : cases) {
        FakeRoot root{str(language)};
        UIContext ctx;
        // The context holds a plain pointer to a root that lives for one pass of the loop, so both
        // are built anew for each case.
        ctx.root = &root;
        EXPECT_EQ(ui_actions::_lang_prefix_from_ctx(ctx), str(prefix)) << language;
    }
}

// The lookup can miss in two ways, with no table or with an unknown key, and both hand back the
// caller's default. Keys are case-sensitive, so "erro" misses where "Erro" is found.
TEST(ActionsModule, TextsLookupFollowsTheWindowsLanguage) {
    UIContext ctx;
    EXPECT_EQ(ui_actions::_t(ctx, str("Erro"), str("padrão")), str("padrão"));  // no texts table

    ctx.config = &config::texts();
    EXPECT_EQ(ui_actions::_t(ctx, str("Erro"), str("Erro")), str("Erro"));  // no window: Portuguese
    const std::pair<const char *, const char *> cases[] = {
        {"arq1.txt", "Erro"}, {"arq2.txt", "Error"}, {"arq3.txt", "Error"}};
    for (const auto &[language, title] : cases) {
        FakeRoot root{str(language)};
        // The previous root died with the last pass, so the pointer must be set again before the
        // lookup uses it.
        ctx.root = &root;
        EXPECT_EQ(ui_actions::_t(ctx, str("Erro"), str("Erro")), str(title)) << language;
        EXPECT_EQ(ui_actions::_t(ctx, str("NaoExiste"), str("padrão")), str("padrão")) << language;
        EXPECT_EQ(ui_actions::_t(ctx, str("erro"), str("padrão")), str("padrão")) << language;
    }
}

TEST(ActionsModule, UserErrorTextIsTheTrimmedMessage) {
    const UIContext ctx;
    // Blanks and line breaks go from both ends, while the space after the colon inside the message
    // has to survive.
    const trv::OSError os(str(" \n Disco cheio: /destino \t\n"));
    EXPECT_EQ(ui_actions::_format_user_error(ctx, &os), str("Disco cheio: /destino"));
    const std::runtime_error plain("  não foi possível  ");
    EXPECT_EQ(ui_actions::_format_user_error(ctx, &plain), str("não foi possível"));
    // No exception yields an empty text rather than a crash. QString treats null and empty as
    // equal, so this accepts either.
    EXPECT_EQ(ui_actions::_format_user_error(ctx, nullptr), QString());
}

TEST(ActionsModule, RequiredKeysNameWhatIsMissing) {
    UIContext ctx;
    // Turns a missing key into its message so that each check fits on one line. A call that does
    // not throw yields "no failure", which contains none of the expected key names and so fails
    // the check.
    const auto messageOf = [](const std::function<void()> &call) {
        try {
            call();
        } catch (const ui_actions::KeyError &error) {
            EXPECT_EQ(error.typeName(), str("KeyError"));
            return error.message();
        }
        return str("no failure");
    };
    EXPECT_TRUE(messageOf([&] { ui_actions::_require_root(ctx); }).contains(str("\"root\"")));
    EXPECT_TRUE(messageOf([&] { ui_actions::_require_entry_origem(ctx); }).contains(str("\"entries\"")));
    // With the entries record present but its fields unset, the complaint moves from "entries" as
    // a whole to the single field "entries/destino". The buttons record stays absent, so the next
    // check still names the whole record.
    ctx.entries = ui_actions::UIEntries{};
    EXPECT_TRUE(messageOf([&] { ui_actions::_require_entry_destino(ctx); }).contains(str("entries/destino")));
    EXPECT_TRUE(messageOf([&] { ui_actions::_require_button_executar(ctx); }).contains(str("\"buttons\"")));
    EXPECT_TRUE(messageOf([&] { ui_actions::_require_progressbar(ctx); }).contains(str("progressbar")));
    EXPECT_TRUE(messageOf([&] { ui_actions::_require_status_label(ctx); }).contains(str("status_label")));
    // A picker without a window fails before any dialog opens.
    EXPECT_TRUE(messageOf([&] { ui_actions::selecionar_origem_pasta(ctx); }).contains(str("\"root\"")));
}

TEST(ActionsModule, MediaFilterHasThreeFiltersWithMediaFirst) {
    // Qt separates the filters of a file dialog with ";;", so the split gives the list the dialog
    // will show.
    const QStringList filters = ui_actions::media_filter.split(str(";;"));
    // This has to be an assertion that stops the test, because the lines below index the list up
    // to 2.
    ASSERT_EQ(filters.size(), 3);
    EXPECT_TRUE(filters[0].startsWith(str("Mídias (*.zip *.mp4 ")));
    EXPECT_TRUE(filters[0].endsWith(str(" *.pef *.srw)")));
    // Cuts out what stands between the brackets: the text after "(" without the closing ")".
    // Splitting "*.zip *.mp4" at its blank would give 2, and the full list must give 41, so adding
    // a pattern means changing that number.
    const QString inner = filters[0].mid(filters[0].indexOf(u'(') + 1).chopped(1);
    EXPECT_EQ(inner.split(u' ').size(), 41);
    EXPECT_EQ(filters[1], str("ZIP (*.zip)"));
    EXPECT_EQ(filters[2], str("Todos (*.*)"));
}

// Drives the next file dialog that opens: records what it shows, then lets `act` work
// on it at every tick until `act` reports that it closed the dialog. A dialog that
// cannot be closed that way within a few seconds is cancelled and the test fails.
class DialogDriver {
public:
    using Action = std::function<bool(QFileDialog &)>;

    // The driver must exist before the picker is called. The picker returns once its modal dialog
    // has closed, and until then the timer's ticks arrive through the dialog's own event loop.
    explicit DialogDriver(Action act) : act_(std::move(act)) {
        timer_.setInterval(20);
        QObject::connect(&timer_, &QTimer::timeout, [this] { tick(); });
        timer_.start();
    }

    // Callers assert this first, because the recorded fields keep their defaults if no dialog was
    // ever found.
    bool seen() const { return seen_; }
    QString caption_;
    QWidget *parent_ = nullptr;
    QFileDialog::FileMode fileMode_ = QFileDialog::AnyFile;
    QStringList nameFilters_;
    QString selectedFilter_;

private:
    void tick() {
        // Another kind of modal widget makes the cast give null, so the tick leaves it alone and
        // waits for the next one.
        auto *dialog = qobject_cast<QFileDialog *>(QApplication::activeModalWidget());
        if (dialog == nullptr || !dialog->isVisible()) {
            return;
        }
        // The details are recorded once, before the action touches the dialog, since the action
        // may change the directory or the selected filter.
        if (!seen_) {
            seen_ = true;
            caption_ = dialog->windowTitle();
            parent_ = dialog->parentWidget();
            fileMode_ = dialog->fileMode();
            nameFilters_ = dialog->nameFilters();
            selectedFilter_ = dialog->selectedNameFilter();
        }
        if (act_(*dialog)) {
            // Stopping here keeps this driver from acting on a dialog that opens later while it is
            // still in scope.
            timer_.stop();
        } else if (++ticks_ > 250) {
            timer_.stop();
            ADD_FAILURE() << "the dialog could not be accepted";
            // Without this the picker would stay inside its modal dialog and the test would hang
            // instead of failing.
            QMetaObject::invokeMethod(dialog, "reject");
        }
    }

    Action act_;
    QTimer timer_;
    bool seen_ = false;
    int ticks_ = 0;
};

// As a user would: go to the file's folder, type its path into the name field and
// press Open (Choose for a folder). While the folder is still being read the button
// stays disabled; typing the path again makes the dialog look at it anew.
bool chooseAndAccept(QFileDialog &dialog, const QString &path) {
    // This is the object name inside Qt's own widget dialog. A native dialog has no such child,
    // and the null result would then be dereferenced below.
    auto *name = dialog.findChild<QLineEdit *>(QStringLiteral("fileNameEdit"));
    // The folder is changed only while the field does not yet hold the path, so that later ticks
    // do not make the dialog start over with the folder.
    if (name->text() != path) {
        dialog.setDirectory(QFileInfo(path).absolutePath());
    }
    // Setting a line edit to the text it already has emits no change signal. Clearing it first
    // makes the dialog check the path again on a retry.
    name->clear();
    name->setText(path);
    QPushButton *open = dialog.findChild<QDialogButtonBox *>()->button(QDialogButtonBox::Open);
    if (!open->isEnabled()) {
        // Refusing makes the driver call again on its next tick, by which time the folder may have
        // been read.
        return false;
    }
    open->click();
    return true;
}

bool cancel(QFileDialog &dialog) {
    dialog.findChild<QDialogButtonBox *>()->button(QDialogButtonBox::Cancel)->click();
    return true;
}

class PickerTest : public testing::Test {
protected:
    void SetUp() override {
        // The settings are reset before the window is built and again after the test, so that what
        // one test stores does not reach the next.
        window_test::resetSettings();
        window_ = std::make_unique<ui::TrevaloWindow>();
        window_->show();
    }
    void TearDown() override { window_test::resetSettings(); }

    ui::TrevaloWindow &window() { return *window_; }
    // This is the window's own context, so a picker called with it writes into the fields the
    // tests read.
    const UIContext &ctx() { return window_->ctx; }

    test_support::TempDir tmp_;

private:
    // Declared after the temporary folder, so the window is destroyed first, while that folder
    // still exists.
    std::unique_ptr<ui::TrevaloWindow> window_;
};

TEST_F(PickerTest, FolderPickersWriteTheChosenFolderIntoTheirField) {
    const QString source = tmp_.file(str("origem fotos"));
    const QString destination = tmp_.file(str("destino"));
    // Both folders must exist beforehand, as the dialog in folder mode accepts existing folders
    // only.
    QDir().mkpath(source);
    QDir().mkpath(destination);
    // Text typed by hand has to be replaced by the choice, not extended or merged with it.
    window().entry_origem->setText(str("  digitado à mão  "));

    {
        // The block ends this driver and its timer before the second one starts, so two drivers do
        // not compete for one dialog.
        DialogDriver driver([&](QFileDialog &d) { return chooseAndAccept(d, source); });
        ui_actions::selecionar_origem_pasta(ctx());
        ASSERT_TRUE(driver.seen());
        EXPECT_EQ(driver.caption_, str("Selecione a pasta de origem"));
        EXPECT_EQ(driver.parent_, &window());
        EXPECT_EQ(driver.fileMode_, QFileDialog::Directory);
    }
    EXPECT_EQ(window().entry_origem->text(), source);
    EXPECT_TRUE(window().entry_destino->text().isEmpty());

    {
        DialogDriver driver([&](QFileDialog &d) { return chooseAndAccept(d, destination); });
        ui_actions::selecionar_destino_pasta(ctx());
        ASSERT_TRUE(driver.seen());
        EXPECT_EQ(driver.caption_, str("Selecione a pasta de destino"));
        EXPECT_EQ(driver.parent_, &window());
    }
    EXPECT_EQ(window().entry_destino->text(), destination);
    // The destination picker must leave the source chosen earlier as it was.
    EXPECT_EQ(window().entry_origem->text(), source);
}

TEST_F(PickerTest, FilePickerOffersTheMediaFilterAndTakesAnyFileUnderTodos) {
    const QString archive = tmp_.file(str("takeout-20240101T000000Z-001.zip"));
    const QString other = tmp_.file(str("notas.xyz"));
    test_support::writeFile(archive, "PK");
    test_support::writeFile(other, "texto");

    {
        DialogDriver driver([&](QFileDialog &d) { return chooseAndAccept(d, archive); });
        ui_actions::selecionar_origem_arquivo(ctx());
        ASSERT_TRUE(driver.seen());
        EXPECT_EQ(driver.caption_, str("Selecione o arquivo (ZIP ou mídia)"));
        EXPECT_EQ(driver.parent_, &window());
        EXPECT_EQ(driver.fileMode_, QFileDialog::ExistingFile);
        EXPECT_EQ(driver.nameFilters_, ui_actions::media_filter.split(str(";;")));
        // value(0) gives an empty text when the list is empty, where an index would be out of
        // range.
        EXPECT_EQ(driver.selectedFilter_, driver.nameFilters_.value(0));
    }
    EXPECT_EQ(window().entry_origem->text(), archive);

    {
        DialogDriver driver([&](QFileDialog &d) {
            // The filter is switched once. Later ticks find it already selected and go straight to
            // the file name.
            if (d.selectedNameFilter() != str("Todos (*.*)")) {
                d.selectNameFilter(str("Todos (*.*)"));
            }
            return chooseAndAccept(d, other);
        });
        ui_actions::selecionar_origem_arquivo(ctx());
        ASSERT_TRUE(driver.seen());
    }
    EXPECT_EQ(window().entry_origem->text(), other);
    EXPECT_TRUE(window().entry_destino->text().isEmpty());
}

TEST_F(PickerTest, CancellingAnyPickerLeavesBothFields) {
    window().entry_origem->setText(str("/fotos/antes"));
    window().entry_destino->setText(str("/biblioteca"));
    // Going through one signature lets the same cancel check run against the three pickers in
    // turn.
    const std::function<void(const UIContext &)> pickers[] = {&ui_actions::selecionar_origem_pasta,
                                                              &ui_actions::selecionar_origem_arquivo,
                                                              &ui_actions::selecionar_destino_pasta};
    for (const auto &pick : pickers) {
        DialogDriver driver([](QFileDialog &d) { return cancel(d); });
        pick(ctx());
        ASSERT_TRUE(driver.seen());
        EXPECT_EQ(window().entry_origem->text(), str("/fotos/antes"));
        EXPECT_EQ(window().entry_destino->text(), str("/biblioteca"));
    }
}

TEST_F(PickerTest, TheWindowsButtonsOpenThePickers) {
    const QString folder = tmp_.file(str("pelo botao"));
    QDir().mkpath(folder);
    DialogDriver driver([&](QFileDialog &d) { return chooseAndAccept(d, folder); });
    // click() runs the connected slot before it returns, so the dialog has already been opened and
    // closed on the next line.
    window().btn_sel_destino->click();
    ASSERT_TRUE(driver.seen());
    EXPECT_EQ(driver.caption_, str("Selecione a pasta de destino"));
    EXPECT_EQ(window().entry_destino->text(), folder);

    // The first driver is still alive here, but its timer stopped when its dialog was accepted, so
    // this one alone handles the second dialog.
    DialogDriver fileDriver([](QFileDialog &d) { return cancel(d); });
    window().btn_sel_arquivo->click();
    ASSERT_TRUE(fileDriver.seen());
    EXPECT_EQ(fileDriver.caption_, str("Selecione o arquivo (ZIP ou mídia)"));
}

}  // namespace
