/*
 * Reads one desktop setting through the portal and reports its changes. The constructor subscribes
 * to the portal's change signal and filters it down to one namespace and key, while read() asks
 * directly and falls back to the older method within the same time limit.
 */
#include "Velmora/platform/portal/PortalSettings.h"

namespace velmora {

PortalSettings::PortalSettings(DesktopPortalConnection& portal, std::string settingNamespace, std::string key,
                               std::function<void(const PortalValue&)> changed)
    : portal_(portal), namespace_(std::move(settingNamespace)), key_(std::move(key))
{
    if (!changed)
        return;
    // The handler holds copies of the namespace and key rather than this object, and the token is
    // kept for the destructor.
    watch_ = portal_.watchSignal(interface, "SettingChanged",
                                 [ns = namespace_, k = key_, changed = std::move(changed)](const PortalArray& arguments) {
                                     // (namespace, key, value); other settings change too.
                                     if (arguments.size() < 3)
                                         return;
                                     // Null when the argument is not a string; such a signal is
                                     // ignored.
                                     const auto* n = arguments[0].get<std::string>();
                                     const auto* name = arguments[1].get<std::string>();
                                     if (n && name && *n == ns && *name == k)
                                         changed(arguments[2]);
                                 });
}

PortalSettings::~PortalSettings()
{
    if (watch_)
        portal_.unwatchSignal(*watch_);
}

std::optional<PortalValue> PortalSettings::read(std::chrono::milliseconds timeout) const
{
    // The connection unwraps variants, so Read's doubly wrapped answer reads as ReadOne's.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    auto value = portal_.call(interface, "ReadOne", {namespace_, key_}, timeout);
    if (!value) {
        // Any failure of ReadOne leads here, and Read gets only the time left: with a timeout of
        // 2000 ms and a failure after 300 ms, about 1700 ms. The cast truncates, so less than one
        // millisecond counts as none.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left <= std::chrono::milliseconds(0))
            return std::nullopt;
        value = portal_.call(interface, "Read", {namespace_, key_}, left);
    }
    if (!value || std::holds_alternative<std::monostate>(value->value))
        return std::nullopt;
    return *value;
}

} // namespace velmora
