/*
 * Checks the path from a service announced on the local network to a feed in the viewer's list,
 * then the stream URL and the idle coordinator. LANFeed::parse turns one TXT record into a feed or
 * refuses it, and the discovery turns each whole result set into a sorted list that it reports
 * through onDiscoveredChange. The tests pass result sets to handleResults themselves, and the
 * watcher given to the discovery is a dummy handle, so nothing here waits for the network. The
 * records start from goodRecord, and each test changes only the keys it is about.
 */
#include "Velmora/avfeed/LANFeedCoordinator.h"
#include "Velmora/avfeed/LANFeed.h"
#include "Velmora/avfeed/VelmoraLANFeedDiscovery.h"
#include "base/MainQueue.h"
#include "tests/support/LogCapture.h"

#include <gtest/gtest.h>

namespace velmora {
namespace {

// Has no "name", "hdr" or "appver", so a feed parsed from it shows what stands in for them. The
// spaces around the session are there to be trimmed.
LANFeed::TXTRecord goodRecord()
{
    return {{"session", " s1 "}, {"device", "Cam A"}, {"stream", "live/abc"}, {"host", "192.168.1.20"},
            {"port", "9000"},    {"w", "1920"},       {"h", "1080"},          {"fps", "30"},
            {"codec", "h264"},   {"audio", "1"},      {"plat", "macos"},      {"app", "camera"}};
}

TEST(LANFeed, AWellFormedAnnouncement)
{
    auto feed = LANFeed::parse("Cam A._velmora-av._udp", goodRecord());
    ASSERT_TRUE(feed);
    EXPECT_EQ(feed->id, "Cam A._velmora-av._udp");
    EXPECT_EQ(feed->session, "s1");
    EXPECT_EQ(feed->name, "Cam A") << "no name: the device";
    EXPECT_EQ(feed->port, 9000);
    EXPECT_EQ(feed->width, 1920);
    EXPECT_FALSE(feed->isHDR);
    EXPECT_TRUE(feed->hasAudio);
    EXPECT_EQ(feed->appVersion, "");
}

TEST(LANFeed, ValuesAreCheckedOneByOne)
{
    struct Case {
        const char* key;
        // Two levels, since a TXT key can be absent, present without a value, or present with one.
        // An inner none keeps the key and drops its value: for "audio" that is accepted and means
        // no sound, while an absent key refuses the record.
        std::optional<std::optional<std::string>> value; // none: the key is removed
        bool accepted;
        // Left empty where being accepted or refused is all there is to test.
        std::function<bool(const LANFeed&)> check = {};
    };
    // In the long device row the direction mark is removed, which leaves "Cam " and 100 x; the
    // name is cut to 80 characters, 4 + 76. The "stream" literal is in two parts because \x would
    // otherwise take the letters "abc" as further hex digits.
    const std::vector<Case> cases = {
        {"audio", std::nullopt, false},
        {"audio", std::optional<std::string>("TRUE"), true, [](const LANFeed& f) { return f.hasAudio; }},
        {"audio", std::optional<std::string>("yes"), true, [](const LANFeed& f) { return !f.hasAudio; }},
        {"audio", std::optional<std::string>(), true, [](const LANFeed& f) { return !f.hasAudio; }},
        {"hdr", std::optional<std::string>("1"), true, [](const LANFeed& f) { return f.isHDR; }},
        {"codec", std::optional<std::string>("H265"), true, [](const LANFeed& f) { return f.codec == LANFeed::Codec::h265; }},
        {"codec", std::optional<std::string>("hevc"), false},
        {"plat", std::optional<std::string>("iPadOS"), true, [](const LANFeed& f) { return f.platform == LANFeed::Platform::ipados; }},
        {"app", std::optional<std::string>("player"), false},
        {"port", std::optional<std::string>("70000"), false},
        {"port", std::optional<std::string>(" 9000"), false},
        {"port", std::optional<std::string>("0"), false},   // nothing listens on port 0
        {"port", std::optional<std::string>("-1"), false},
        {"port", std::optional<std::string>("+9000"), true},
        {"w", std::optional<std::string>("-1920"), false},  // negative sizes
        {"h", std::optional<std::string>("0"), false},
        {"w", std::optional<std::string>("99999999999999999999"), false}, // absurd
        {"h", std::optional<std::string>("16385"), false},
        {"fps", std::optional<std::string>("100000"), false},
        {"fps", std::optional<std::string>("0"), false},
        {"fps", std::optional<std::string>("30.0"), false},
        {"session", std::optional<std::string>("   "), false},
        {"device", std::optional<std::string>(std::string(256, 'd')), false},
        {"stream", std::optional<std::string>("live\x01" "abc"), false},
        {"host", std::optional<std::string>("evil.example/path?x=1"), false}, // would change the URL it goes into
        {"host", std::optional<std::string>("fe80::1%eth0"), true},
        {"name", std::optional<std::string>("  "), true, [](const LANFeed& f) { return f.name == "Cam A"; }},
        {"name", std::optional<std::string>(" Studio "), true, [](const LANFeed& f) { return f.name == "Studio"; }},
        // Without a name the device's stands in, cleaned and cut as a name is.
        {"device", std::optional<std::string>("Cam \u202E" + std::string(100, 'x')), true,
         [](const LANFeed& f) { return f.name == "Cam " + std::string(76, 'x'); }},
        {"appver", std::optional<std::string>("2.1"), true, [](const LANFeed& f) { return f.appVersion == "2.1"; }},
    };
    for (const auto& c : cases) {
        // A fresh record for each case, so that one case's change does not reach the next.
        auto record = goodRecord();
        if (c.value) record[c.key] = *c.value;
        else record.erase(c.key);
        auto feed = LANFeed::parse("svc", record);
        EXPECT_EQ(feed.has_value(), c.accepted) << c.key << " = " << (c.value ? c.value->value_or("(no value)") : "(absent)");
        // A refused record has no feed to look at, and calling an empty std::function would throw.
        if (feed && c.check) {
            EXPECT_TRUE(c.check(*feed)) << c.key;
        }
    }
}

// One name on two interfaces stands for one service seen twice. With no "name" in the record, the
// device also becomes the feed's name.
AnnouncedService announced(std::string name, int interface, std::string session, std::string device)
{
    AnnouncedService service{std::move(name), interface, goodRecord()};
    service.txt["session"] = std::move(session);
    service.txt["device"] = std::move(device);
    return service;
}

TEST(VelmoraLANFeedDiscovery, ResultSetsBecomeASortedListOfFeeds)
{
    VelmoraLANFeedDiscovery discovery([](auto, auto) -> Result<std::shared_ptr<void>> { return std::shared_ptr<void>(std::make_shared<int>(0)); });
    int calls = 0;
    std::vector<LANFeed> last;
    discovery.onDiscoveredChange = [&](const std::vector<LANFeed>& feeds) {
        ++calls;
        last = feeds;
    };
    // Without "audio" the record does not parse, so this service must be missing from the list
    // while the other four results still count.
    auto broken = announced("broken", 2, "a", "x");
    broken.txt.erase("audio");
    discovery.handleResults({announced("one", 2, "b", "x"), announced("two", 2, "a", "z"), announced("one", 3, "b", "y"),
                             announced("three", 2, "a", "m"), broken});
    // One report for the whole set, not one for each service.
    ASSERT_EQ(calls, 1);
    ASSERT_EQ(last.size(), 3u);
    // Session "a" comes before "b", and within "a" the device "m" before "z". Sorting by id would
    // put "one" first, and by device alone "x" before "z".
    EXPECT_EQ(last[0].id, "three");
    EXPECT_EQ(last[1].id, "two");
    EXPECT_EQ(last[2].id, "one");
    EXPECT_EQ(last[2].device, "x") << "the first sighting of a service wins";
    discovery.handleResults({announced("one", 2, "b", "x"), announced("two", 2, "a", "z"), announced("one", 3, "b", "y"),
                             announced("three", 2, "a", "m")});
    EXPECT_EQ(calls, 2) << "every result set is reported, changed or not";
}

TEST(VelmoraLANFeedDiscovery, BrowsingStartsOnceAndStoppingEmptiesTheList)
{
    test::LogCapture log;
    // Counts how often the discovery asks for a watcher, which is once per real start of browsing.
    int watchers = 0;
    VelmoraLANFeedDiscovery discovery([&](auto, auto) -> Result<std::shared_ptr<void>> {
        ++watchers;
        return std::shared_ptr<void>(std::make_shared<int>(0));
    });
    int calls = 0;
    discovery.onDiscoveredChange = [&](const std::vector<LANFeed>&) { ++calls; };
    // Nothing is being browsed yet: this stop must neither report nor log, or the counts below
    // would be one too high.
    discovery.stopBrowsing();
    EXPECT_EQ(calls, 0) << "an empty list is not reported again";
    discovery.startBrowsing();
    discovery.startBrowsing();
    EXPECT_EQ(watchers, 1);
    discovery.handleResults({announced("one", 2, "b", "x")});
    discovery.stopBrowsing();
    // One report for the result set and one for the list emptied by stopping; starting reports
    // nothing.
    EXPECT_EQ(calls, 2);
    EXPECT_TRUE(discovery.discovered().empty());
    auto lines = log.lines();
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "[LANFeed] browse started"), 1);
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "[LANFeed] browse stopped"), 1);
    discovery.stopAdvertising(); // nothing advertised: nothing to say
    // Read again because `lines` is a copy taken before stopAdvertising.
    lines = log.lines();
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "[LANFeed] advertise stopped"), 0);
}

TEST(VelmoraAVState, SRTURLNeedsHostPortAndPath)
{
    VelmoraAVState state;
    state.host = "10.0.0.5";
    state.port = 9000;
    state.streamPath = "live/cam";
    EXPECT_EQ(srtURL(state), "srt://10.0.0.5:9000?streamid=live/cam&latency=80000");
    // Each round takes one of the three parts away and leaves the other two, so each is shown to
    // be needed on its own.
    for (int missing = 0; missing < 3; ++missing) {
        VelmoraAVState partial = state;
        // Publishing is no substitute for a missing part.
        partial.isPublishing = true;
        if (missing == 0) partial.host.reset();
        if (missing == 1) partial.port.reset();
        if (missing == 2) partial.streamPath.reset();
        EXPECT_EQ(srtURL(partial), std::nullopt) << missing;
    }
    // An empty message is not the same as no message, so two states that differ only in this are
    // unequal.
    VelmoraAVState a, b;
    b.errorMessage = "";
    EXPECT_NE(a, b);
}

TEST(LANFeedCoordinator, IdleStopAndBitrateDoNothing)
{
    test::LogCapture log;
    // Runs what earlier tests left on the main queue, so that it cannot disturb the counts here.
    MainQueue::drain();
    auto coordinator = LANFeedCoordinator::make(
        nullptr, std::make_unique<VelmoraLANFeedDiscovery>(
                     [](auto, auto) -> Result<std::shared_ptr<void>> { return std::shared_ptr<void>(std::make_shared<int>(0)); }));
    int published = 0;
    coordinator->onStateChange = [&](const VelmoraAVState&) { ++published; };
    coordinator->stop();
    coordinator->stop();
    coordinator->handleKbps(4000);
    // A state change posted to the main queue would arrive only now; without this a count of zero
    // would prove little.
    MainQueue::drain();
    EXPECT_EQ(published, 0);
    EXPECT_FALSE(coordinator->running());
    // The bitrate must leave no trace either: 4000 kbps reported while idle still gives the
    // default state.
    EXPECT_EQ(coordinator->currentState(), VelmoraAVState{});
    auto lines = log.lines();
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "[IOSVelmoraAV] stopped"), 0);
}

} // namespace
} // namespace velmora
