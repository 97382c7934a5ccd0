// Installing the PipeWire module: only the shipped module, replaced atomically, removed cleanly.
#include "audio-helper/service/AudioPluginInstaller.h"

#include "tests/support/TemporaryDirectory.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <sys/stat.h>

namespace velmora {
namespace {

namespace fs = std::filesystem;

std::string contents(const fs::path& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

struct InstallerFixture : ::testing::Test {
    void SetUp() override {
        fs::create_directories(shipped.parent_path());
        std::ofstream(shipped) << "module v2";
        locations = AudioPluginInstaller::Locations::underPrefix(prefix.path(), shipped);
        // Fixes the folder from which the snippet's module name is resolved, whatever the machine
        // has; the check on the name below starts from this same path.
        locations.pipewireModuleDir = "/usr/lib/x86_64-linux-gnu/pipewire-0.3";
    }
    fs::path installedModule() const { return locations.libraryFolder / AudioPluginInstaller::moduleFileName; }
    fs::path snippet() const { return locations.configFolder / AudioPluginInstaller::snippetFileName; }

    test::TemporaryDirectory app, prefix;
    // Initialised from the app folder, so it has to be declared after it.
    fs::path shipped = app / "lib/velmora-av/libpipewire-module-velmora-audio.so";
    AudioPluginInstaller::Locations locations;
};

TEST_F(InstallerFixture, InstallsModuleAndSnippetThatNamesItForPipeWire) {
    AudioPluginInstaller installer(locations);
    // An empty path and the shipped module's own path are both accepted; the second pass also
    // installs over the first.
    for (const std::string& from : {std::string(), shipped.string()}) {
        const auto outcome = installer.installPlugIn(from);
        EXPECT_TRUE(outcome.success) << outcome.message;
        EXPECT_EQ(outcome.message, "Audio plugin installed. Restart PipeWire if the new device is not visible.");
    }
    EXPECT_EQ(contents(installedModule()), "module v2");
    // PipeWire looks for "<module folder>/<name>.so": the name must lead from there to our file.
    const auto text = contents(snippet());
    // The search text is 8 characters long, so adding 8 lands on the first character of the name,
    // which then runs to the closing quote.
    const auto start = text.find("name = \"") + 8;
    const auto name = text.substr(start, text.find('"', start) - start);
    // Both sides are normalised first, as the name may climb through parent folders; the weak form
    // also accepts parts of the path that do not exist.
    EXPECT_EQ(fs::weakly_canonical(locations.pipewireModuleDir / (name + ".so")), fs::weakly_canonical(installedModule()));
    EXPECT_NE(text.find("nofail"), std::string::npos) << "a missing module must not stop the audio server";
    // No temporary file is left behind.
    EXPECT_EQ(std::distance(fs::directory_iterator(locations.libraryFolder), fs::directory_iterator()), 1);
}

TEST_F(InstallerFixture, CallersPathIsNeverInstalled) {
    // The file exists and can be read, so the refusal can only come from its path not being the
    // shipped one.
    const auto planted = app / "evil.so";
    std::ofstream(planted) << "not ours";
    AudioPluginInstaller installer(locations);
    const auto outcome = installer.installPlugIn(planted.string());
    EXPECT_FALSE(outcome.success);
    EXPECT_EQ(outcome.message.rfind("Audio plugin install failed: ", 0), 0u) << outcome.message;
    // Neither file may appear: a refusal has to come before anything is written.
    EXPECT_FALSE(fs::exists(installedModule()));
    EXPECT_FALSE(fs::exists(snippet()));
}

TEST_F(InstallerFixture, FailedCopyLeavesTheOldInstallInPlace) {
    AudioPluginInstaller installer(locations);
    ASSERT_TRUE(installer.installPlugIn("").success);
    fs::remove(shipped); // the new copy cannot be read
    const auto outcome = installer.installPlugIn("");
    EXPECT_FALSE(outcome.success);
    EXPECT_EQ(outcome.message.rfind("Audio plugin install failed: Could not open ", 0), 0u) << outcome.message;
    EXPECT_NE(outcome.message.find("No such file or directory"), std::string::npos) << outcome.message;
    // The old module and its snippet survive because the source fails to open before the installed
    // copy is replaced.
    EXPECT_EQ(contents(installedModule()), "module v2");
    EXPECT_TRUE(fs::exists(snippet()));
}

TEST_F(InstallerFixture, UnwritableFolderFailsWithTheSystemsReason) {
    // The parent has to exist, or the blocking file below could not be created.
    fs::create_directories(locations.libraryFolder.parent_path());
    // A plain file in the folder's place makes its creation fail for every user, whereas
    // permission bits would not stop root.
    std::ofstream(locations.libraryFolder) << "a file where the folder goes";
    AudioPluginInstaller installer(locations);
    const auto outcome = installer.installPlugIn("");
    EXPECT_FALSE(outcome.success);
    EXPECT_EQ(outcome.message.rfind("Audio plugin install failed: Could not create ", 0), 0u) << outcome.message;
}

TEST_F(InstallerFixture, RemoveTakesBothFilesAndSucceedsWithNothingInstalled) {
    AudioPluginInstaller installer(locations);
    ASSERT_TRUE(installer.installPlugIn("").success);
    // The second round finds nothing to remove and must give the same answer, so removal can be
    // repeated.
    for (int round = 0; round < 2; ++round) {
        const auto outcome = installer.removePlugIn();
        EXPECT_TRUE(outcome.success);
        EXPECT_EQ(outcome.message, "Audio plugin removed. Restart PipeWire to unload it.");
        EXPECT_FALSE(fs::exists(installedModule()));
        EXPECT_FALSE(fs::exists(snippet()));
    }
}

TEST(AudioPluginInstallerLocations, UserDefaultsFollowTheXdgFolders) {
    const auto locations = AudioPluginInstaller::Locations::userDefaults("/opt/x.so");
    const char* config = std::getenv("XDG_CONFIG_HOME");
    const char* home = std::getenv("HOME");
    // Only an absolute path counts; an unset, empty or relative value falls back to the folder
    // under HOME.
    if (config && config[0] == '/') {
        EXPECT_EQ(locations.configFolder, fs::path(config) / "pipewire/pipewire.conf.d");
    } else if (home) {
        EXPECT_EQ(locations.configFolder, fs::path(home) / ".config/pipewire/pipewire.conf.d");
    }
    if (home) {
        EXPECT_EQ(locations.libraryFolder, fs::path(home) / ".local/lib/velmora-av");
    }
}

} // namespace
} // namespace velmora
