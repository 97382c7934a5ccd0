// The app's files installed as a user installs them (cmake --install with DESTDIR), for the
// prefixes a distribution and a local build use. Under /usr on Debian the libraries go to
// lib/<multiarch>, while the helper and the installer once looked for the shipped PipeWire
// module in lib/velmora-av: Install then said "Audio plugin bundle is missing from the app."
// Here the installed helper and the installer's locations must find the module where the
// install rules put it, and the installer's desktop entry must name the installed program.
#include "Velmora/avfeed/InstallerEntry.h"
#include "audio-helper/AudioHelperClient.h"
#include "installer/model/InstallerLocations.h"

#include "tests/support/ChildProcess.h"
#include "tests/support/TemporaryDirectory.h"
#include "tests/support/WaitUntil.h"

#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <iterator>
#include <sstream>
#include <sys/stat.h>
#include <sys/wait.h>

namespace velmora {
namespace {

namespace fs = std::filesystem;

std::string fileText(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

/// Every file named `name` below `root`.
std::vector<fs::path> filesNamed(const fs::path& root, const std::string& name)
{
    std::vector<fs::path> found;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        if (entry.path().filename() == name) found.push_back(entry.path());
    }
    return found;
}

TEST(InstallLayout, TheHelperAndTheInstallerFindTheModuleWhereItWasInstalled)
{
    if (!test::ChildProcess::available("systemd-socket-activate")) GTEST_SKIP() << "systemd-socket-activate is not installed";
    for (const std::string prefix : {"/usr", "/usr/local"}) {
        SCOPED_TRACE(prefix);
        test::TemporaryDirectory destdir;
        test::ChildProcess::Options options;
        options.environment = {"DESTDIR=" + destdir.path().string()};
        const auto installed = test::ChildProcess::run(
            {VELMORA_CMAKE_COMMAND, "--install", VELMORA_BINARY_DIR, "--prefix", prefix, "--component", "velmora-av"},
            options, std::chrono::minutes(2));
        ASSERT_TRUE(installed && WIFEXITED(*installed) && WEXITSTATUS(*installed) == 0) << "cmake --install failed";

        const fs::path root = destdir.path() / fs::path(prefix).relative_path();
        const auto modules = filesNamed(root, InstallerLocations::pluginModule);
        ASSERT_EQ(modules.size(), 1u) << "one shipped module";
        const fs::path module = modules.front();

        // The installer checks for the module in its locations, and hands that path to the helper.
        const auto locations = InstallerLocations::forUser(root / "bin" / "velmora-av", prefix);
        EXPECT_TRUE(fs::exists(root / "bin" / "velmora-av"));
        EXPECT_EQ(locations.shippedPluginFolder / InstallerLocations::pluginModule, module);

        // The installed helper, started as systemd starts it, installs the module it ships
        // with (it takes no path from its caller). No PipeWire runs here, so the helper answers
        // that the files are in place but the microphone did not appear; a module it could not
        // find would answer "Audio plugin install failed" instead.
        test::TemporaryDirectory runtime, target;
        ::chmod(runtime.path().c_str(), 0700);
        const fs::path socketFolder = runtime / "velmora-av";
        fs::create_directory(socketFolder);
        ::chmod(socketFolder.c_str(), 0700);
        const fs::path socket = socketFolder / "audio-helper.socket";
        test::ChildProcess helper({"systemd-socket-activate", "-l", socket.string(), "-E",
                                   "XDG_RUNTIME_DIR=" + runtime.path().string(),
                                   (root / "bin" / "velmora-av-audio-helper").string(), "--install-prefix",
                                   target.path().string()},
                                  test::ChildProcess::Options{});
        ASSERT_TRUE(test::waitUntil([&] { return AudioHelperClient::connect(socket).ok(); })) << "no helper";
        auto client = AudioHelperClient::connect(socket);
        ASSERT_TRUE(client);
        auto outcome = client->installAudioPlugin("");
        ASSERT_TRUE(outcome);
        EXPECT_FALSE(outcome->success) << outcome->message;
        EXPECT_EQ(outcome->message, "Audio plugin installed, but Velmora Audio did not appear: PipeWire did not load it. "
                                    "Restart PipeWire to load it.");
        const auto copies = filesNamed(target.path(), InstallerLocations::pluginModule);
        ASSERT_EQ(copies.size(), 1u);
        EXPECT_EQ(fileText(copies.front()), fileText(module));
        helper.stop(SIGTERM);

        // Units beside the program, as the installer links them; the installer's desktop entry.
        EXPECT_TRUE(fs::exists(locations.shippedUnitFolder / InstallerLocations::helperSocketUnit));
        EXPECT_TRUE(fs::exists(locations.shippedUnitFolder / InstallerLocations::helperServiceUnit));
        const fs::path entry = root / "share" / "applications" / installerDesktopEntry;
        std::string exec;
        for (std::istringstream lines(fileText(entry)); std::getline(lines, exec);) {
            if (exec.rfind("Exec=", 0) == 0) break;
        }
        const auto command = desktopEntryCommand(exec.substr(std::min<std::size_t>(5, exec.size())));
        ASSERT_TRUE(command) << exec;
        EXPECT_EQ(command->front(), prefix + "/bin/velmora-av") << "the installed program, whatever the prefix";
    }
}

} // namespace
} // namespace velmora
