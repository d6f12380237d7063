#pragma once

// The system's proxy settings, used by the HTTP client when the environment
// names no proxy (libcurl reads the proxy environment variables itself). Only
// Windows has such settings (the per-user Internet Settings in the registry);
// elsewhere the environment is all there is.

#include <QString>
#include <optional>

namespace http_client {

struct SystemProxySettings {
    bool enabled = false;
    // "host:port" for every protocol, or "http=host:port;https=host:port;...".
    QString server;
    // Bypass list: ";"-separated host patterns with "*", and "<local>" for names without a dot.
    QString bypass;
};

// The settings of the user's system; disabled where the system has none.
SystemProxySettings read_system_proxy_settings();

// The proxy address for a request of `scheme` ("http" or "https") to `host`,
// or nothing when the settings give none or the host is in the bypass list.
std::optional<QString> system_proxy_for(const SystemProxySettings &settings, const QString &scheme,
                                        const QString &host);

// True when one of the proxy environment variables that libcurl reads is set and not empty.
bool environment_names_a_proxy();

}  // namespace http_client
