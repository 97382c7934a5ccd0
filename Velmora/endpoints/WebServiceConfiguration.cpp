/*
 * Looks up the web host and the extra CA path, taking the environment first, then the stored
 * settings, then a fallback, and builds the service URLs from the hosts.
 */
#include "Velmora/endpoints/WebServiceConfiguration.h"

#include "Velmora/endpoints/AblyConfiguration.h"
#include "base/UserDefaults.h"

#include <cstdlib>
#include <optional>

namespace velmora {
namespace {

constexpr const char* defaultWebHost = "velmora.io";

std::optional<std::string> nonEmptySetting(const char* environment, const char* key)
{
    // A variable that is set but empty counts as absent, so it cannot blank out a stored setting.
    if (const char* value = std::getenv(environment); value && *value) return std::string(value);
    if (auto stored = UserDefaults::standard().stringForKey(key); stored && !stored->empty()) return stored;
    return std::nullopt;
}

} // namespace

const std::string& WebServiceConfiguration::webHost()
{
    static const std::string host = nonEmptySetting("VELMORA_WEB_HOST", "velmora.webHost").value_or(defaultWebHost);
    return host;
}

std::string WebServiceConfiguration::panelBase() { return "https://" + webHost(); }

std::string WebServiceConfiguration::extraCAFile()
{
    return nonEmptySetting("VELMORA_EXTRA_CA_FILE", "velmora.extraCAFile").value_or("");
}

std::string WebServiceConfiguration::mediaPathsListURL()
{
    // Port 9997 is fixed and independent of ingestPort(), which is the SRT port.
    return "https://" + AblyConfiguration::ingestHost() + ":9997/v3/paths/list";
}

} // namespace velmora
