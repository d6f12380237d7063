#pragma once

// The program's start-up and its update-policy check: the console-log switch,
// logging set-up, one update-policy request whose outcome is published in the
// environment for the window, then the window's event loop and the records of
// an abnormal end.

#include <QLatin1String>
#include <QString>
#include <array>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>

#include "http_client.h"
#include "logger_config.h"
#include "logging_facility.h"
#include "trv_error.h"

namespace app_main {

// Name of the application logger: the application name that logging set-up equips.
inline const QString LOGGER_NAME = logger_config::APP_NAME;
// The version sent to the update-policy endpoint and compared with the announced one.
inline constexpr QLatin1String APP_VERSION{"1.0.0"};
// Time-out of the update-policy exchange, for connecting and for each wait for data.
inline constexpr double UPDATE_CHECK_TIMEOUT_SECONDS = 3.5;

// Build settings: where the check asks, and the download page of last resort
// (also shown by the window's notice when TRV_UPDATE_URL is empty).
QString default_policy_url();
QString default_download_page();

// The user's break request (Ctrl+C) ending a step of start-up.
TRV_DECLARE_ERROR(KeyboardInterrupt, trv::Error);

// The application logger: the one start-up keeps once logging is set up, else
// the logger named LOGGER_NAME.
logging_facility::Logger *_logger();

// TRV_UPDATE_POLICY_URL trimmed, or the default address when unset or blank.
QString _get_update_policy_url();

// One GET of `url` with `params`; the parsed JSON of a final status 200, of any
// JSON kind; nothing on every failure. Throws only KeyboardInterrupt when a break
// request arrives during the exchange. `caBundlePath` empty means the bundle in
// the program folder.
std::optional<nlohmann::ordered_json> _http_get_json(const QString &url,
                                                     const http_client::QueryParams &params,
                                                     double timeout = UPDATE_CHECK_TIMEOUT_SECONDS,
                                                     const QString &caBundlePath = QString());

// A version text as three integers: split at ".", a part that is a whole
// decimal integer counts as that, any other part as 0; padded and cut to three.
std::array<qint64, 3> norm(const QString &v);

// -1, 0 or 1 as `a` reads older than, the same as or newer than `b`.
int _compare_versions(const QString &a, const QString &b);

// The whole update check; publishes TRV_UPDATE_AVAILABLE, TRV_UPDATE_LATEST_VERSION
// and TRV_UPDATE_URL when a newer version is announced. Failures it does not
// handle itself propagate.
void _check_update_policy_notice_only();

// A response key read as text: a string as it is, a number by its decimal text;
// absent, null, false, 0, "" and empty arrays and objects give "".
QString _response_text(const nlohmann::ordered_json &response, const char *key);

// The download address: "download_page_url", else the last web address in
// "reason", else the default download page.
QString _choose_download_url(const nlohmann::ordered_json &response);

// Shows the window and runs its event loop; returns the loop's exit code.
using WindowEntry = std::function<int(int &argc, char **argv)>;

// The whole start-up; returns the process's exit code.
int run(int &argc, char **argv);
// The same with another window step (tests).
int run(int &argc, char **argv, const WindowEntry &window);

// True once a break request has arrived (Ctrl+C).
bool interrupt_requested();

}  // namespace app_main
