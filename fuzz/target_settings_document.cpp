/*
 * Checks two readers of the settings file against the same input. The first must cope with
 * anything; the second may refuse the input, and what it accepts must then survive being saved and
 * loaded again.
 */
#include <QFile>
#include <exception>

#include "config_secure.h"
#include "fuzz_input_file.h"
#include "fuzz_targets.h"
#include "trv_error.h"

namespace fuzz_targets {

int settings_document(const std::uint8_t *data, std::size_t size) {
    const QString path = writeScratch(QStringLiteral("settings.json"), data, size);
    // The window's reader never fails, whatever the document holds.
    const nlohmann::ordered_json cfg = config_secure::carregar_config(path);
    // At most one key may come back, and it has to be "idioma"; an empty object is the answer for
    // unusable input.
    if (!cfg.is_object() || cfg.size() > 1 || (cfg.size() == 1 && !cfg.contains("idioma"))) {
        fail("carregar_config gave something other than {} or {\"idioma\": ...}");
    }

    nlohmann::ordered_json doc;
    try {
        doc = config_secure::load_document(path);
    } catch (const trv::ValueError &) {
        return 0;  // not a settings document: allowed
    } catch (const trv::OSError &) {
        return 0;
    } catch (const std::exception &e) {
        fail("unexpected failure kind from load_document:", e.what());
    }
    if (!doc.is_object() || doc.size() != 1 || !doc.contains("prefs") || !doc["prefs"].is_object()) {
        fail("load_document accepted a file but gave no {\"prefs\": {...}}");
    }

    // What was read can be written and read back unchanged.
    const QString copy = scratchPath(QStringLiteral("settings-copy.json"));
    // Every input uses the same copy name, so the file left by an earlier input is cleared first.
    QFile::remove(copy);
    try {
        config_secure::save_document(doc, copy);
        // Key order counts in an ordered_json comparison, so reordered keys also fail.
        if (config_secure::load_document(copy) != doc) {
            fail("a document read back after a rewrite differs from the one written");
        }
    } catch (const std::exception &e) {
        fail("rewriting a document that was read failed:", e.what());
    }
    return 0;
}

}  // namespace fuzz_targets
