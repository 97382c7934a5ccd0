// How this computer describes itself to the camera-share service: a human-readable label, a
// stable install identifier and the app's version. No network.
#pragma once
#include <functional>
#include <optional>
#include <string>

namespace velmora {

class UserDefaults;

/// The settings key of the install identifier.
inline constexpr const char* deviceInstallIDKey = "kivo.camera.device.installId";

/// The computer's display name, else its network host name; "Computer" when that is empty.
std::string deviceHostLabel();
/// The rule of deviceHostLabel() over given names: the display name when there is one (an
/// empty one gives "Computer"), else the network name, else "Computer".
std::string deviceHostLabel(const std::optional<std::string>& displayName, const std::string& networkName);

/// The install identifier stored under deviceInstallIDKey: returned unchanged when it is a
/// non-empty string, else a new upper-case UUID is stored and returned. Created once: the
/// store's file lock makes the check and the write one step, so concurrent first calls (in
/// this or another program) all get the same identifier.
/// Waits for the store's file lock when the identifier is not in the file yet: never on the
/// GUI thread; there, the form below.
std::string deviceInstallID(UserDefaults& defaults);
/// The same identifier without waiting: `done` gets it on the main queue.
void deviceInstallID(UserDefaults& defaults, std::function<void(std::string)> done);

/// The app's version, "0" when the build carries none.
std::string appShortVersion();

} // namespace velmora
