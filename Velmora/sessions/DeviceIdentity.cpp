/*
 * Gathers the label, install identifier and version from the machine, the settings store and the
 * build. The label comes from the machine-info file or the host name and passes through one rule
 * that touches no system state. Both identifier forms hand the store the same check and generator,
 * so they agree on what counts as usable.
 */
#include "Velmora/sessions/DeviceIdentity.h"

#include "Velmora/endpoints/AblyConfiguration.h"
#include "base/UserDefaults.h"

#include <fstream>

#include <unistd.h>

namespace velmora {
namespace {

// PRETTY_HOSTNAME of /etc/machine-info (systemd's display name); none when the file or the
// key is missing, the empty text when the key is present but empty.
std::optional<std::string> displayName()
{
    std::ifstream file("/etc/machine-info");
    std::string line;
    while (std::getline(file, line)) {
        if (!line.starts_with("PRETTY_HOSTNAME=")) continue;
        std::string value = line.substr(16);
        // One matching pair of quotes is stripped, so 'Den' in single quotes gives Den. The size
        // check keeps a lone quote character from matching itself as a pair.
        if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front())
            value = value.substr(1, value.size() - 2);
        return value;
    }
    return std::nullopt;
}

std::string networkName()
{
    // Zero-filled and passed one byte short, so the last byte stays zero and ends the name even
    // when it fills the rest.
    char name[256] = {};
    if (::gethostname(name, sizeof name - 1) != 0) return {};
    return name;
}

} // namespace

std::string deviceHostLabel(const std::optional<std::string>& display, const std::string& network)
{
    const std::string& chosen = display ? *display : network;
    return chosen.empty() ? "Computer" : chosen;
}

std::string deviceHostLabel() { return deviceHostLabel(displayName(), networkName()); }

namespace {
bool usableInstallID(const nlohmann::json& v) { return v.is_string() && !v.get<std::string>().empty(); }
nlohmann::json newInstallID() { return nlohmann::json(AblyConfiguration::randomIdentifier()); }
// The type is checked first because get would throw on a value that is not a string.
std::string installIDText(const nlohmann::json& v) { return v.is_string() ? v.get<std::string>() : std::string(); }
} // namespace

std::string deviceInstallID(UserDefaults& defaults)
{
    return installIDText(defaults.valueOrInsert(deviceInstallIDKey, usableInstallID, newInstallID));
}

void deviceInstallID(UserDefaults& defaults, std::function<void(std::string)> done)
{
    defaults.valueOrInsert(deviceInstallIDKey, usableInstallID, newInstallID,
                           [done = std::move(done)](const nlohmann::json& v) { done(installIDText(v)); });
}

std::string appShortVersion()
{
#ifdef VELMORA_APP_VERSION
    const std::string version = VELMORA_APP_VERSION;
    if (!version.empty()) return version;
#endif
    return "0";
}

} // namespace velmora
