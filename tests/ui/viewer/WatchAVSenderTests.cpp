// The app's virtual-device port of the viewer: what its keys ask of the devices.
#include "Velmora/ui/viewer/WatchAVSender.h"

#include "Velmora/avfeed/VelmoraAVSend.h"
#include "base/MainQueue.h"
#include "base/UserDefaults.h"
#include "tests/avfeed/FakeVirtualDevices.h"
#include "tests/support/TemporaryDirectory.h"
#include "tests/support/WaitUntil.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace velmora {
namespace {

// devicesPresent() looked the devices up in the media server's graph on every call, on the
// GUI thread: the viewer's keys ask it at every redraw. The port now answers from its last
// look-up at once, even while the graph cannot be read (its lock held here), and a changed
// answer arrives as a change on the main queue; the key press's own check answers there too.
TEST(WatchAVSender, TheDevicesAreAnsweredAtOnceAndLookedUpOffTheCaller)
{
    test::TemporaryDirectory dir;
    UserDefaults defaults{dir.path() / "defaults.json"};
    test::InstalledFakeDevices devices;
    VelmoraAVSend::Environment environment;
    environment.settings = &defaults;
    auto sender = VelmoraAVSend::make(environment);
    auto port = WatchAVSender::of(*sender, {});
    int changes = 0;
    port->setOnChange([&changes] { ++changes; });

    std::unique_lock graph(devices.directory->mutex); // the graph cannot be read meanwhile
    std::atomic<bool> returned{false};
    std::atomic<bool> answer{true};
    std::thread caller([&] {
        answer = port->devicesPresent();
        returned = true;
    });
    EXPECT_TRUE(test::waitUntil([&] { return returned.load(); })) << "devicesPresent() waited for the graph";
    EXPECT_FALSE(answer) << "nothing is known before the first look-up";
    devices.directory->cameras = {{40, "51EC373B-E1FB-5171-8BB2-FF6C19D2E120", std::nullopt, false}};
    devices.directory->microphones = {{41, "io.velmora.av.audio.input", "Velmora", false}};
    graph.unlock();
    caller.join();

    // The answer that changed comes as a change (a look-up already under way may first answer
    // from before the devices were published; the redraw it causes asks again).
    ASSERT_TRUE(MainQueue::runUntil([&] { return changes > 0 && port->devicesPresent(); }, std::chrono::seconds(30)));
    EXPECT_EQ(changes, 1);

    std::optional<bool> checked;
    port->checkDevices([&checked](bool present) { checked = present; });
    ASSERT_TRUE(MainQueue::runUntil([&] { return checked.has_value(); }, std::chrono::seconds(30)));
    EXPECT_TRUE(*checked);
    {
        std::lock_guard lock(devices.directory->mutex);
        devices.directory->microphones.clear();
    }
    checked.reset();
    port->checkDevices([&checked](bool present) { checked = present; });
    ASSERT_TRUE(MainQueue::runUntil([&] { return checked.has_value(); }, std::chrono::seconds(30)));
    EXPECT_FALSE(*checked) << "the press looks afresh";
    EXPECT_FALSE(port->devicesPresent());
    port.reset();
    MainQueue::drain();
}

// The key switches sending on with the answer of its own look-up, made off the GUI thread: the
// sender used to look the devices up again (a connection to the sound server each) on the
// GUI thread. The graph is held unreadable across the start; the start returns and sends.
TEST(WatchAVSender, TheKeysStartTakesItsLookUpAndNeverReadsTheGraph)
{
    test::TemporaryDirectory dir;
    UserDefaults defaults{dir.path() / "defaults.json"};
    test::InstalledFakeDevices devices;
    devices.directory->cameras = {{40, "51EC373B-E1FB-5171-8BB2-FF6C19D2E120", std::nullopt, false}};
    devices.directory->microphones = {{41, "io.velmora.av.audio.input", "Velmora", false}};
    VelmoraAVSend::Environment environment;
    environment.settings = &defaults;
    auto sender = VelmoraAVSend::make(environment);
    auto port = WatchAVSender::of(*sender, {});
    std::optional<bool> checked;
    port->checkDevices([&checked](bool present) { checked = present; });
    ASSERT_TRUE(MainQueue::runUntil([&] { return checked.has_value(); }, std::chrono::seconds(30)));
    ASSERT_TRUE(*checked);

    {
        std::unique_lock graph(devices.directory->mutex); // the graph cannot be read meanwhile
        std::atomic<bool> returned{false};
        std::thread key([&] {
            port->start();
            returned = true;
        });
        EXPECT_TRUE(test::waitUntil([&] { return returned.load(); })) << "the start read the graph";
        graph.unlock();
        key.join();
    }
    EXPECT_TRUE(port->active());
    EXPECT_EQ(port->problem(), std::nullopt);
    port->stop();
    port.reset();
    sender.reset();
    MainQueue::drain();
}

} // namespace
} // namespace velmora
