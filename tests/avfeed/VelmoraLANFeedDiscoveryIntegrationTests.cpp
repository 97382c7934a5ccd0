// Feeds announced on a network by real Avahi tools reach the feed list. The network is a
// private one: a veth pair in a network namespace of its own (Avahi ignores loopback), with
// its own system bus and Avahi daemon, so nothing is announced on the machine's real network.
#include "Velmora/avfeed/VelmoraLANFeedDiscovery.h"
#include "base/MainQueue.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/TemporaryDirectory.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <signal.h>

namespace velmora {
namespace {

using test::ChildProcess;

// Longest wait for the list to gain the two valid feeds, and later to lose one.
constexpr auto deadline = std::chrono::seconds(30);

// A private system bus, and an Avahi daemon on a veth pair inside a network namespace.
class PrivateAvahi {
public:
    // Brings things up in dependency order: configuration files, bus, daemon, then a probe. A step
    // that fails leaves `ready` false instead of throwing, and the test asserts on it.
    PrivateAvahi()
    {
        const auto busSocket = folder / "system_bus_socket";
        busAddress = "unix:path=" + busSocket.string();
        // The stream is a temporary, so the file is flushed and closed at the end of this
        // statement, before dbus-daemon reads it.
        std::ofstream(folder / "bus.conf")
            << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
               " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
               "<busconfig><type>system</type><listen>"
            << busAddress
            << "</listen><auth>EXTERNAL</auth><policy context=\"default\"><allow user=\"*\"/><allow own=\"*\"/>"
               "<allow send_destination=\"*\"/><allow receive_sender=\"*\"/></policy></busconfig>\n";
        // `d0` must match the veth end that the script below creates, since the daemon uses no
        // other interface.
        std::ofstream(folder / "avahi.conf") << "[server]\nuse-ipv4=yes\nuse-ipv6=no\nallow-interfaces=d0\n"
                                                "enable-dbus=yes\nratelimit-burst=1000\n[wide-area]\n"
                                                "enable-wide-area=no\n[publish]\npublish-hinfo=no\n"
                                                "publish-workstation=no\n";
        bus = std::make_unique<ChildProcess>(
            std::vector<std::string>{"dbus-daemon", "--nofork", "--config-file=" + (folder / "bus.conf").string()});
        // The Avahi daemon needs the bus when it starts, so it is launched only once the socket
        // exists. If ten seconds pass without one, `daemon` stays null.
        if (!MainQueue::runUntil([&] { return std::filesystem::exists(busSocket); }, std::chrono::seconds(10))) return;

        // The daemon's pid file folder is fixed: a mount namespace gives it a private one.
        const std::string script =
            "set -e; mkdir -p /run/avahi-daemon; mount -t tmpfs tmpfs /run/avahi-daemon; "
            "ip link set lo up; ip link add d0 type veth peer name d1; "
            "ip addr add 10.77.0.1/24 dev d0; ip link set d0 multicast on; ip link set d0 up; ip link set d1 up; "
            "exec avahi-daemon --no-drop-root --no-chroot --no-rlimits --no-proc-title -f " +
            (folder / "avahi.conf").string();
        ChildProcess::Options options;
        options.environment = {"DBUS_SYSTEM_BUS_ADDRESS=" + busAddress};
        // `-n` and `-m` give the shell its own network and mounts, while the bus socket stays
        // reachable by its path, so clients outside the namespace can still talk to this daemon.
        // `set -e` ends the script at the first failed command, and `exec` puts avahi-daemon in
        // the shell's place, so the SIGTERM sent by the destructor reaches the daemon itself.
        daemon = std::make_unique<ChildProcess>(std::vector<std::string>{"unshare", "-n", "-m", "sh", "-c", script},
                                                options);
        // A running process does not yet answer requests, so a real client is the probe:
        // avahi-browse fails while it cannot reach the daemon, and `-t` makes it exit after the
        // current entries instead of browsing on.
        ready = MainQueue::runUntil(
            [&] {
                return ChildProcess::run({"avahi-browse", "-a", "-t", "-p"}, options, std::chrono::seconds(5)) == 0;
            },
            std::chrono::seconds(20));
    }
    // The daemon is a client of the bus and so goes first. It is null when the bus socket never
    // appeared.
    ~PrivateAvahi()
    {
        if (daemon) daemon->stop(SIGTERM, std::chrono::seconds(5));
        if (bus) bus->stop(SIGTERM, std::chrono::seconds(5));
    }

    /// Announces a service with `txt` ("key=value" entries) until the result goes.
    std::unique_ptr<ChildProcess> publish(const std::string& name, int port, const std::vector<std::string>& txt)
    {
        std::vector<std::string> argv{"avahi-publish-service", "-s", name, VelmoraLANFeedDiscovery::serviceType,
                                      std::to_string(port)};
        // Each entry is an argument of its own after the port, so a value with a space, such as
        // "device=Cam B", needs no quoting.
        argv.insert(argv.end(), txt.begin(), txt.end());
        ChildProcess::Options options;
        // Without this the tool would use the machine's system bus and announce on its real
        // network.
        options.environment = {"DBUS_SYSTEM_BUS_ADDRESS=" + busAddress};
        return std::make_unique<ChildProcess>(argv, options);
    }

    // Declared first so that it is destroyed last, after the processes that use its socket and
    // configuration files.
    test::TemporaryDirectory folder;
    std::string busAddress;
    std::unique_ptr<ChildProcess> bus;
    std::unique_ptr<ChildProcess> daemon;
    bool ready = false;
};

// Tries the same two namespaces with a command that does nothing, so a machine that forbids them
// skips the test instead of failing it.
bool namespacesAvailable()
{
    return ChildProcess::run({"unshare", "-n", "-m", "true"}, {}, std::chrono::seconds(10)) == 0;
}

TEST(VelmoraLANFeedDiscoveryIntegration, AnnouncedFeedsAreListedAndMalformedOnesLeftOut)
{
    for (const char* tool : {"avahi-daemon", "avahi-publish-service", "avahi-browse", "dbus-daemon", "unshare", "ip"}) {
        if (!ChildProcess::available(tool)) GTEST_SKIP() << tool << " is not installed (scripts/install-deps)";
    }
    if (!namespacesAvailable()) GTEST_SKIP() << "no network namespace can be made here (unshare -n -m failed)";

    PrivateAvahi avahi;
    ASSERT_TRUE(avahi.ready) << "the private Avahi daemon did not come up";
    const char* oldBus = std::getenv("DBUS_SYSTEM_BUS_ADDRESS");
    // Copied because setenv may invalidate the pointer from getenv. From here on `oldBus` only
    // tells whether the variable was set.
    const std::string savedBus = oldBus ? oldBus : "";
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", avahi.busAddress.c_str(), 1);

    MainQueue::drain();
    // Outlives `discovery`, whose callback writes to it by reference.
    std::vector<LANFeed> feeds;
    {
        // Created after the variable points at the private bus, so that browsing reaches the
        // private daemon.
        VelmoraLANFeedDiscovery discovery;
        discovery.onDiscoveredChange = [&](const std::vector<LANFeed>& list) { feeds = list; };
        discovery.startBrowsing();
        ASSERT_TRUE(discovery.isBrowsing());

        // The codec is in capitals here and in small letters for Cam A: both spellings are
        // accepted.
        const std::vector<std::string> good{"session=s1", "device=Cam B", "name=Studio", "stream=live/b",
                                            "host=10.77.0.1", "port=9000", "w=1920", "h=1080", "fps=30",
                                            "codec=H265", "audio=1", "plat=macos", "app=camera", "hdr=1"};
        auto first = avahi.publish("Cam B", 9000, good);
        // Has neither `name` nor `hdr` and must still be listed. It is published second but
        // expected first, which shows that order does not follow arrival.
        auto second = avahi.publish("Cam A", 9001, {"session=s1", "device=Cam A", "stream=live/a", "host=10.77.0.1",
                                                    "port=9001", "w=1280", "h=720", "fps=30", "codec=h264",
                                                    "audio=0", "plat=ios", "app=camera"});
        // Only the negative width is wrong. Session s0 sorts before s1, so if this were listed it
        // would take the place of feeds[0].
        auto absurd = avahi.publish("Huge", 9002, {"session=s0", "device=Huge", "stream=x", "host=10.77.0.1",
                                                   "port=9002", "w=-1920", "h=1080", "fps=30", "codec=h264",
                                                   "audio=1", "plat=macos", "app=camera"});
        // Only the host is wrong: it carries a path and a query after the address.
        auto injected = avahi.publish("Odd", 9003, {"session=s0", "device=Odd", "stream=x",
                                                    "host=10.77.0.1/x?streamid=other", "port=9003", "w=1920",
                                                    "h=1080", "fps=30", "codec=h264", "audio=1", "plat=macos",
                                                    "app=camera"});
        // At least two, not exactly two: a malformed feed that got in would end the wait and fail
        // the exact count below, rather than run into the deadline.
        ASSERT_TRUE(MainQueue::runUntil([&] { return feeds.size() >= 2; }, deadline)) << "no feeds listed";
        // Give the malformed announcements the same time to arrive: they must stay out.
        MainQueue::runUntil([] { return false; }, std::chrono::seconds(2));
        ASSERT_EQ(feeds.size(), 2u);
        EXPECT_EQ(feeds[0].device, "Cam A") << "sorted by session, then device";
        EXPECT_EQ(feeds[1].id, "Cam B");
        EXPECT_EQ(feeds[1].name, "Studio");
        EXPECT_EQ(feeds[1].codec, LANFeed::Codec::h265);
        EXPECT_TRUE(feeds[1].isHDR);
        EXPECT_EQ(feeds[1].port, 9000);

        // A sender that leaves is taken off the list.
        second->stop(SIGTERM);
        EXPECT_TRUE(MainQueue::runUntil([&] { return feeds.size() == 1; }, deadline));
        discovery.stopBrowsing();
        // Checked without another wait: the callback must have delivered the empty list before
        // stopBrowsing returned.
        EXPECT_TRUE(feeds.empty());
    }
    // `savedBus` is empty both for an unset and for an empty variable, so the pointer decides
    // which state is restored.
    if (oldBus) ::setenv("DBUS_SYSTEM_BUS_ADDRESS", savedBus.c_str(), 1);
    else ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
}

} // namespace
} // namespace velmora
