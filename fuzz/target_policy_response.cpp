#include <QByteArray>
#include <exception>

#include "app_main.h"
#include "fuzz_input_file.h"
#include "fuzz_targets.h"
#include "http_client.h"

namespace fuzz_targets {

// Input: a Content-Type header value, a line feed, then the response body. An input
// without a line feed is a body served without a Content-Type.
int policy_response(const std::uint8_t *data, std::size_t size) {
    const QByteArray input = QByteArray::fromRawData(reinterpret_cast<const char *>(data), qsizetype(size));
    const qsizetype newline = input.indexOf('\n');
    const QByteArray contentType = newline < 0 ? QByteArray() : input.left(newline);
    const QByteArray body = newline < 0 ? input : input.mid(newline + 1);

    try {
        // The same steps as the client after a status 200, then the check's reading.
        const QByteArray text = http_client::to_utf8(body, http_client::charset_of(contentType));
        const auto response =
            nlohmann::ordered_json::parse(text.constBegin(), text.constEnd(), nullptr, false);
        if (response.is_discarded() || !response.is_object()) {
            return 0;
        }
        const QString latest = app_main::_response_text(response, "latest_version").trimmed();
        const int newer = app_main::_compare_versions(app_main::APP_VERSION, latest);
        if (newer != -app_main::_compare_versions(latest, app_main::APP_VERSION) ||
            app_main::_compare_versions(latest, latest) != 0) {
            fail("version comparison is not antisymmetric for", qPrintable(latest));
        }
        const QString url = app_main::_choose_download_url(response);
        if (url.isEmpty()) {
            fail("no download address chosen");
        }
        // The notice's record must be writable as a log line.
        nlohmann::ordered_json extra = nlohmann::ordered_json::object();
        extra["latest_version"] = latest.toStdString();
        extra["download_page_url"] = url.toStdString();
        (void)extra.dump();
    } catch (const std::exception &e) {
        fail("the policy response reading failed:", e.what());
    }
    return 0;
}

}  // namespace fuzz_targets
