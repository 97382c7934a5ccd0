/*
 * Checks how PCM sent to an audio output becomes float stereo packets and reaches the microphone's
 * ring, either through a helper service or written straight into the ring file. The fixture builds
 * outputs around a test clock, fake devices and one shared in-memory helper, which records packets
 * but never writes the ring. Tests therefore open the ring file a second time and move its indices
 * themselves, playing the helper's writer and the microphone's reader. Sending only queues work,
 * so a call to transport() has to come between a send and the check of its result. Timers depend
 * on the test clock being moved.
 */
#include "Velmora/avfeed/VelmoraAudioOutput.h"
#include "audio-helper/AudioRingWriter.h"
#include "tests/support/clock/TestClock.h"
#include "tests/avfeed/AudioRingFile.h"
#include "tests/avfeed/FakeVirtualDevices.h"
#include "tests/support/TemporaryDirectory.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace velmora {
namespace {

// The helper service in memory; "killing" it breaks every open connection.
struct FakeHelper {
    // What arrived with one sendAudioPacket call. The samples are not kept; only their size is
    // checked on arrival.
    struct Packet {
        std::int64_t slot;
        std::uint32_t frames;
        std::uint64_t sequence;
    };
    // Guards the fields below, which connections change while a test's own thread reads or sets
    // them.
    std::mutex mutex;
    bool up = true;
    // Tells one life of the helper from the next. A connection made at generation 0 stays dead
    // after kill() raises this to 1, even once restart() sets up to true again.
    int generation = 0;
    // Counts attempts, refused ones included, so the back-off test can see tries made while the
    // helper is down.
    int connects = 0;
    int resets = 0;
    // A running total set by the tests and handed out by fetchStats; resetAudio leaves it as it
    // is.
    std::uint64_t overruns = 0;
    std::vector<Packet> packets;
    std::filesystem::path ringPath; // locked by a connection that configured it, as the helper does

    void kill()
    {
        std::lock_guard lock(mutex);
        up = false;
        ++generation;
    }
    // Leaves the generation alone: old connections stay broken and an output has to connect anew.
    void restart()
    {
        std::lock_guard lock(mutex);
        up = true;
    }
};

// One connection to the FakeHelper, tied to the generation it was opened in. Once that generation
// has passed, calls report failure in their own way: an Error, or false where the return type is
// bool.
class FakeHelperTransport final : public AudioHelperTransport {
public:
    FakeHelperTransport(std::shared_ptr<FakeHelper> helper, int generation) : helper_(std::move(helper)), generation_(generation) {}

    Result<std::string> hello() override
    {
        if (!alive()) return Error{"VelmoraAudioHelper", 32, "gone"};
        return std::string(VelmoraAVAudioHelperProtocol::helloReply);
    }
    Result<bool> configureAudio(std::int64_t slot, double rate, std::int64_t channels) override
    {
        if (!alive()) return Error{"VelmoraAudioHelper", 32, "gone"};
        // A refusal is a plain false, distinct from the Error of a broken connection. Just slot 0
        // with 48 kHz stereo is accepted.
        if (slot != 0 || rate != 48000.0 || channels != 2) return false;
        // Configuring the same connection again keeps its lock. Opening the file afresh would make
        // a second file description, and its flock would collide with the one already held.
        if (ringLock_ < 0) {
            // One writer per ring, by the ring file's lock, as the helper takes it.
            std::lock_guard lock(helper_->mutex);
            const int fd = ::open(helper_->ringPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
            if (fd < 0) return false;
            // flock belongs to the open file description, not the process, so two outputs inside
            // this one test program exclude each other just as two apps would. LOCK_NB turns a
            // held lock into an immediate refusal instead of a hang.
            if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
                ::close(fd);
                return false;
            }
            ringLock_ = fd;
        }
        return true;
    }
    ~FakeHelperTransport() override
    {
        // Closing the descriptor releases the ring's lock. It is held until the transport object
        // is destroyed, so kill() alone does not free the ring.
        if (ringLock_ >= 0) ::close(ringLock_);
    }
    bool sendAudioPacket(std::span<const std::byte> packet, std::int64_t slot, std::uint32_t frames, std::uint64_t,
                         std::uint64_t sequence) override
    {
        // alive() takes the helper's mutex itself, and std::mutex is not recursive, so this check
        // has to come before the lock below.
        if (!alive()) return false;
        std::lock_guard lock(helper_->mutex);
        // A frame is two 32-bit floats, 8 bytes: 480 frames make 3840 bytes.
        EXPECT_EQ(packet.size(), frames * 8u);
        helper_->packets.push_back({slot, frames, sequence});
        return true;
    }
    // Only counts the call. The recorded packets stay, so after a reset the new numbers follow the
    // old ones in the list.
    bool resetAudio(std::int64_t) override
    {
        if (!alive()) return false;
        std::lock_guard lock(helper_->mutex);
        ++helper_->resets;
        return true;
    }
    Result<Stats> fetchStats(std::int64_t) override
    {
        if (!alive()) return Error{"VelmoraAudioHelper", 32, "gone"};
        std::lock_guard lock(helper_->mutex);
        return Stats{0, 0, helper_->overruns};
    }

private:
    // Both conditions are needed: up alone would revive a connection from before a kill() once the
    // helper restarts.
    bool alive()
    {
        std::lock_guard lock(helper_->mutex);
        return helper_->up && helper_->generation == generation_;
    }
    std::shared_ptr<FakeHelper> helper_;
    int generation_;
    // -1 until configureAudio has won the ring's lock; afterwards the descriptor that holds it.
    int ringLock_ = -1;
};

// Lays 16-bit samples out as bytes in the machine's own byte order, interleaved as the caller
// lists them.
std::vector<std::byte> pcm(std::initializer_list<std::int16_t> samples)
{
    std::vector<std::byte> bytes(samples.size() * 2);
    std::memcpy(bytes.data(), std::data(samples), bytes.size());
    return bytes;
}

// Sized for 16-bit stereo, 4 bytes a frame: 480 frames are 1920 zero bytes. Mono or other layouts
// would give a different frame count.
std::vector<std::byte> silence(std::size_t frames) { return std::vector<std::byte>(frames * 4); }

// Outputs are locals of the test bodies, so they are gone before the clock, devices and folder
// that their environment points into.
class VelmoraAudioOutputTest : public ::testing::Test {
protected:
    VelmoraAudioOutputTest() { devices.publishCompatibilityDevices(); }

    // Outputs from one fixture share the helper and, unless a path is given, the same ring file;
    // the one-writer test relies on that. The helper locks the path of the latest call, since each
    // call overwrites its ringPath.
    std::shared_ptr<VelmoraAudioOutput> makeOutput(bool withHelper, std::filesystem::path ringPath = {})
    {
        VelmoraAudioOutput::Environment environment;
        environment.clock = &clock;
        if (ringPath.empty()) ringPath = folder / "ring.bin";
        environment.ringPath = [ringPath] { return std::optional(ringPath); };
        environment.isDeviceRunning = [this] { return deviceRunning.load(); };
        auto shared = helper;
        {
            std::lock_guard lock(shared->mutex);
            shared->ringPath = ringPath;
        }
        if (withHelper) {
            environment.connector = [shared]() -> Result<std::unique_ptr<AudioHelperTransport>> {
                // Reads up and generation under one lock, so the new transport belongs to the life
                // of the helper that accepted it. The transport's constructor takes no lock, so
                // making it here cannot deadlock.
                std::lock_guard lock(shared->mutex);
                ++shared->connects;
                if (!shared->up) return Error{"VelmoraAudioHelper", 111, "Could not reach the audio helper"};
                return std::unique_ptr<AudioHelperTransport>(std::make_unique<FakeHelperTransport>(shared, shared->generation));
            };
        } else {
            environment.connector = []() -> Result<std::unique_ptr<AudioHelperTransport>> {
                return Error{"VelmoraAudioHelper", 111, "Could not reach the audio helper"};
            };
        }
        return VelmoraAudioOutput::make(VelmoraCameraDestination::compatibility, environment);
    }

    // Moves the clock and then waits for the output's queue, so work that the move made due is
    // done before the caller checks it.
    void advance(double secondsToMove, VelmoraAudioOutput& output)
    {
        clock.advance(seconds(secondsToMove));
        output.transport(); // waits for the queue
    }

    // Copies the numbers under the lock, in order of arrival, over the whole test; nothing clears
    // the list.
    std::vector<std::uint64_t> sequences()
    {
        std::lock_guard lock(helper->mutex);
        std::vector<std::uint64_t> out;
        for (const auto& p : helper->packets) out.push_back(p.sequence);
        return out;
    }

    test::TemporaryDirectory folder;
    TestClock clock;
    test::InstalledFakeDevices devices;
    std::shared_ptr<FakeHelper> helper = std::make_shared<FakeHelper>();
    std::atomic<bool> deviceRunning{false};
};

TEST(VelmoraAudioOutputPacket, PCMBecomesFloatStereo)
{
    struct Case {
        std::vector<std::byte> pcm;
        std::int32_t rate;
        std::int32_t channels;
        std::optional<std::vector<float>> expected;
    };
    // Seven bytes are one whole stereo frame of 4 bytes and 3 bytes left over, so just the first
    // two samples may appear in the result.
    auto seven = pcm({32767, -32768, 100, 0});
    seven.resize(7);
    // Samples are divided by 32767, so -32768 comes to slightly below -1 and has to be limited to
    // -1. Mono is copied to both sides, and of six channels the first two are kept. A rate,
    // channel count or length that cannot be used gives nullopt, not an empty packet.
    const Case cases[] = {
        {pcm({16384, -16384}), 48000, 1, std::vector<float>{16384 / 32767.f, 16384 / 32767.f, -16384 / 32767.f, -16384 / 32767.f}},
        {pcm({1, 2, 3, 4, 5, 6}), 48000, 6, std::vector<float>{1 / 32767.f, 2 / 32767.f}},
        {seven, 48000, 2, std::vector<float>{1.0f, -1.0f}}, // a trailing part frame is ignored; -32768 is -1
        {pcm({1, 2}), 44100, 2, std::nullopt},                // no resampling
        {pcm({1, 2}), 48000, 0, std::nullopt},
        {pcm({1}), 48000, 2, std::nullopt}, // shorter than a frame
    };
    for (const auto& c : cases) {
        auto packet = VelmoraAudioOutput::makePacket(c.pcm, c.rate, c.channels);
        EXPECT_EQ(packet, c.expected) << c.rate << " Hz, " << c.channels << " channels, " << c.pcm.size() << " bytes";
    }
}

TEST_F(VelmoraAudioOutputTest, StartFailsWithTheUsersReason)
{
    devices.directory->microphones.clear();
    auto output = makeOutput(true);
    auto missing = output->start();
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().message,
              "Velmora AV Audio is missing (expected UID io.velmora.av.audio.input). Install and activate Velmora AV.");

    // Puts the microphone back, leaving the ring as the only thing that can fail next.
    devices.publishCompatibilityDevices();
    // The helper refuses to connect and the ring's parent folder does not exist, so neither way of
    // feeding the microphone is open.
    auto unusable = makeOutput(false, folder / "no-such-folder" / "ring.bin");
    auto failed = unusable->start();
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error().message, "Could not open Velmora Audio ring.");
}

TEST_F(VelmoraAudioOutputTest, DirectRingWhenTheHelperIsAbsent)
{
    auto output = makeOutput(false);
    ASSERT_TRUE(output->start().ok());
    EXPECT_EQ(output->transport(), VelmoraAudioOutput::Transport::directRing);
    struct stat info {};
    ASSERT_EQ(::stat((folder / "ring.bin").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u) << "the ring stays private to the user";
    EXPECT_EQ(info.st_size, off_t(AudioRingHeader::fileBytes));

    // Read what the output wrote through a second mapping of the same file.
    auto view = AudioRingMapping::open(folder / "ring.bin");
    ASSERT_TRUE(view.ok());
    auto& header = view->header();
    EXPECT_EQ(header.writeIndex, 0u);

    output->send(pcm({32767, -32768, 0, 16384}), 48000, 2);
    // Called for its wait, not its answer: the frames are in the ring once it returns.
    output->transport();
    // writeIndex counts frames and writtenSamples counts samples, so two stereo frames move them
    // by 2 and 4.
    EXPECT_EQ(header.writeIndex, 2u);
    EXPECT_EQ(header.writtenSamples, 4u);

    // 3000 frames ahead of the reader: up to the writers' latency limit (0.15 s) more fit,
    // one frame more does not.
    constexpr std::uint32_t limit = AudioRingWriter::latencyLimitFrames;
    header.writeIndex = 3000;
    header.readIndex = 0;
    // The limit is 0.15 s at 48 kHz, 7200 frames. With 3000 held, 4201 more are refused as a
    // whole: the write index stays put and one overrun is counted. The 4200 sent next fit exactly.
    output->send(silence(limit - 3000 + 1), 48000, 2);
    output->transport();
    EXPECT_EQ(header.writeIndex, 3000u);
    EXPECT_EQ(header.overrunCount, 1u);
    output->send(silence(limit - 3000), 48000, 2);
    output->transport();
    EXPECT_EQ(header.writeIndex, limit);

    // Frames wrap at the end of the data area.
    header.writeIndex = 23990;
    header.readIndex = 23990;
    std::vector<std::int16_t> ramp;
    // Each value names its frame and side: frame 9 is 900 on the left, frame 19 is -1900 on the
    // right. A frame in the wrong slot or with swapped sides would show.
    for (int i = 0; i < 20; ++i) ramp.insert(ramp.end(), {std::int16_t(i * 100), std::int16_t(-i * 100)});
    std::vector<std::byte> bytes(ramp.size() * 2);
    std::memcpy(bytes.data(), ramp.data(), bytes.size());
    output->send(bytes, 48000, 2);
    output->transport();
    float lr[2];
    std::memcpy(lr, view->slot(23999), 8);
    EXPECT_FLOAT_EQ(lr[0], 900 / 32767.f);
    std::memcpy(lr, view->slot(0), 8);
    EXPECT_FLOAT_EQ(lr[0], 1000 / 32767.f);
    std::memcpy(lr, view->slot(9), 8);
    EXPECT_FLOAT_EQ(lr[1], -1900 / 32767.f);

    // Stopping has to clear the ring in the file itself, which the second mapping still sees.
    output->stop();
    EXPECT_EQ(header.writeIndex, 0u);
    EXPECT_EQ(header.readIndex, 0u);
    EXPECT_EQ(header.overrunCount, 0u);
    EXPECT_EQ(output->transport(), std::nullopt);
}

TEST_F(VelmoraAudioOutputTest, OneWriterPerRingWhicheverTheTransport)
{
    struct Case {
        bool firstUsesHelper;
        bool secondUsesHelper;
    };
    const Case cases[] = {{false, false}, {true, false}, {false, true}, {true, true}};
    for (const auto& c : cases) {
        auto first = makeOutput(c.firstUsesHelper);
        auto second = makeOutput(c.secondUsesHelper);
        ASSERT_TRUE(first->start().ok());
        // A ring in use has to be reported as such in all four pairings. With a direct writer
        // first and the helper second, the fake's flock fails and configureAudio answers false.
        auto refused = second->start();
        ASSERT_FALSE(refused.ok()) << c.firstUsesHelper << c.secondUsesHelper;
        EXPECT_EQ(refused.error().message, "Velmora Audio is already fed by another app. Stop it there first.");
        first->stop();
        // Uses the output that was just refused, so a failed start must leave it able to start
        // again. A first output on the helper must also let go of its connection in stop(), as the
        // fake frees the lock only in its destructor.
        EXPECT_TRUE(second->start().ok()) << "free again once the first has stopped";
        second->stop();
    }
}

// Through the helper too the ring keeps at most 0.15 s: a start-up burst delayed the
// microphone (and the picture held back to match it) by up to half a second for good.
TEST_F(VelmoraAudioOutputTest, HelperPacketsWaitWhileTheRingHoldsItsLatencyLimit)
{
    auto view = AudioRingMapping::open(folder / "ring.bin");
    ASSERT_TRUE(view.ok());
    auto output = makeOutput(true);
    ASSERT_TRUE(output->start().ok());
    ASSERT_EQ(output->transport(), VelmoraAudioOutput::Transport::helper);
    struct Case {
        std::uint64_t writeIndex, readIndex;
        bool sent;
    };
    constexpr auto limit = AudioRingWriter::latencyLimitFrames;
    // With a limit of 7200 frames and packets of 480, 6720 held plus 480 is exactly the limit and
    // goes, while 6721 does not. The last two rows show that the distance between the indices
    // decides, not their size: 17200 - 10480 is 6720 again.
    const Case cases[] = {
        {limit - 480, 0, true},          // exactly fits
        {limit - 479, 0, false},         // one frame too many
        {limit + 10000, 10000, false},   // the reader is behind by the limit
        {limit + 10000, 10480, true},    // and has caught up by a packet
    };
    for (const auto& c : cases) {
        view->header().writeIndex = c.writeIndex;
        view->header().readIndex = c.readIndex;
        // Packets pile up over all the rows, so each row looks at the growth of the list.
        const auto before = sequences().size();
        output->send(silence(480), 48000, 2);
        output->transport();
        EXPECT_EQ(sequences().size() - before, c.sent ? 1u : 0u) << c.writeIndex << " " << c.readIndex;
    }
    output->stop();
}

// Through the helper as into the ring: the blocks of one unit of the stream follow its first
// block in, past the latency limit, or stay out with it.
TEST_F(VelmoraAudioOutputTest, TheRestOfAUnitFollowsItsFirstBlockThroughTheHelper)
{
    auto view = AudioRingMapping::open(folder / "ring.bin");
    ASSERT_TRUE(view.ok());
    auto output = makeOutput(true);
    ASSERT_TRUE(output->start().ok());
    constexpr auto limit = AudioRingWriter::latencyLimitFrames;
    struct Case {
        std::uint64_t fill;
        bool continuesUnit;
        bool sent;
    };
    // The rows depend on their order, because the output remembers whether the current unit got
    // in. The fifth row is refused with an empty ring only because the fourth, its unit's first
    // block, was.
    const Case cases[] = {
        {limit - 480, false, true},  // a unit's first block just fits
        {limit, true, true},         // its next block goes in past the limit
        {limit + 480, true, true},   // and the one after
        {limit, false, false},       // the next unit's first block does not fit
        {0, true, false},            // nor does its rest, however empty the ring is now
        {0, false, true},            // a unit that fits goes in
    };
    for (const auto& c : cases) {
        // The read index is the same for each row, so fill alone is the number of frames held.
        view->header().readIndex = 100000;
        view->header().writeIndex = 100000 + c.fill;
        const auto before = sequences().size();
        output->send(silence(480), 48000, 2, {}, c.continuesUnit);
        output->transport();
        EXPECT_EQ(sequences().size() - before, c.sent ? 1u : 0u) << c.fill << " " << c.continuesUnit;
    }
    output->stop();
}

// Each packet on its way says when its first frame leaves the microphone: after every frame
// ahead of it, including packets the helper has not written yet; nothing while the reader is
// not consuming (before it starts, nothing leaves at all).
TEST_F(VelmoraAudioOutputTest, EachPacketOnItsWayTellsWhenItLeaves)
{
    auto view = AudioRingMapping::open(folder / "ring.bin");
    ASSERT_TRUE(view.ok());
    auto output = makeOutput(true);
    ASSERT_TRUE(output->start().ok());
    std::vector<double> leaves;
    // Records the leaving time if the output reports one. The wait makes sure a report has come
    // before the test counts them.
    auto sendOne = [&] {
        output->send(silence(480), 48000, 2, [&](double leavesAt) { leaves.push_back(leavesAt); });
        output->transport();
    };
    // Seconds on the test clock, the scale in which the leaving times are given.
    auto now = [&] { return std::chrono::duration<double>(clock.now().time_since_epoch()).count(); };
    view->header().writeIndex = 4800;
    view->header().readIndex = 0;
    sendOne();
    EXPECT_TRUE(leaves.empty()) << "the reader has not been seen consuming";

    // Moves the reader by 960 frames over 0.02 s, which is real-time speed at 48 kHz; from here on
    // the output can tell that the ring is being consumed.
    view->header().readIndex = 960;
    advance(0.02, *output);
    sendOne();
    ASSERT_EQ(leaves.size(), 1u);
    // Ahead of this packet are 4800 - 960 frames in the ring and the first packet's 480, still on
    // its way: 4320 frames, or 0.09 s.
    EXPECT_NEAR(leaves[0] - now(), (4800.0 + 480 - 960) / 48000, 1e-9) << "after the packet not yet written";
    sendOne(); // the helper has written neither
    ASSERT_EQ(leaves.size(), 2u);
    EXPECT_NEAR(leaves[1] - now(), (4800.0 + 960 - 960) / 48000, 1e-9);
    // Accounts for the first two packets only. The third is still on its way, so the fourth waits
    // for 5760 - 960 + 480 frames, 0.11 s.
    view->header().writeIndex = 4800 + 960; // now it has
    sendOne();
    ASSERT_EQ(leaves.size(), 3u);
    EXPECT_NEAR(leaves[2] - now(), (4800.0 + 960 + 480 - 960) / 48000, 1e-9);

    // The clock moves while the read index stands still, so the next packet must go without a
    // leaving time.
    advance(0.3, *output); // the reader stopped
    sendOne();
    EXPECT_EQ(leaves.size(), 3u);
    output->stop();
}

TEST_F(VelmoraAudioOutputTest, HelperPacketsAndRingResetsWhileNobodyRecords)
{
    auto output = makeOutput(true);
    ASSERT_TRUE(output->start().ok());
    EXPECT_EQ(output->transport(), VelmoraAudioOutput::Transport::helper);
    EXPECT_EQ(helper->resets, 1) << "the ring starts afresh";
    output->send(silence(480), 48000, 2);
    output->send(silence(480), 48000, 2);
    output->transport();
    EXPECT_EQ(sequences(), (std::vector<std::uint64_t>{1, 2}));

    struct Tick {
        std::uint64_t overruns;
        bool recording;
        int expectedResets;
    };
    // Overruns are running totals and expectedResets counts from the start of the test, including
    // the reset made by start(). Only growth while nothing records asks for a reset: 0 to 3 does,
    // 3 to 3 does not, 3 to 5 comes during a recording, and 6 does again.
    const Tick ticks[] = {
        {3, false, 2}, // overflowed while nobody reads: reset
        {3, false, 2}, // no growth
        {5, true, 2},  // grew while recorded: left alone
        {6, false, 3},
    };
    for (const auto& t : ticks) {
        {
            std::lock_guard lock(helper->mutex);
            helper->overruns = t.overruns;
        }
        deviceRunning = t.recording;
        advance(0.5, *output);
        EXPECT_EQ(helper->resets, t.expectedResets) << "overruns " << t.overruns;
    }
    output->send(silence(480), 48000, 2);
    output->transport();
    // The fake keeps the older packets, so the list now reads 1, 2, 1.
    EXPECT_EQ(sequences().back(), 1u) << "numbering starts again after a reset";
    output->stop();
}

TEST_F(VelmoraAudioOutputTest, ReconnectsWithBackOffAfterTheHelperGoesAway)
{
    // The status callback writes here, so the list and its mutex are declared before the output
    // and outlive it.
    std::vector<std::optional<std::string>> statuses;
    std::mutex statusMutex;
    auto output = makeOutput(true);
    output->setOnStatusChange([&](const std::optional<std::string>& s) {
        std::lock_guard lock(statusMutex);
        statuses.push_back(s);
    });
    ASSERT_TRUE(output->start().ok());
    output->send(silence(480), 48000, 2);
    output->transport();

    helper->kill();
    // The output learns of the loss from this send: the fake's sendAudioPacket now returns false.
    output->send(silence(480), 48000, 2);
    output->transport();
    EXPECT_FALSE(output->helperConnected());
    {
        std::lock_guard lock(statusMutex);
        ASSERT_EQ(statuses.size(), 1u);
        EXPECT_EQ(statuses[0], "Velmora AV Audio: the audio helper went away; reconnecting.");
    }
    EXPECT_EQ(output->transport(), VelmoraAudioOutput::Transport::helper) << "still the helper's, not the ring's";

    // Leaves out the connection made by start(), so the steps count reconnection attempts only.
    const int connectsBefore = helper->connects;
    // Attempts after 0.25 s, then 0.5 s, then 1 s later, while the helper is down.
    struct Step {
        double after;
        int attempts;
    };
    // Each wait is approached in two moves, one stopping 0.05 s short and one landing on it. The
    // attempts fall at 0.25, 0.75 and 1.75 s after the loss.
    const Step steps[] = {{0.2, 0}, {0.05, 1}, {0.45, 1}, {0.05, 2}, {0.95, 2}, {0.05, 3}};
    for (const auto& s : steps) {
        advance(s.after, *output);
        EXPECT_EQ(helper->connects - connectsBefore, s.attempts);
    }
    helper->restart();
    // Long enough for the wait that follows the third failed attempt to run out.
    advance(2.0, *output);
    EXPECT_TRUE(output->helperConnected());
    {
        std::lock_guard lock(statusMutex);
        // The failed attempts in between added no status of their own; the second entry is the
        // nullopt that takes the message back.
        ASSERT_EQ(statuses.size(), 2u);
        EXPECT_EQ(statuses[1], std::nullopt);
    }
    output->send(silence(480), 48000, 2);
    output->transport();
    // A new connection numbers its packets from 1, as after a reset.
    EXPECT_EQ(sequences().back(), 1u);
    output->stop();
}

} // namespace
} // namespace velmora
