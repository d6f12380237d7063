/*
 * Turns a Windows user's proxy settings into one proxy address for a request.
 * read_system_proxy_settings takes a snapshot from the registry, and system_proxy_for works on
 * nothing but that snapshot, the scheme and the host, so it keeps no state between calls. Off
 * Windows the snapshot keeps its defaults, is disabled and therefore yields no address.
 */
#include "http_client_proxy.h"

#include <QRegularExpression>
#include <QStringList>

#ifdef _WIN32
#include <QSettings>
#endif

namespace http_client {

namespace {

// A proxy address without a scheme is an HTTP proxy.
QString withScheme(const QString &address, const QString &defaultScheme) {
    static const QRegularExpression HAS_SCHEME(QStringLiteral("^[^/:]+://"));
    return HAS_SCHEME.match(address).hasMatch() ? address : defaultScheme + QStringLiteral("://") + address;
}

bool bypassed(const QString &bypassList, const QString &host) {
    for (const QString &raw : bypassList.split(QLatin1Char(';'), Qt::SkipEmptyParts)) {
        const QString pattern = raw.trimmed();
        if (pattern.isEmpty()) {
            continue;
        }
        if (pattern.compare(QLatin1String("<local>"), Qt::CaseInsensitive) == 0) {
            if (!host.contains(QLatin1Char('.'))) {
                return true;
            }
            continue;
        }
        // The pattern has to match the whole host, not a part of it: "*.lan" covers "pc.lan" but
        // not "lan".
        if (QRegularExpression::fromWildcard(pattern, Qt::CaseInsensitive).match(host).hasMatch()) {
            return true;
        }
    }
    return false;
}

}  // namespace

SystemProxySettings read_system_proxy_settings() {
    SystemProxySettings settings;
#ifdef _WIN32
    const QSettings registry(
        QStringLiteral("HKEY_CURRENT_USER\\Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings"),
        QSettings::NativeFormat);
    settings.enabled = registry.value(QStringLiteral("ProxyEnable"), 0).toInt() != 0;
    settings.server = registry.value(QStringLiteral("ProxyServer")).toString().trimmed();
    settings.bypass = registry.value(QStringLiteral("ProxyOverride")).toString();
#endif
    return settings;
}

std::optional<QString> system_proxy_for(const SystemProxySettings &settings, const QString &scheme,
                                        const QString &host) {
    if (!settings.enabled || settings.server.trimmed().isEmpty() || bypassed(settings.bypass, host)) {
        return std::nullopt;
    }
    const QString server = settings.server.trimmed();
    // A value with neither "=" nor ";" is one address for both schemes; with either sign it is
    // read as a list.
    if (!server.contains(QLatin1Char('=')) && !server.contains(QLatin1Char(';'))) {
        return withScheme(server, QStringLiteral("http"));
    }
    QString forScheme;
    QString socks;
    for (const QString &entry : server.split(QLatin1Char(';'), Qt::SkipEmptyParts)) {
        const qsizetype eq = entry.indexOf(QLatin1Char('='));
        if (eq < 0) {
            continue;
        }
        const QString protocol = entry.left(eq).trimmed().toLower();
        const QString address = entry.mid(eq + 1).trimmed();
        if (address.isEmpty()) {
            continue;
        }
        if (protocol == scheme.toLower()) {
            forScheme = withScheme(address, QStringLiteral("http"));
        } else if (protocol == u"socks") {
            socks = withScheme(address, QStringLiteral("socks4"));
        }
    }
    if (!forScheme.isEmpty()) {
        return forScheme;
    }
    if (!socks.isEmpty()) {
        return socks;
    }
    return std::nullopt;
}

bool environment_names_a_proxy() {
    // HTTP_PROXY in capitals is left out because libcurl ignores that spelling.
    for (const char *name : {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) {
        if (!qEnvironmentVariable(name).isEmpty()) {
            return true;
        }
    }
    return false;
}

}  // namespace http_client
