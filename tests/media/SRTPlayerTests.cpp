#include "Velmora/media/SRTPlayer.h"

#include "bridge/opus_bridge.h"
#include "tests/support/TestMedia.h"

#include <gtest/gtest.h>

#include <cmath>
#include <mutex>

namespace velmora {
namespace {

TEST(SRTPlayerReadStreamIDs, CandidatesInOrder)
{
    using List = std::vector<std::string>;
    struct Case {
        const char* path;
        List expected;
    } cases[] = {
        {"room1", {"read:room1", "read:room1/live", "read:kivo-camera/room1", "read:kivo-camera/room1/live"}},
        {"/kivo-camera/room1/live/", {"read:kivo-camera/room1/live"}},
        {"room1/live", {"read:room1/live", "read:kivo-camera/room1/live"}},
        {"kivo-camera/room1", {"read:kivo-camera/room1", "read:kivo-camera/room1/live"}},
        {"\t room1\n", {"read:room1", "read:room1/live", "read:kivo-camera/room1", "read:kivo-camera/room1/live"}},
        {"\n/a/b/\t", {"read:a/b", "read:a/b/live", "read:kivo-camera/a/b", "read:kivo-camera/a/b/live"}},
        // Only the outer blanks go; inner ones are part of the path.
        {" a b ", {"read:a b", "read:a b/live", "read:kivo-camera/a b", "read:kivo-camera/a b/live"}},
        // "kivo-camera" alone is not under the prefix (no slash after it).
        {"kivo-camera", {"read:kivo-camera", "read:kivo-camera/live", "read:kivo-camera/kivo-camera",
                         "read:kivo-camera/kivo-camera/live"}},
        {"live", {"read:live", "read:live/live", "read:kivo-camera/live", "read:kivo-camera/live/live"}},
        {"", {}},
        {" / \t\n//", {}},
    };
    for (const auto& c : cases) EXPECT_EQ(SRTPlayer::readStreamIDs(c.path), c.expected) << '"' << c.path << '"';
}

// A player whose server is a port nobody listens on: it never connects, which is all
// these cases need.
std::shared_ptr<SRTPlayer> unconnectedPlayer()
{
    return SRTPlayer::create("127.0.0.1", test::freeUDPPort(), SRTPlayer::readStreamIDs("room1"), 120000,
                             [](const std::vector<std::int16_t>&, int) {});
}

// 10 ms of a 1 kHz stereo tone as one Opus packet.
std::vector<std::uint8_t> opusPacket()
{
    std::int32_t error = 0;
    void* encoder = opus_bridge_encoder_create(48000, 2, 64000, 480, &error);
    std::vector<std::int16_t> pcm(480 * 2);
    for (int i = 0; i < 480; ++i)
        pcm[2 * i] = pcm[2 * i + 1] = std::int16_t(8000 * std::sin(2 * M_PI * 1000 * i / 48000.0));
    std::vector<std::uint8_t> packet(1500);
    const auto size = opus_bridge_encode(encoder, pcm.data(), 480, packet.data(), std::int32_t(packet.size()));
    opus_bridge_encoder_destroy(encoder);
    packet.resize(size > 0 ? std::size_t(size) : 0);
    return packet;
}

TEST(SRTPlayer, StopReportsTheLossOncePerStart)
{
    auto player = unconnectedPlayer();
    std::vector<bool> changes;
    player->setOnConnectedChange([&](bool c) { changes.push_back(c); });
    player->stop(); // never started: nothing to report
    EXPECT_TRUE(changes.empty());
    for (int round = 1; round <= 2; ++round) {
        player->start();
        player->start(); // no effect while started
        EXPECT_TRUE(player->started());
        player->stop();
        player->stop();
        EXPECT_FALSE(player->started());
        EXPECT_EQ(changes, std::vector<bool>(round, false));
    }
}

// The audio tap is what the two PCM observers are when refreshAudioTap() runs: the first
// observer, then the second, with the same samples; none once both are cleared.
TEST(SRTPlayer, AudioTapCombinesBothObservers)
{
    const auto packet = opusPacket();
    ASSERT_FALSE(packet.empty());
    auto player = unconnectedPlayer();
    std::mutex mutex; // guards calls
    std::vector<std::string> calls;
    auto record = [&](const char* who) {
        return [&, who](const std::vector<std::int16_t>& samples, int channels) {
            std::lock_guard lock(mutex);
            calls.push_back(std::string(who) + " " + std::to_string(samples.size()) + "x" + std::to_string(channels));
        };
    };
    auto decodeOne = [&] {
        player->audioDecoder().start();
        player->audioDecoder().decode(packet);
        player->audioDecoder().stop(); // runs after the decode on the decoder's queue
        std::lock_guard lock(mutex);
        return std::exchange(calls, {});
    };

    player->onDecodedPCM = record("second");
    player->refreshAudioTap();
    EXPECT_EQ(decodeOne(), (std::vector<std::string>{"second 960x2"}));

    player->audioObserver = record("first");
    player->refreshAudioTap();
    EXPECT_EQ(decodeOne(), (std::vector<std::string>{"first 960x2", "second 960x2"}));

    player->audioObserver = nullptr;
    player->onDecodedPCM = nullptr;
    player->refreshAudioTap();
    EXPECT_TRUE(decodeOne().empty());
}

} // namespace
} // namespace velmora
