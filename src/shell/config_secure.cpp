/*
 * Finds the per-user data folder, then reads and rewrites the JSON settings document whose "prefs"
 * object holds the language. The folder and the default document path are computed together once
 * and shared by later calls. Reading runs from carregar_config() through load_prefs() to
 * load_document(); writing runs from salvar_config() through save_prefs(), which reads the stored
 * preferences first, to save_document(). The strict document functions throw, while the reading
 * helpers above them turn a failure into an empty object.
 */
#include "config_secure.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include "json_text.h"
#include "logging_facility.h"
#include "trv_error.h"

namespace config_secure {
namespace {

using Json = nlohmann::ordered_json;

const QString DATA_FOLDER_NAME = QStringLiteral("Trevalo");

struct LoadedState {
    QString baseDir;
    QString statePath;
};

// The static local runs the lambda once, so changing LOCALAPPDATA or TRV_STATE_PATH after the
// first call has no effect on either path.
const LoadedState &loadedState() {
    static const LoadedState state = [] {
        LoadedState s;
        // This comes first because the default document path is built from it. It also runs when
        // TRV_STATE_PATH is set, so the data folder is created in that case too.
        s.baseDir = _get_base_dir();
        const QString fromEnvironment = qEnvironmentVariable("TRV_STATE_PATH");
        s.statePath = fromEnvironment.isEmpty()
                          ? QDir::toNativeSeparators(QDir(s.baseDir).filePath(SETTINGS_FILE_NAME))
                          : fromEnvironment;
        return s;
    }();
    return state;
}

QString resolvePath(const QString &path) {
    return path.isEmpty() ? get_settings_document_path() : path;
}

// Absent, empty, zero or false give the empty text; other values their textual form.
QString textOf(const Json &value) {
    // The number test compares by value, so 0 and 0.0 both count as empty, while the string "0" is
    // kept. An empty array or object counts as empty as well.
    if (value.is_null() || (value.is_boolean() && !value.get<bool>()) || (value.is_number() && value == 0) ||
        ((value.is_string() || value.is_structured()) && value.empty())) {
        return {};
    }
    // A string is returned as its own characters; only other kinds are written out as JSON text.
    if (value.is_string()) {
        return QString::fromStdString(value.get<std::string>());
    }
    return QString::fromStdString(json_text::oneLine(value));
}

}  // namespace

QString _home_folder() {
#ifdef _WIN32
    QString home = qEnvironmentVariable("USERPROFILE");
    if (home.isEmpty()) {
        const QString drive = qEnvironmentVariable("HOMEDRIVE");
        const QString rest = qEnvironmentVariable("HOMEPATH");
        // HOMEPATH alone decides here: "C:" and "\Users\x" join to "C:\Users\x", and a missing
        // drive simply adds nothing.
        if (!rest.isEmpty()) {
            home = drive + rest;
        }
    }
#else
    const QString home = qEnvironmentVariable("HOME");
#endif
    return home.isEmpty() ? QStringLiteral("~") : QDir::toNativeSeparators(home);
}

QString _get_base_dir() noexcept {
    try {
        QString root = qEnvironmentVariable("LOCALAPPDATA");
        if (root.isEmpty()) {
            logging_facility::logOnRoot(
                logging_facility::Level::Error,
                QStringLiteral("LOCALAPPDATA não encontrado - usando HOME como fallback"));
            root = _home_folder();
        }
        const QString folder = QDir::toNativeSeparators(QDir(root).filePath(DATA_FOLDER_NAME));
        // mkpath() also succeeds when the folder already exists. Anything else, an exception
        // included, falls through to the working folder below.
        if (QDir().mkpath(folder) && QFileInfo(folder).isDir()) {
            return folder;
        }
    } catch (...) {
    }
    return QDir::toNativeSeparators(QDir::currentPath());
}

void ensure_loaded() noexcept {
    (void)loadedState();
}

QString base_dir() noexcept {
    return loadedState().baseDir;
}

QString get_settings_document_path() noexcept {
    return loadedState().statePath;
}

nlohmann::ordered_json load_document(const QString &path) {
    const QString target = resolvePath(path);
    const QFileInfo info(target);
    // The result here has no "prefs" member, so a caller must look for it before using it.
    if (!info.exists()) {
        return Json::object();
    }
    QFile file(target);
    // The folder test comes before open(), so a folder gets its own message instead of the
    // system's error text.
    if (info.isDir() || !file.open(QIODevice::ReadOnly)) {
        throw trv::OSError(
            QStringLiteral("cannot read the settings document %1: %2")
                .arg(target, info.isDir() ? QStringLiteral("it is a folder") : file.errorString()));
    }
    const QByteArray content = file.readAll();
    // readAll() returns whatever it managed to read and signals no failure itself, so a partial
    // read shows up only here.
    if (file.error() != QFileDevice::NoError) {
        throw trv::OSError(
            QStringLiteral("cannot read the settings document %1: %2").arg(target, file.errorString()));
    }
    // The JSON reader would skip a byte-order mark; the document must not have one.
    if (content.startsWith("\xEF\xBB\xBF")) {
        throw trv::ValueError(
            QStringLiteral("the settings document %1 begins with a byte-order mark").arg(target));
    }
    Json document;
    try {
        document = Json::parse(content.constData(), content.constData() + content.size());
    } catch (const Json::exception &error) {
        throw trv::ValueError(QStringLiteral("the settings document %1 is not JSON: %2")
                                  .arg(target, QString::fromUtf8(error.what())));
    }
    if (!document.is_object()) {
        throw trv::ValueError(QStringLiteral("the settings document %1 is not a JSON object").arg(target));
    }
    const auto prefs = document.find("prefs");
    if (prefs == document.end() || !prefs->is_object()) {
        throw trv::ValueError(QStringLiteral("the settings document %1 has no \"prefs\" object").arg(target));
    }
    Json result = Json::object();
    // Only "prefs" is carried over. Other top-level members are dropped, and a later save of this
    // result does not write them back.
    result["prefs"] = *prefs;
    return result;
}

void save_document(const nlohmann::ordered_json &doc, const QString &path) {
    const QString target = resolvePath(path);
    // Checked before the file is opened, so a wrong argument leaves the stored document untouched.
    if (!doc.is_object()) {
        throw trv::ValueError(QStringLiteral("document_not_dict"));
    }
    Json document = Json::object();
    const auto prefs = doc.find("prefs");
    document["prefs"] = prefs != doc.end() && prefs->is_object() ? *prefs : Json::object();
    // The whole text is made before the file is truncated, so a failure while building it cannot
    // empty the document.
    const std::string text = json_text::indented(document, 2, logging_facility::LINE_END);

    QFile file(target);
    // The file is opened without text mode, so the line ends made above reach the disk unchanged.
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
        throw trv::OSError(
            QStringLiteral("cannot write the settings document %1: %2").arg(target, file.errorString()));
    }
    const auto size = static_cast<qint64>(text.size());
    // QFile buffers writes, so a full disk may be reported only by flush(); without it the error
    // would be missed.
    if (file.write(text.data(), size) != size || !file.flush()) {
        throw trv::OSError(
            QStringLiteral("cannot write the settings document %1: %2").arg(target, file.errorString()));
    }
}

nlohmann::ordered_json load_prefs(const QString &path) noexcept {
    try {
        const Json document = load_document(path);
        const auto prefs = document.find("prefs");
        if (prefs != document.end() && prefs->is_object()) {
            return *prefs;
        }
    } catch (...) {
    }
    return Json::object();
}

void save_prefs(const nlohmann::ordered_json &prefs, const QString &path) {
    if (!prefs.is_object()) {
        return;
    }
    // Merging keeps keys the caller did not pass: stored {"a":1,"b":2} with {"a":3,"b":null}
    // becomes {"a":3,"b":2}. A null therefore cannot delete a key.
    Json merged = load_prefs(path);
    for (auto it = prefs.begin(); it != prefs.end(); ++it) {
        if (!it.value().is_null()) {
            merged[it.key()] = it.value();
        }
    }
    Json document = Json::object();
    document["prefs"] = std::move(merged);
    save_document(document, path);
}

nlohmann::ordered_json carregar_config(const QString &path) noexcept {
    try {
        const Json prefs = load_prefs(path);
        const auto idioma = prefs.find("idioma");
        const QString text = idioma == prefs.end() ? QString() : textOf(*idioma).trimmed();
        Json result = Json::object();
        // A stored text that is empty or only blanks counts as no choice, so the member is left
        // out.
        if (!text.isEmpty()) {
            result["idioma"] = text.toStdString();
        }
        return result;
    } catch (...) {
        return Json::object();
    }
}

void salvar_config(const nlohmann::ordered_json &cfg, const QString &path) {
    if (!cfg.is_object()) {
        return;
    }
    const auto idioma = cfg.find("idioma");
    if (idioma == cfg.end()) {
        return;
    }
    Json prefs = Json::object();
    // The cleared choice is stored as "" and not as null, because save_prefs() skips nulls and
    // would keep the old language. carregar_config() then reads "" as none stored.
    prefs["idioma"] = textOf(*idioma).trimmed().toStdString();
    save_prefs(prefs, path);
}

}  // namespace config_secure
