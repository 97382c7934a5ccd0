// The helper program as systemd starts it: socket-activated by systemd-socket-activate on a
// test socket, reached with the client the app and the installer use.
#include "audio-helper/AudioHelperClient.h"
#include "audio-helper/service/AudioPluginInstaller.h"

#include "tests/support/ChildProcess.h"
#include "tests/support/TemporaryDirectory.h"
#include "tests/support/WaitUntil.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <sys/socket.h>
#include <sys/un.h>
#include <fstream>
#include <thread>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace velmora {
namespace {

namespace fs = std::filesystem;

class HelperProcess : public ::testing::Test {
protected:
    void SetUp() override {
        if (!test::ChildProcess::available("systemd-socket-activate")) GTEST_SKIP() << "systemd-socket-activate is not installed";
        fs::create_directories(shipped.parent_path());
        std::ofstream(shipped) << "the shipped module";
        ::chmod(runtime.path().c_str(), 0700);
        socketFolder = runtime / "velmora-av";
        fs::create_directory(socketFolder);
        ::chmod(socketFolder.c_str(), 0700);
        socketPath = socketFolder / "audio-helper.socket";
        // systemd hands a user service its runtime folder; systemd-socket-activate passes only what it is told.
        helper.emplace(std::vector<std::string>{"systemd-socket-activate", "-l", socketPath.string(),
                                                "-E", "XDG_RUNTIME_DIR=" + runtime.path().string(),
                                                VELMORA_BINARY_DIR "/bin/velmora-av-audio-helper",
                                                "--install-prefix", prefix.path().string(), "--module-source", shipped.string()},
                       test::ChildProcess::Options{});
        // The socket's file appears at bind(), a moment before it listens: wait for a connection.
        ASSERT_TRUE(test::waitUntil([&] { return AudioHelperClient::connect(socketPath).ok(); })) << "the socket never answered";
    }
    void TearDown() override {
        if (helper) {
            const int status = helper->stop(SIGTERM);
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the helper did not stop cleanly: " << status;
        }
    }
    AudioHelperClient connect() {
        auto client = AudioHelperClient::connect(socketPath);
        EXPECT_TRUE(client) << (client ? "" : client.error().message);
        return std::move(*client);
    }

    test::TemporaryDirectory runtime, prefix, app;
    fs::path shipped = app / "lib/velmora-av/libpipewire-module-velmora-audio.so";
    fs::path socketFolder, socketPath;
    std::optional<test::ChildProcess> helper;
};

TEST_F(HelperProcess, EveryMethodRoundTrips) {
    auto client = connect();
    EXPECT_EQ(client.hello().value(), "Velmora audio helper ready");

    EXPECT_TRUE(client.configureAudio(0, 48000.0, 2).value());
    EXPECT_FALSE(client.configureAudio(0, 44100.0, 2).value());
    EXPECT_FALSE(client.configureAudio(1, 48000.0, 2).value());

    std::vector<std::byte> packet(480 * 8, std::byte{0x11});
    for (std::uint64_t sequence = 0; sequence < 3; ++sequence) {
        EXPECT_TRUE(client.sendAudioPacket(packet, 0, 480, 1000 + sequence, sequence));
    }
    EXPECT_TRUE(client.sendAudioPacket(packet, 1, 480, 0, 0)); // an invalid slot changes nothing
    EXPECT_TRUE(client.sendAudioPacket(packet, -1, 480, 0, 0));
    EXPECT_EQ(client.fetchStats(0).value(), (AudioHelperClient::Stats{2880, 0, 0}));
    EXPECT_EQ(client.fetchStats(5).value(), (AudioHelperClient::Stats{0, 0, 0}));

    // The ring the helper made (and published at the path) is owner-only, in the private
    // folder of the runtime directory.
    struct stat info{};
    ASSERT_EQ(::stat((socketFolder / "audio-ring.bin").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0600u);
    EXPECT_EQ(info.st_size, 196096);

    EXPECT_TRUE(client.resetAudio(0));
    EXPECT_EQ(client.fetchStats(0).value(), (AudioHelperClient::Stats{0, 0, 0}));

    ::chmod((socketFolder / "audio-ring.bin").c_str(), 0666);
    auto repaired = client.repairAudioRingPermissions().value();
    EXPECT_TRUE(repaired.success);
    EXPECT_EQ(repaired.message, "All Velmora Audio ring permissions repaired.");
    ASSERT_EQ(::stat((socketFolder / "audio-ring.bin").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0600u);

    // No PipeWire runs in this session (its runtime folder is the test's): the files are
    // installed, and the answer says the microphone has not appeared rather than claim it has.
    // That it does appear where PipeWire runs is the audio plug-in's real-install test.
    auto installed = client.installAudioPlugin("").value();
    EXPECT_FALSE(installed.success) << installed.message;
    EXPECT_EQ(installed.message,
              "Audio plugin installed, but Velmora Audio did not appear: PipeWire did not load it. Restart PipeWire to load it.");
    EXPECT_TRUE(fs::exists(prefix / "lib/velmora-av/libpipewire-module-velmora-audio.so"));
    EXPECT_TRUE(fs::exists(prefix / "pipewire/pipewire.conf.d/velmora-audio.conf"));
    auto refused = client.installAudioPlugin((app / "elsewhere.so").string()).value();
    EXPECT_FALSE(refused.success);
    EXPECT_EQ(refused.message.rfind("Audio plugin install failed: ", 0), 0u);

    // With no PipeWire running, nothing runs the microphone: no restart to ask for.
    auto removed = client.uninstallAudioPlugin().value();
    EXPECT_TRUE(removed.success);
    EXPECT_EQ(removed.message, "Audio plugin removed. Velmora Audio is gone.");
    EXPECT_FALSE(fs::exists(prefix / "pipewire/pipewire.conf.d/velmora-audio.conf"));
}

TEST_F(HelperProcess, OneWayCallsSendNoReply) {
    auto client = connect();
    std::vector<std::byte> packet(8 * 10);
    for (int i = 0; i < 20; ++i) {
        client.sendAudioPacket(packet, 0, 10, 0, static_cast<std::uint64_t>(i));
        client.resetAudio(0);
    }
    // Had any one-way call been answered, that answer would be read here in hello's place.
    EXPECT_EQ(client.hello().value(), "Velmora audio helper ready");
    EXPECT_EQ(client.fetchStats(0).value().writtenSamples, 0u);
}

TEST_F(HelperProcess, ConnectionsAreServedSideBySideAndMalformedOnesClosed) {
    auto first = connect();
    auto second = connect();
    EXPECT_TRUE(second.hello());
    EXPECT_TRUE(first.hello());
    // A peer that does not speak the protocol is disconnected; the others carry on.
    const int raw = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, socketPath.c_str(), sizeof(address.sun_path) - 1);
    ASSERT_EQ(::connect(raw, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    const char junk[] = "\x04\x00\x00\x00\x63\x00\x00\x00"; // method 99
    ASSERT_EQ(::send(raw, junk, 8, MSG_NOSIGNAL), 8);
    char byte = 0;
    EXPECT_EQ(::recv(raw, &byte, 1, 0), 0) << "the connection should have been closed";
    ::close(raw);
    EXPECT_TRUE(first.hello());
}

TEST_F(HelperProcess, PeersOfAnotherUserAreNotServed) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to connect as another user";
    // Open the way so that only the credentials check stands between the other user and the
    // helper. The helper makes its folder private again whenever it uses it (the connections of
    // the set-up may still be on their way), so a refused connect opens the way and tries again.
    int status = 0;
    for (int attempt = 0; attempt < 20; ++attempt) {
        ::chmod(runtime.path().c_str(), 0755);
        ::chmod(socketFolder.c_str(), 0755);
        ::chmod(socketPath.c_str(), 0777);
        const pid_t child = ::fork();
        if (child == 0) {
            if (::setgid(65534) != 0 || ::setuid(65534) != 0) _exit(10);
            auto client = AudioHelperClient::connect(socketPath);
            if (!client) _exit(static_cast<int>(100 + client.error().code % 100));
            if (client->hello()) _exit(12); // answered: the check is missing
            _exit(0);
        }
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status));
        if (WEXITSTATUS(status) != 100 + EACCES) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_EQ(WEXITSTATUS(status), 0) << "10: could not change user, 12: another user was served, 100 + errno: could not connect";
    EXPECT_TRUE(connect().hello()) << "the owner is still served";
}

} // namespace
} // namespace velmora
