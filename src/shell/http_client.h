#pragma once

#include <QByteArray>
#include <QString>
#include <chrono>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <utility>
#include <vector>

// One GET of a JSON document over libcurl: query parameters appended in order,
// separate time-outs for connecting and for each wait for data, redirects
// followed, certificates checked against a given CA bundle file, proxies taken
// from the environment. Nothing is retried and no header of ours is sent.
namespace http_client {

using QueryParams = std::vector<std::pair<QString, QString>>;

struct Request {
    QString url;
    QueryParams params;
    // Bounds connecting, and separately every wait for response data; the
    // exchange as a whole is not bounded.
    std::chrono::milliseconds timeout{3500};
    // PEM file of the authorities that https servers are checked against.
    QString caBundlePath;
    // Asked every few tens of milliseconds; true abandons the exchange.
    std::function<bool()> cancelled;
};

struct Response {
    // Status of the last response received; 0 when none came.
    long status = 0;
    // The parsed body: set only for a final status of exactly 200 with a JSON body.
    std::optional<nlohmann::ordered_json> json;
    // Why `json` is empty; empty when it is set.
    QString error;
};

inline constexpr long MAX_REDIRECTS = 30;

// Never throws: every failure ends up in Response::error.
Response get_json(const Request &request) noexcept;

// "k=v&k2=v2" with keys and values form-encoded (space as "+"), in the order given.
QByteArray encode_query(const QueryParams &params);

// The "charset" parameter of a Content-Type value, lower-cased; empty when none.
QByteArray charset_of(const QByteArray &contentType);

// The body as text in `charset` (UTF-8 when empty or unknown), returned as UTF-8.
QByteArray to_utf8(const QByteArray &body, const QByteArray &charset);

}  // namespace http_client
