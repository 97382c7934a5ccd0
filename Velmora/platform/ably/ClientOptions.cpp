/*
 * Masks an API key for log lines and tells whether a host is this machine, which Connection checks
 * before it sends a key without TLS.
 */
#include "Velmora/platform/ably/ClientOptions.h"

#include <QHostAddress>
#include <QString>

namespace velmora::ably {

std::string ClientOptions::redactedKey(const std::string& key)
{
    const auto colon = key.find(':');
    // Without a colon no part is known to be public, so the whole key is hidden.
    if (colon == std::string::npos) return key.empty() ? std::string() : std::string("…");
    return key.substr(0, colon) + ":…";
}

bool ClientOptions::isLoopbackHost(const std::string& host)
{
    if (host == "localhost") return true;
    QHostAddress address;
    return address.setAddress(QString::fromStdString(host)) && address.isLoopback();
}

} // namespace velmora::ably
