/*
 * Tests where the settings document lives and how its preferences are read, merged and written
 * back. A global environment points the process at a temporary tree and loads the module once,
 * before the first test, because the data folder and document path are settled at that moment.
 * Later tests of the folder choice therefore call _get_base_dir() directly under changed
 * variables, while tests of reading and saving pass an explicit path in their own temporary
 * folder. Written files are compared byte for byte, so indentation, member order and line ends are
 * all part of what is checked.
 */
#include <gtest/gtest.h>

#include <QDir>

#include "config_secure.h"
#include "env_guard.h"
#include "logging_facility.h"
#include "shell_test_support.h"
#include "test_support.h"
#include "trv_error.h"

using namespace config_secure;
using Json = nlohmann::ordered_json;
using shell_test_support::RootWithoutHandlers;

namespace {

#ifdef _WIN32
// Saved documents are expected with the platform's line ends, and the files are compared as raw
// bytes.
const QByteArray NL = "\r\n";
#else
const QByteArray NL = "\n";
#endif

// Loads the settings module with LOCALAPPDATA and HOME in a temporary tree and an
// empty TRV_STATE_PATH, before any test runs.
class SettingsEnvironment : public testing::Environment {
public:
    // The variables must be set before ensure_loaded(), since what the module reads while loading
    // stays in force afterwards. Standard error is captured around that call alone, so that a test
    // can later check whether loading reported anything.
    void SetUp() override {
        root_ = std::make_unique<QTemporaryDir>();
        ASSERT_TRUE(root_->isValid());
        QDir(root_->path()).mkpath(QStringLiteral("local"));
        QDir(root_->path()).mkpath(QStringLiteral("home"));
        qputenv("LOCALAPPDATA", root_->filePath(QStringLiteral("local")).toUtf8());
        qputenv("HOME", root_->filePath(QStringLiteral("home")).toUtf8());
        qputenv("TRV_STATE_PATH", "");
        testing::internal::CaptureStderr();
        ensure_loaded();
        loadReport = testing::internal::GetCapturedStderr();
    }
    // Usable only once SetUp has run, because root_ is null until then.
    static QString path(const QString &relative) { return instance->root_->filePath(relative); }
    static SettingsEnvironment *instance;
    // What loading wrote to standard error, kept for the first DataFolder test.
    std::string loadReport;

private:
    // Deletes the temporary tree when the environment is destroyed, so it must outlive the tests
    // that use the loaded folder.
    std::unique_ptr<QTemporaryDir> root_;
};
// Registration happens during static initialisation, before main runs the tests, which is what
// makes googletest call SetUp ahead of them. Googletest takes ownership of the object, so nothing
// here deletes it.
SettingsEnvironment *SettingsEnvironment::instance =
    static_cast<SettingsEnvironment *>(testing::AddGlobalTestEnvironment(new SettingsEnvironment));

// Joins the lines with NL between them and none after the last: {"{", "}"} gives an opening brace,
// one line end and a closing brace. No separator is added while out is still empty, so the first
// line must hold text, as the callers' opening brace does.
QByteArray document(std::initializer_list<QByteArray> lines) {
    QByteArray out;
    for (const QByteArray &line : lines) {
        out += (out.isEmpty() ? QByteArray() : NL) + line;
    }
    return out;
}

}  // namespace

// Looks at the values fixed when the environment loaded the module, not at a fresh computation.
TEST(DataFolder, IsTrevaloUnderLocalAppDataAndTheDocumentLiesInIt) {
    const QString expected =
        QDir::toNativeSeparators(SettingsEnvironment::path(QStringLiteral("local/Trevalo")));
    EXPECT_EQ(base_dir(), expected);
    EXPECT_TRUE(QFileInfo(expected).isDir());
    EXPECT_EQ(SettingsEnvironment::instance->loadReport, "");  // no record with LOCALAPPDATA set
    // An empty TRV_STATE_PATH is ignored; a later change has no effect.
    EXPECT_EQ(get_settings_document_path(), QDir::toNativeSeparators(expected + u'/' + SETTINGS_FILE_NAME));
    // Puts the variable back at the end of the test, even if a check fails.
    const test_support::EnvGuard restore({"TRV_STATE_PATH"});
    qputenv("TRV_STATE_PATH", "/elsewhere/state.json");
    EXPECT_EQ(get_settings_document_path(), QDir::toNativeSeparators(expected + u'/' + SETTINGS_FILE_NAME));
}

// Calls _get_base_dir() itself, because base_dir() keeps the folder found at load time. HOME and
// USERPROFILE name the same folder, so the expected result does not depend on which of them is
// consulted.
TEST(DataFolder, WithoutLocalAppDataTheHomeFolderServesAndTheRootLoggerReportsIt) {
    const test_support::EnvGuard restore({"LOCALAPPDATA", "HOME", "USERPROFILE"});
    // With no handler on the root logger the record reaches standard error in the plain
    // level:name:message form compared below. A handler left by an earlier test could send it
    // elsewhere.
    const RootWithoutHandlers root;
    const test_support::TempDir home;
    qputenv("LOCALAPPDATA", "");
    qputenv("HOME", home.path().toUtf8());
    qputenv("USERPROFILE", home.path().toUtf8());
    testing::internal::CaptureStderr();
    const QString folder = _get_base_dir();
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              std::string("ERROR:root:LOCALAPPDATA não encontrado - usando HOME como fallback") +
                  logging_facility::LINE_END);
    EXPECT_EQ(folder, QDir::toNativeSeparators(home.file(QStringLiteral("Trevalo"))));
    EXPECT_TRUE(QFileInfo(folder).isDir());
}

TEST(DataFolder, FallsBackToTheWorkingFolderWhenTrevaloCannotBeCreated) {
    const test_support::EnvGuard restore({"LOCALAPPDATA", "HOME"});
    const RootWithoutHandlers root;
    const test_support::TempDir dir;
    // A regular file with the folder's name makes creating the folder fail, whatever rights the
    // test runs with.
    test_support::writeFile(dir.file(QStringLiteral("Trevalo")), "in the way");
    qputenv("LOCALAPPDATA", dir.path().toUtf8());
    EXPECT_EQ(_get_base_dir(), QDir::toNativeSeparators(QDir::currentPath()));

    // No home folder known: "~" names a folder under the working folder.
    const QString previous = QDir::currentPath();
    // The relative "~" folder is created under the working folder, so moving into the temporary
    // one lets it be removed along with the rest.
    ASSERT_TRUE(QDir::setCurrent(dir.path()));
    qputenv("LOCALAPPDATA", "");
    qunsetenv("HOME");
    // The fallback is reported here too; capturing keeps that record out of the test output, and
    // its text is dropped below.
    testing::internal::CaptureStderr();
#ifndef _WIN32
    EXPECT_EQ(_get_base_dir(), QDir::toNativeSeparators(QStringLiteral("~/Trevalo")));
    EXPECT_TRUE(QFileInfo(dir.file(QStringLiteral("~/Trevalo"))).isDir());
#endif
    testing::internal::GetCapturedStderr();
    // The working folder belongs to the whole process, so later tests need it back before this
    // temporary folder is deleted.
    QDir::setCurrent(previous);
}

// Only idioma is taken from the given object; the member named ignored reaches neither the file
// nor the value read back. The form is a two-space indent with no line end after the last brace.
TEST(SalvarConfig, WritesTheDocumentInItsExactForm) {
    const test_support::TempDir dir;
    const QString path = dir.file(QStringLiteral("settings.json"));
    salvar_config(Json::object({{"idioma", "arq3.txt"}, {"ignored", 1}}), path);
    EXPECT_EQ(test_support::readFile(path),
              document({"{", "  \"prefs\": {", "    \"idioma\": \"arq3.txt\"", "  }", "}"}));
    EXPECT_EQ(carregar_config(path), Json::object({{"idioma", "arq3.txt"}}));

    // Characters beyond ASCII stay as themselves; quotes are escaped.
    salvar_config(Json::object({{"idioma", " língua \"x\" "}}), path);
    EXPECT_EQ(test_support::readFile(path),
              document({"{", "  \"prefs\": {", "    \"idioma\": \"língua \\\"x\\\"\"", "  }", "}"}));
}

// The new idioma takes the old one's place between tema and n instead of moving to the end, and
// the nested array is spread over lines like the rest. The version member is lost because only
// prefs is written.
TEST(SalvarConfig, KeepsOtherPreferencesInPlaceAndDropsOtherTopLevelMembers) {
    const test_support::TempDir dir;
    const QString path = dir.file(QStringLiteral("settings.json"));
    test_support::writeFile(
        path, R"({"version": 3, "prefs": {"tema": "escuro", "idioma": "arq1.txt", "n": [1, 2.5]}})");
    salvar_config(Json::object({{"idioma", "arq2.txt"}}), path);
    EXPECT_EQ(test_support::readFile(path),
              document({"{", "  \"prefs\": {", "    \"tema\": \"escuro\",", "    \"idioma\": \"arq2.txt\",",
                        "    \"n\": [", "      1,", "      2.5", "    ]", "  }", "}"}));
}

// Three spaces are stored as an empty string, which then reads back as no setting at all.
TEST(SalvarConfig, ABlankLanguageClearsTheChoiceAndOtherInputsWriteNothing) {
    const test_support::TempDir dir;
    const QString path = dir.file(QStringLiteral("settings.json"));
    salvar_config(Json::object({{"idioma", "   "}}), path);
    EXPECT_EQ(test_support::readFile(path),
              document({"{", "  \"prefs\": {", "    \"idioma\": \"\"", "  }", "}"}));
    EXPECT_EQ(carregar_config(path), Json::object());

    // None of these three offers an idioma member: an object with another key, a bare string, and
    // an array that merely contains the word. The file must not even be created.
    const QString untouched = dir.file(QStringLiteral("untouched.json"));
    salvar_config(Json::object({{"lingua", "arq1.txt"}}), untouched);
    salvar_config(Json("arq1.txt"), untouched);
    salvar_config(Json::array({"idioma"}), untouched);
    EXPECT_FALSE(QFileInfo::exists(untouched));
}

// Text is trimmed and the number 5 becomes "5", whereas null, 0, false and blank text all count as
// no choice. A value that names no known file, such as xyz, is still returned, so reading does not
// validate it.
TEST(CarregarConfig, ReturnsTheTrimmedTextualFormOrNothing) {
    const test_support::TempDir dir;
    const QString path = dir.file(QStringLiteral("settings.json"));
    const struct {
        const char *prefs;
        Json expected;
    } cases[] = {
        {R"({"idioma": "  arq2.txt \t"})", Json::object({{"idioma", "arq2.txt"}})},
        {R"({"idioma": 5})", Json::object({{"idioma", "5"}})},
        {R"({"idioma": "xyz"})", Json::object({{"idioma", "xyz"}})},
        {R"({"idioma": ""})", Json::object()},
        {R"({"idioma": "   "})", Json::object()},
        {R"({"idioma": null})", Json::object()},
        {R"({"idioma": 0})", Json::object()},
        {R"({"idioma": false})", Json::object()},
        {R"({"outro": "arq1.txt"})", Json::object()},
    };
    for (const auto &c : cases) {
        test_support::writeFile(path, QByteArray(R"({"prefs": )") + c.prefs + "}");
        EXPECT_EQ(carregar_config(path), c.expected) << c.prefs;
    }
    EXPECT_EQ(carregar_config(dir.file(QStringLiteral("absent.json"))), Json::object());
}

// Covers text that is not JSON, a leading byte order mark, a top level that is not an object,
// prefs absent or of the wrong type, and a byte that is invalid in UTF-8. load_document throws for
// each, while load_prefs and carregar_config turn the failure into an empty object.
TEST(SettingsDocument, AnUnreadableDocumentReadsAsNoSettingsAndTheNextSaveReplacesIt) {
    const test_support::TempDir dir;
    const QString path = dir.file(QStringLiteral("settings.json"));
    const QByteArray bad[] = {
        "not json {",
        "\xEF\xBB\xBF{\"prefs\": {\"idioma\": \"arq2.txt\"}}",
        "[{\"prefs\": {\"idioma\": \"arq2.txt\"}}]",
        "{\"idioma\": \"arq2.txt\"}",
        "{\"prefs\": \"arq2.txt\"}",
        "{\"prefs\": {\"idioma\": \"arq2\xFF.txt\"}}",
        "",
    };
    for (const QByteArray &content : bad) {
        test_support::writeFile(path, content);
        EXPECT_THROW(load_document(path), trv::ValueError) << content.toStdString();
        EXPECT_EQ(load_prefs(path), Json::object()) << content.toStdString();
        EXPECT_EQ(carregar_config(path), Json::object()) << content.toStdString();
        // Saving starts from empty preferences when the old content cannot be read, so nothing of
        // it survives.
        salvar_config(Json::object({{"idioma", "arq1.txt"}}), path);
        EXPECT_EQ(test_support::readFile(path),
                  document({"{", "  \"prefs\": {", "    \"idioma\": \"arq1.txt\"", "  }", "}"}))
            << content.toStdString();
    }
}

// An absent file is not an error for load_document: it gives an empty object. The dump compares
// text because that shows member order, with z staying ahead of a.
TEST(SettingsDocument, LoadsThePrefsObjectInFileOrderAndNothingElse) {
    const test_support::TempDir dir;
    const QString path = dir.file(QStringLiteral("settings.json"));
    EXPECT_EQ(load_document(path), Json::object());
    test_support::writeFile(path, R"({"other": 1, "prefs": {"z": 1, "a": {"b": [true]}}})");
    const Json loaded = load_document(path);
    EXPECT_EQ(loaded.dump(), R"({"prefs":{"z":1,"a":{"b":[true]}}})");

    ASSERT_TRUE(QDir(dir.path()).mkdir(QStringLiteral("folder.json")));
    // A folder in place of the file gives OSError, distinct from the ValueError for bad content;
    // carregar_config absorbs this one as well.
    EXPECT_THROW(load_document(dir.file(QStringLiteral("folder.json"))), trv::OSError);
    EXPECT_EQ(carregar_config(dir.file(QStringLiteral("folder.json"))), Json::object());
}

// The array is refused before the file is touched, and the message is compared exactly. An object
// whose prefs is not an object is accepted, but is written with empty prefs and without its other
// members.
TEST(SettingsDocument, SaveRefusesANonObjectAndReportsWriteFailures) {
    const test_support::TempDir dir;
    const QString path = dir.file(QStringLiteral("settings.json"));
    try {
        save_document(Json::array(), path);
        FAIL() << "saved an array";
    } catch (const trv::ValueError &error) {
        EXPECT_EQ(error.message(), u"document_not_dict");
    }
    EXPECT_FALSE(QFileInfo::exists(path));

    save_document(Json::object({{"prefs", "not an object"}, {"extra", 1}}), path);
    EXPECT_EQ(test_support::readFile(path), document({"{", "  \"prefs\": {}", "}"}));

    // A document in a folder that does not exist: reading gives nothing, saving fails
    // and the folder is not created.
    const QString missing = dir.file(QStringLiteral("missing/settings.json"));
    EXPECT_EQ(carregar_config(missing), Json::object());
    EXPECT_THROW(salvar_config(Json::object({{"idioma", "arq1.txt"}}), missing), trv::OSError);
    EXPECT_FALSE(QFileInfo::exists(dir.file(QStringLiteral("missing"))));
}

// The second call skips a because its value is null, so 1 remains; b changes from x to y in place,
// and c is added last. The number 2.0 keeps its decimal point. A value that is not an object
// leaves the file's preferences as they were.
TEST(SavePrefs, MergesNewMembersAtTheEndAndSkipsAbsentValues) {
    const test_support::TempDir dir;
    const QString path = dir.file(QStringLiteral("settings.json"));
    save_prefs(Json::object({{"a", 1}, {"b", "x"}}), path);
    save_prefs(Json::object({{"c", 2.0}, {"a", nullptr}, {"b", "y"}}), path);
    EXPECT_EQ(load_prefs(path).dump(), R"({"a":1,"b":"y","c":2.0})");
    save_prefs(Json("not a record"), path);
    EXPECT_EQ(load_prefs(path).dump(), R"({"a":1,"b":"y","c":2.0})");
}
