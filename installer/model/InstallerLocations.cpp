/*
 * Derives every path the installer uses from a few roots: home, configuration folder, runtime
 * folder, program and prefix. The user's own places and a tree below a given root go through the
 * same layout function, so both have the same shape.
 */
#include "installer/model/InstallerLocations.h"

#include "audio-helper/ShippedPlugin.h"

#include <cstdlib>
#include <unistd.h>

namespace velmora {
namespace {

// Takes the variable only when it holds an absolute path; unset, empty or relative values give the
// fallback.
std::filesystem::path environmentPath(const char* name, const std::filesystem::path& fallback)
{
    const char* value = std::getenv(name);
    return value && *value == '/' ? std::filesystem::path(value) : fallback;
}

InstallerLocations layout(const std::filesystem::path& home, const std::filesystem::path& configHome,
                          const std::filesystem::path& runtime, const std::filesystem::path& appPath,
                          const std::filesystem::path& installPrefix)
{
    InstallerLocations l;
    // Two steps up from the program: /opt/velmora/bin/velmora-av gives /opt/velmora.
    const auto appPrefix = appPath.parent_path().parent_path();
    l.unitFolder = configHome / "systemd" / "user";
    l.shippedUnitFolder = appPrefix / "lib" / "systemd" / "user";
    l.shippedPluginFolder = shippedPluginFolder(appPath);
    l.installedPluginPath = home / ".local" / "lib" / "velmora-av" / InstallerLocations::pluginModule;
    l.ringPaths = {runtime / "velmora-av" / "audio-ring.bin"};
    l.helperSocket = runtime / "velmora-av" / "audio-helper.socket";
    l.appPath = appPath;
    l.installPrefix = installPrefix;
    return l;
}

} // namespace

InstallerLocations InstallerLocations::forUser(const std::filesystem::path& appPath,
                                               const std::filesystem::path& installPrefix)
{
    const auto home = environmentPath("HOME", "/");
    // For user id 1000 the fallback is /run/user/1000.
    const auto runtime = environmentPath("XDG_RUNTIME_DIR", "/run/user/" + std::to_string(::getuid()));
    return layout(home, environmentPath("XDG_CONFIG_HOME", home / ".config"), runtime, appPath, installPrefix);
}

InstallerLocations InstallerLocations::under(const std::filesystem::path& root)
{
    // No environment variable is read here, so the result depends on the root alone.
    const auto prefix = root / "prefix";
    return layout(root / "home", root / "home" / ".config", root / "run", prefix / "bin" / "velmora-av", prefix);
}

std::string InstallerLocations::recoveryCommand() const
{
    // With one ring this gives, for example, "chmod 600 /run/user/1000/velmora-av/audio-ring.bin".
    std::string command = "chmod 600";
    for (const auto& path : ringPaths) command += " " + path.string();
    return command;
}

} // namespace velmora
