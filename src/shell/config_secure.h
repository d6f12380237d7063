#pragma once

// The per-user data folder and the settings document that remembers the language.
// The data folder and the document's path are worked out once, on first use (call
// ensure_loaded() early in start-up so that happens before logging is set up).

#include <QString>
#include <nlohmann/json.hpp>

namespace config_secure {

// File name of the settings document inside the data folder.
inline const QString SETTINGS_FILE_NAME = QStringLiteral("settings.json");

// Works out the data folder and the document's path if not done yet.
void ensure_loaded() noexcept;

// The data folder fixed at load ("Trevalo" under LOCALAPPDATA or the home folder, or
// the working folder when that cannot be created).
QString base_dir() noexcept;

// The settings document's path fixed at load: TRV_STATE_PATH when set and not empty,
// else the document in the data folder. Touches no file.
QString get_settings_document_path() noexcept;

// Every `path` below may be empty, meaning the settings document's path.

// {} when nothing exists at the path, else {"prefs": the stored preferences object}.
// Throws trv::OSError when the file cannot be read, trv::ValueError when it is not
// JSON (a byte-order mark included), not an object, or lacks a "prefs" object.
nlohmann::ordered_json load_document(const QString &path = {});

// Writes {"prefs": doc["prefs"] or {}} in place, indented by two blanks, platform line
// ends, no line end after the last "}". Throws trv::ValueError("document_not_dict")
// when `doc` is not an object, trv::OSError when the file cannot be written.
void save_document(const nlohmann::ordered_json &doc, const QString &path = {});

// The stored preferences; {} when there are none or on any failure.
nlohmann::ordered_json load_prefs(const QString &path = {}) noexcept;

// Merges `prefs` (null members skipped) into the stored preferences and rewrites the
// document; an unreadable document counts as empty. Does nothing when `prefs` is not
// an object. A failure to write reaches the caller.
void save_prefs(const nlohmann::ordered_json &prefs, const QString &path = {});

// {"idioma": stored text, trimmed} or {} when none is stored. Never throws.
nlohmann::ordered_json carregar_config(const QString &path = {}) noexcept;

// Stores cfg["idioma"] (trimmed; empty clears the choice). Does nothing when `cfg` is
// not an object or lacks "idioma". A failure to write reaches the caller.
void salvar_config(const nlohmann::ordered_json &cfg, const QString &path = {});

// Works out the data folder now, without caching: makes the root logger's error
// record when LOCALAPPDATA is unset or empty, creates the folder, and falls back to
// the working folder on any failure.
QString _get_base_dir() noexcept;

// The user's home folder, or "~" unchanged when none is known.
QString _home_folder();

}  // namespace config_secure
