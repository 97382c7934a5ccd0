// The contribution's life cycle, live changes, video path, sound path and bitrate loop, with
// a scripted SRT link, an encoder session that encodes nothing and a clock the test drives.
#include "Velmora/media/SRTContribution.h"

#include "Velmora/media/codec/VideoEncoder.h"
#include "Velmora/media/mpegts/MPEGTSMuxer.h"
#include "Velmora/media/srt/SRTSender.h"
#include "base/MainQueue.h"
#include "tests/support/clock/TestClock.h"
#include "tests/support/ContributionConfig.h"
#include "tests/support/FakeCompressionSession.h"
#include "tests/support/LogCapture.h"
#include "tests/support/StartReports.h"
#include "tests/support/WaitUntil.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>

namespace velmora {
namespace {

using test::FakeCompressionSession;
using test::LogCapture;
using test::waitUntil;
using Property = VideoCompressionSession::Property;

// An SRT link that connects unless refused, keeps what is sent and answers statistics as
// scripted. A held connect waits, like a peer that does not answer yet, until released or
// cancelled.
class ScriptedLink final : public SRTCallerBridge {
public:
    int connect(const std::string&, int, int, const std::optional<std::string>&, bool,
                std::function<bool()> cancelled) override
    {
        std::unique_lock lock(mutex);
        ++connects;
        while (holdConnects) {
            if (cancelled()) return -1;
            lock.unlock();
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
            lock.lock();
        }
        return refuse ? -1 : 10;
    }
    int send(int, const std::uint8_t* bytes, int length) override
    {
        std::lock_guard lock(mutex);
        if (failSends) return -1;
        sent.insert(sent.end(), bytes, bytes + length);
        return length;
    }
    int recv(int, std::uint8_t*, int) override { return -1; }
    void close(int) override {}
    std::optional<srt_wrapper_stats> stats(int) override
    {
        std::lock_guard lock(mutex);
        srt_wrapper_stats s{};
        s.rtt = 20;
        s.packetsSent = 100;
        s.dropped = congested ? 5 : 0;
        return s;
    }
    int lastError() override { return 0; }
    std::string lastErrorText() override { return "scripted"; }

    template <class F>
    auto locked(F f)
    {
        std::lock_guard lock(mutex);
        return f();
    }

    std::mutex mutex; // guards the fields below
    bool refuse = false;
    bool holdConnects = false;
    bool failSends = false;
    int connects = 0;
    bool congested = false;
    std::vector<std::uint8_t> sent;
};

// The stream types the program maps carried so far, in order of appearance.
std::vector<int> programMapStreamTypes(const std::vector<std::uint8_t>& stream)
{
    std::vector<int> types;
    for (std::size_t at = 0; at + 188 <= stream.size(); at += 188) {
        const std::uint8_t* p = stream.data() + at;
        const int pid = ((p[1] & 0x1F) << 8) | p[2];
        if (p[0] != 0x47 || pid != MPEGTSMuxer::pmtPID || !(p[1] & 0x40)) continue;
        std::size_t payload = 4;
        if (p[3] & 0x20) payload += 1 + p[4]; // adaptation field (stuffing)
        const std::uint8_t* section = p + payload + 1 + p[payload]; // after the pointer field
        const int type = section[12];
        if (types.empty() || types.back() != type) types.push_back(type);
    }
    return types;
}

SampleBufferRef picture(int width, int height, double seconds, PixelFormat format = PixelFormat::nv12VideoRange,
                        ColorTags tags = {})
{
    auto image = PixelBuffer::create(width, height, format);
    image->colorTags = tags;
    SampleTiming timing;
    timing.presentationTimeStamp = MediaTime(static_cast<std::int64_t>(seconds * 90000), 90000);
    return SampleBuffer::makeImage(image, timing);
}

SampleBufferRef sound(SampleFormat format, double seconds, int frames = 480, bool interleaved = true)
{
    PCMBuffer pcm = PCMBuffer::make({format, interleaved, 2, 48000}, frames);
    for (std::size_t i = 0; i < pcm.data.size(); ++i) pcm.data[i] = static_cast<std::uint8_t>(i * 37);
    SampleTiming timing;
    timing.presentationTimeStamp = MediaTime(static_cast<std::int64_t>(seconds * 48000), 48000);
    return SampleBuffer::makeAudio(std::move(pcm), timing);
}

SRTConfig configFor(StreamingQualityPreset preset)
{
    return test::presetConfig(preset, "relay.test", 8890, "live/cam", SRTAudioCodec::opus, 200000);
}

class SRTContributionTest : public ::testing::Test {
protected:
    SRTContributionTest()
    {
        environment.clock = &clock;
        environment.senderBridge = link;
        auto fake = FakeCompressionSession::factory(script);
        environment.sessionFactory = [this, fake](const VideoCompressionSession::Request& request,
                                                  VideoCompressionSession::OutputHandler output) {
            {
                std::lock_guard lock(requestsMutex);
                requests.push_back(request);
            }
            return fake(request, std::move(output));
        };
    }
    ~SRTContributionTest() override
    {
        if (contribution) contribution->stop();
        MainQueue::drain();
    }

    std::shared_ptr<SRTContribution> started(const SRTConfig& config,
                                             CaptureVideoOrientation orientation = CaptureVideoOrientation::landscapeRight)
    {
        contribution = SRTContribution::make(environment);
        contribution->setOnStopped([this] { ++onStoppedCalls; });
        EXPECT_TRUE(contribution->start(config, orientation, CaptureDevicePosition::back).ok());
        return contribution;
    }

    std::vector<VideoCompressionSession::Request> sessionRequests()
    {
        std::lock_guard lock(requestsMutex);
        return requests;
    }

    std::vector<std::int64_t> bitratesSet()
    {
        std::lock_guard lock(script->mutex);
        std::vector<std::int64_t> out;
        for (const auto& [key, value] : script->properties)
            if (key == Property::averageBitRate) out.push_back(std::get<std::int64_t>(value));
        return out;
    }

    // Lets the bitrate loop's queue and then the encoder's queue run what was posted to them.
    void settleEncoder()
    {
        contribution->hasAdaptationTimer();
        if (auto encoder = contribution->videoEncoder()) encoder->encoderName();
    }

    // The encoder drops its first frames after a start: feed those.
    void passStartupDrop(double from = 0)
    {
        for (int i = 0; i < VideoEncoder::startupFramesToDrop; ++i)
            contribution->appendVideo(picture(1920, 1080, from + i / 30.0, PixelFormat::p010VideoRange,
                                              {ColorPrimaries::bt2020, TransferFunction::hlg, YCbCrMatrix::bt2020}));
    }

    TestClock clock;
    std::shared_ptr<ScriptedLink> link = std::make_shared<ScriptedLink>();
    std::shared_ptr<FakeCompressionSession::Script> script = std::make_shared<FakeCompressionSession::Script>();
    SRTContribution::Environment environment;
    std::mutex requestsMutex; // guards requests
    std::vector<VideoCompressionSession::Request> requests;
    std::shared_ptr<SRTContribution> contribution;
    int onStoppedCalls = 0;
    LogCapture logs;
};

TEST_F(SRTContributionTest, StartBuildsTheChainForTheCaptureOrientationAndStopTearsItDownOnce)
{
    struct Case {
        CaptureVideoOrientation orientation;
        Size size;
        const char* name;
    };
    const Case cases[] = {
        {CaptureVideoOrientation::landscapeRight, {1920, 1080}, "landscapeRight"},
        {CaptureVideoOrientation::landscapeLeft, {1920, 1080}, "landscapeLeft"},
        {CaptureVideoOrientation::portrait, {1080, 1920}, "portrait"},
        {CaptureVideoOrientation::portraitUpsideDown, {1080, 1920}, "portrait"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture logs;
        auto contribution = started(configFor(StreamingQualityPreset::wifi), c.orientation);
        EXPECT_EQ(contribution->videoProfile()->size, c.size);
        EXPECT_EQ(logs.count(std::string("[SRTContribution] started video=") + std::to_string(int(c.size.width)) +
                             "x" + std::to_string(int(c.size.height)) + " orientation=" + c.name +
                             " mode=H.264 SDR audio=opus"),
                  1);
        EXPECT_TRUE(contribution->start(configFor(StreamingQualityPreset::mobile), c.orientation,
                                        CaptureDevicePosition::front)
                        .ok());
        EXPECT_EQ(contribution->videoProfile()->size, c.size) << "a second start changes nothing";
        contribution->stop();
        contribution->stop();
        EXPECT_EQ(logs.count("[SRTContribution] stopped"), 1);
        EXPECT_FALSE(contribution->isRunning());
        EXPECT_FALSE(contribution->hasAdaptationTimer());
    }
    MainQueue::drain();
    EXPECT_EQ(onStoppedCalls, 0) << "stop() never calls onStopped";
}

TEST_F(SRTContributionTest, AFailedStartTearsDownReturnsTheErrorAndMayBeRetried)
{
    {
        std::lock_guard lock(link->mutex);
        link->refuse = true;
    }
    contribution = SRTContribution::make(environment);
    const auto failed = contribution->start(configFor(StreamingQualityPreset::wifi),
                                            CaptureVideoOrientation::landscapeRight, CaptureDevicePosition::back);
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error().domain, "io.velmora.transport");
    EXPECT_FALSE(contribution->isRunning());
    EXPECT_EQ(logs.count("[SRTContribution] stopped"), 1);
    {
        std::lock_guard lock(link->mutex);
        link->refuse = false;
    }
    EXPECT_TRUE(contribution->start(configFor(StreamingQualityPreset::wifi), CaptureVideoOrientation::landscapeRight,
                                    CaptureDevicePosition::back)
                    .ok());
    EXPECT_TRUE(contribution->isRunning());

    SRTConfig pq = configFor(StreamingQualityPreset::wifi);
    pq.pqEnabled = true;
    environment.makePQConverter = [] { return Result<SRTContribution::PQConversion>(Error{"VelmoraPQ", 1, "PQ requires Metal."}); };
    auto other = SRTContribution::make(environment);
    const auto noPQ = other->start(pq, CaptureVideoOrientation::landscapeRight, CaptureDevicePosition::back);
    ASSERT_FALSE(noPQ.ok());
    EXPECT_EQ(noPQ.error().message, "PQ requires Metal.");
    EXPECT_FALSE(other->isRunning());
}

// The fault: pressing Start opened the encoder (a software encoder takes a few hundred
// milliseconds) and made the first connect on the caller's thread, the GUI thread. startAsync
// returns while the encoder's opening is held, and the outcome, a refused connect's text
// among them, arrives later on the main queue; the contribution runs only after a success.
TEST_F(SRTContributionTest, StartAsyncReturnsAtOnceAndReportsTheOutcomeOnTheMainQueue)
{
    struct Case {
        const char* name;
        bool refuse; // the link refuses the first connect: the start fails
    };
    const Case cases[] = {
        {"started", false},
        {"connect refused", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        link->locked([&] { return link->refuse = c.refuse; });
        std::mutex holdMutex;
        std::condition_variable holdChanged;
        bool holdOpen = true;
        std::atomic<int> opensEntered{0};
        SRTContribution::Environment held = environment;
        held.sessionFactory = [&, inner = environment.sessionFactory](const VideoCompressionSession::Request& request,
                                                                       VideoCompressionSession::OutputHandler output) {
            ++opensEntered;
            std::unique_lock lock(holdMutex);
            holdChanged.wait(lock, [&] { return !holdOpen; });
            return inner(request, std::move(output));
        };
        auto releaseOpen = [&] {
            std::lock_guard lock(holdMutex);
            holdOpen = false;
            holdChanged.notify_all();
        };
        auto subject = SRTContribution::make(held);
        std::optional<Result<void>> outcome;
        std::thread::id reportedOn;
        subject->startAsync(configFor(StreamingQualityPreset::wifi), CaptureVideoOrientation::landscapeRight,
                            CaptureDevicePosition::back, [&](Result<void> result) {
                                outcome = std::move(result);
                                reportedOn = std::this_thread::get_id();
                            });
        if (!c.refuse) {
            ASSERT_TRUE(waitUntil([&] { return opensEntered.load() == 1; })) << "the encoder was never opened";
            EXPECT_FALSE(outcome.has_value()) << "reported before the encoder opened";
        }
        releaseOpen();
        ASSERT_TRUE(MainQueue::runUntil([&] { return outcome.has_value(); }, std::chrono::seconds(30)));
        EXPECT_EQ(reportedOn, std::this_thread::get_id()) << "the outcome comes on the main queue";
        if (!c.refuse) {
            EXPECT_TRUE(outcome->ok());
            EXPECT_TRUE(subject->isRunning());
            EXPECT_TRUE(subject->videoProfile().has_value());
            subject->stop();
        } else {
            ASSERT_FALSE(outcome->ok());
            EXPECT_EQ(outcome->error().domain, "io.velmora.transport");
            EXPECT_FALSE(outcome->error().message.empty());
            EXPECT_FALSE(subject->isRunning());
            EXPECT_EQ(opensEntered.load(), 0) << "no encoder after a refused connect";
        }
    }
    link->locked([&] { return link->refuse = false; });
}

// The fault: start() held the pipeline lock while the sender waited for its first connect,
// so the capture queue's next picture waited for the whole connect, and with it the recorder,
// the LAN output and the sink behind it. Appends during start find no encoder yet and return
// while start still waits; what they carried never reaches the stream.
TEST_F(SRTContributionTest, AppendsWhileStartWaitsForTheFirstConnectReturnWithoutWaitingForIt)
{
    link->locked([&] { return link->holdConnects = true; });
    contribution = SRTContribution::make(environment);
    std::atomic<bool> startReturned{false};
    std::optional<Result<void>> startResult; // read after join
    std::thread starter([&] {
        startResult.emplace(contribution->start(configFor(StreamingQualityPreset::wifi),
                                                CaptureVideoOrientation::landscapeRight, CaptureDevicePosition::back));
        startReturned = true;
    });
    ASSERT_TRUE(waitUntil([&] { return link->locked([&] { return link->connects; }) == 1; }));

    std::atomic<bool> appended{false};
    std::thread capture([&] {
        contribution->appendVideo(picture(1920, 1080, 0.0));
        contribution->appendAudio(sound(SampleFormat::s16, 0.0), false);
        appended = true;
    });
    EXPECT_TRUE(waitUntil([&] { return appended.load(); })) << "the appends waited for the connect";
    EXPECT_FALSE(startReturned.load()) << "the connect is held: start is still waiting";

    link->locked([&] { return link->holdConnects = false; });
    capture.join();
    starter.join();
    ASSERT_TRUE(startResult && startResult->ok());
    EXPECT_EQ(logs.count("[SRTContribution] first video sample"), 0);
    EXPECT_EQ(logs.count("[SRTContribution] first audio sample"), 0);
    contribution->appendVideo(picture(1920, 1080, 1.0));
    EXPECT_EQ(logs.count("[SRTContribution] first video sample 1920x1080"), 1) << "the started stream takes pictures";
}

// With the lock free during the first connect, stop() no longer waits for it: it ends the
// start, which fails and leaves the contribution idle for the next one.
TEST_F(SRTContributionTest, AStopWhileStartWaitsForTheFirstConnectEndsTheStart)
{
    link->locked([&] { return link->holdConnects = true; });
    contribution = SRTContribution::make(environment);
    std::optional<Result<void>> startResult; // read after join
    std::thread starter([&] {
        startResult.emplace(contribution->start(configFor(StreamingQualityPreset::wifi),
                                                CaptureVideoOrientation::landscapeRight, CaptureDevicePosition::back));
    });
    ASSERT_TRUE(waitUntil([&] { return link->locked([&] { return link->connects; }) == 1; }));
    std::atomic<bool> stopped{false};
    std::thread owner([&] {
        contribution->stop();
        stopped = true;
    });
    EXPECT_TRUE(waitUntil([&] { return stopped.load(); })) << "stop waited for the connect";
    link->locked([&] { return link->holdConnects = false; }); // unblocks the old behaviour, too
    owner.join();
    starter.join();
    ASSERT_TRUE(startResult && !startResult->ok());
    EXPECT_EQ(startResult->error().code, -999);
    EXPECT_FALSE(contribution->isRunning());
    EXPECT_EQ(logs.count("[SRTContribution] stopped"), 1);
    EXPECT_EQ(logs.count("[SRTContribution] started"), 0);

    EXPECT_TRUE(contribution->start(configFor(StreamingQualityPreset::wifi), CaptureVideoOrientation::landscapeRight,
                                    CaptureDevicePosition::back)
                    .ok());
    EXPECT_TRUE(contribution->videoProfile().has_value());
}

// The fault: startAsync only queued start(), and a stop() that ran before it found nothing
// to stop; the start then ran and the camera stayed live on the media server while its owner
// showed it stopped. Each row is an ordering of queued starts and stops behind a first start
// that waits for its connect; whatever the order, the last call decides what runs, and the
// link shows what really connected.
TEST_F(SRTContributionTest, EveryOrderingOfQueuedStartsAndStopsEndsAsTheLastCallSays)
{
    enum class Op { start, stop };
    struct Case {
        const char* name;
        std::vector<Op> ops; // after a first start that waits for its connect
        std::vector<std::optional<int>> reports; // per start: none = success, else the error code
        bool running;
        int connects;
    };
    const Case cases[] = {
        {"stop before the queued start runs", {Op::start, Op::stop}, {-999, -999}, false, 1},
        {"stop during start", {Op::stop}, {-999}, false, 1},
        {"start after stop", {Op::stop, Op::start}, {-999, std::nullopt}, true, 2},
        {"two starts", {Op::start}, {std::nullopt, std::nullopt}, true, 1},
        {"stop, start, stop", {Op::stop, Op::start, Op::stop}, {-999, -999}, false, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        link->locked([&] {
            link->connects = 0;
            return link->holdConnects = true;
        });
        contribution = SRTContribution::make(environment);
        test::StartReports reports(c.reports.size());
        int asked = 0;
        auto startAsync = [&] {
            const int index = asked++;
            contribution->startAsync(configFor(StreamingQualityPreset::wifi), CaptureVideoOrientation::landscapeRight,
                                     CaptureDevicePosition::back,
                                     [&reports, index](Result<void> result) { reports[index] = std::move(result); });
        };
        startAsync();
        ASSERT_TRUE(waitUntil([&] { return link->locked([&] { return link->connects; }) == 1; }));
        for (Op op : c.ops) {
            if (op == Op::start) startAsync();
            else contribution->stop();
        }
        link->locked([&] { return link->holdConnects = false; });
        test::expectStartReports(reports, c.reports);
        EXPECT_EQ(contribution->isRunning(), c.running);
        EXPECT_EQ(contribution->sender() != nullptr, c.running) << "a sender left behind";
        EXPECT_EQ(link->locked([&] { return link->connects; }), c.connects) << "connects on the link";
        contribution->stop();
        contribution.reset();
    }
}

// The fault: a give-up reached the owner without the stream it belonged to, so a late one from
// a stopped stream stopped the stream started after it. A give-up whose stream was stopped
// before the main queue ran it is dropped, whether or not another stream started meanwhile;
// the new stream's own give-up still arrives.
TEST_F(SRTContributionTest, AGiveUpOfAStoppedStreamNeverReachesTheOwner)
{
    enum class Source { hlgCheck, reconnectTimeout };
    struct Case {
        Source source;
        bool restarts;
        const char* name;
    };
    const Case cases[] = {
        {Source::hlgCheck, false, "HLG check, stopped"},
        {Source::hlgCheck, true, "HLG check, stopped and started again"},
        {Source::reconnectTimeout, false, "reconnect timeout, stopped"},
        {Source::reconnectTimeout, true, "reconnect timeout, stopped and started again"},
    };
    SRTConfig hdr = configFor(StreamingQualityPreset::wifi);
    hdr.hlgEnabled = true;
    auto failHLGCheck = [&] {
        for (int i = 0; i < SRTContribution::giveUpFrameCount; ++i) contribution->appendVideo(picture(1920, 1080, i / 30.0));
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture logs;
        onStoppedCalls = 0;
        // The stream's first packets (its tables) may leave as soon as the sender is connected:
        // sends fail from the start.
        if (c.source == Source::reconnectTimeout) link->locked([&] { return link->failSends = true; });
        started(hdr);
        if (c.source == Source::hlgCheck) {
            failHLGCheck();
            ASSERT_EQ(logs.count("HDR capture validation failed"), 1);
        } else {
            // Reconnects wait for the clock, which has not moved yet.
            link->locked([&] { return link->refuse = true; });
            // The first send fails, then every reconnect is refused until 15 s of the clock have passed.
            ASSERT_TRUE(waitUntil([&] {
                clock.advance(std::chrono::milliseconds(250));
                contribution->sender()->queuedPacketCount();
                return logs.count("[SRTContribution] reconnect timeout") == 1;
            }));
            link->locked([&] { return link->failSends = link->refuse = false; });
        }
        contribution->stop();
        if (c.restarts) {
            ASSERT_TRUE(contribution->start(hdr, CaptureVideoOrientation::landscapeRight, CaptureDevicePosition::back).ok());
        }
        MainQueue::drain();
        EXPECT_EQ(onStoppedCalls, 0);
        if (c.restarts) {
            failHLGCheck();
            MainQueue::drain();
            EXPECT_EQ(onStoppedCalls, 1) << "the running stream's own give-up";
        }
        contribution->stop();
    }
}

TEST_F(SRTContributionTest, TheStudioPresetGetsTheLargerSenderQueueAtStartAndAtEveryChange)
{
    EXPECT_EQ(SRTContribution::senderQueueSize(StreamingQualityPreset::studio), 19946);
    EXPECT_EQ(SRTContribution::senderQueueSize(StreamingQualityPreset::wifi), 2000);
    auto contribution = started(configFor(StreamingQualityPreset::studio));
    EXPECT_EQ(contribution->sender()->maxQueueSize(), 19946);
    ASSERT_TRUE(contribution->reconfigure(configFor(StreamingQualityPreset::wifi), nullptr).ok());
    EXPECT_EQ(contribution->sender()->maxQueueSize(), 2000);
}

TEST_F(SRTContributionTest, AChangeOfBitrateAloneIsAppliedInPlaceWithoutTouchingTheCapture)
{
    auto contribution = started(configFor(StreamingQualityPreset::wifi));
    SRTConfig faster = configFor(StreamingQualityPreset::wifi);
    faster.bitrate = 6'000'000;
    int captureChanges = 0;
    ASSERT_TRUE(contribution->reconfigure(faster, [&]() -> Result<void> {
        ++captureChanges;
        return {};
    }).ok());
    EXPECT_EQ(captureChanges, 0);
    EXPECT_EQ(sessionRequests().size(), 1u) << "same encoder";
    settleEncoder();
    EXPECT_EQ(bitratesSet().back(), 6'000'000);
}

TEST_F(SRTContributionTest, ANewSizeBuildsANewEncoderAfterTheCaptureChangedAndKeepsTheOldOneWhenItFails)
{
    auto contribution = started(configFor(StreamingQualityPreset::wifi));
    int captureChanges = 0;
    const auto failed = contribution->reconfigure(configFor(StreamingQualityPreset::mobile), [&]() -> Result<void> {
        ++captureChanges;
        EXPECT_EQ(sessionRequests().size(), 2u) << "the new encoder exists before the capture changes";
        return Error{"VelmoraCapture", 3, "format refused"};
    });
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error().message, "format refused");
    EXPECT_EQ(contribution->videoProfile()->size, (Size{1920, 1080})) << "the running encoder stays";

    ASSERT_TRUE(contribution->reconfigure(configFor(StreamingQualityPreset::studio), [&]() -> Result<void> {
        ++captureChanges;
        return {};
    }).ok());
    EXPECT_EQ(captureChanges, 2);
    const auto profile = *contribution->videoProfile();
    EXPECT_EQ(profile.size, (Size{3840, 2160}));
    EXPECT_EQ(profile.keyframeIntervalSeconds, 1.0);
    EXPECT_EQ(profile.bitrateMode, TransportProfile::Video::BitrateMode::constant);
    EXPECT_FALSE(profile.maximumBitrate.has_value());
    EXPECT_EQ(sessionRequests().back().width, 3840);
}

// The fault: a live change to HEVC rebuilt the encoder but the program map still said H.264,
// so readers decoded HEVC access units as H.264.
TEST_F(SRTContributionTest, ACodecChangeRewritesTheProgramMapBeforeTheNewCodecsFirstFrame)
{
    auto contribution = started(configFor(StreamingQualityPreset::wifi));
    SRTConfig hevc = configFor(StreamingQualityPreset::mobile);
    hevc.videoCodec = StreamingVideoCodec::hevc;
    ASSERT_TRUE(contribution->reconfigure(hevc, [] { return Result<void>(); }).ok());
    EXPECT_EQ(sessionRequests().back().codec, TransportProfile::VideoCodec::hevc);
    for (int i = 0; i < 3; ++i) contribution->appendVideo(picture(1280, 720, i / 30.0));
    settleEncoder();
    ASSERT_TRUE(waitUntil([&] {
        clock.advance(seconds(0.05));
        contribution->sender()->queuedPacketCount();
        std::lock_guard lock(link->mutex);
        return programMapStreamTypes(link->sent).size() == 2;
    }));
    std::lock_guard lock(link->mutex);
    EXPECT_EQ(programMapStreamTypes(link->sent), (std::vector<int>{0x1B, 0x24}));
}

// Ticks of the bitrate loop come from the clock and their decisions reach the encoder's session.
TEST_F(SRTContributionTest, BitrateTicksDrivenByTheClockReachTheEncoder)
{
    auto contribution = started(configFor(StreamingQualityPreset::mobile));
    ASSERT_TRUE(contribution->hasAdaptationTimer());
    // One second in tenths, letting the sender send what fell due each tenth (what waits in
    // its queue counts as buffered), then one tick.
    auto second = [&] {
        for (int i = 0; i < 10; ++i) {
            contribution->sender()->queuedPacketCount();
            clock.advance(seconds(0.1));
        }
        settleEncoder();
    };
    settleEncoder();
    const std::size_t before = bitratesSet().size();
    second();
    EXPECT_EQ(bitratesSet().size(), before) << "one clean tick is not enough";
    second();
    ASSERT_EQ(bitratesSet().size(), before + 1);
    EXPECT_EQ(bitratesSet().back(), 1'250'000);
    EXPECT_EQ(logs.count("[Auto] video=1250000 rtt=20"), 1);

    {
        std::lock_guard lock(link->mutex);
        link->congested = true;
    }
    second();
    EXPECT_EQ(bitratesSet().back(), 875'000);

    contribution->stop();
    const std::size_t afterStop = bitratesSet().size();
    clock.advance(seconds(5.0));
    EXPECT_EQ(bitratesSet().size(), afterStop) << "no tick after stop";
}

TEST_F(SRTContributionTest, WithoutAdaptiveBitrateOrTheMobilePresetNoLoopRuns)
{
    auto contribution = started(configFor(StreamingQualityPreset::wifi));
    EXPECT_FALSE(contribution->hasAdaptationTimer());
    SRTConfig adaptive = configFor(StreamingQualityPreset::wifi);
    adaptive.adaptiveBitrate = true;
    ASSERT_TRUE(contribution->reconfigure(adaptive, nullptr).ok());
    EXPECT_TRUE(contribution->hasAdaptationTimer()) << "a change restarts the loop with the new configuration";
}

// The fault: on a loaded machine the live pictures queued in front of the encoder without
// bound and the stream fell seconds behind. Pictures arriving at the live pace behind a
// stalled encoder give way once they have waited more than three frame intervals (100 ms);
// with the rule switched off (a feed faster than real time) every picture is encoded.
TEST_F(SRTContributionTest, PicturesThatWaitTooLongForTheEncoderGiveWayToNewerOnes)
{
    struct Case {
        bool dropsLatePictures;
        std::vector<double> encoded;
    };
    for (const Case& c : {Case{true, {17, 18, 19}}, Case{false, {15, 16, 17, 18, 19}}}) {
        SCOPED_TRACE(c.dropsLatePictures ? "live" : "every picture");
        environment.dropsLatePictures = c.dropsLatePictures;
        auto contribution = started(configFor(StreamingQualityPreset::wifi));
        for (int i = 0; i < VideoEncoder::startupFramesToDrop; ++i)
            contribution->appendVideo(picture(1920, 1080, i / 30.0));
        settleEncoder();
        std::size_t before = 0;
        {
            // The fake session answers under the script's lock: holding it stalls the encoder
            // (on the bitrate change queued first) while five pictures come, 34 ms apart.
            std::lock_guard stall(script->mutex);
            before = script->times.size();
            contribution->videoEncoder()->updateBitrate(2'000'000);
            for (int i = 15; i < 20; ++i) {
                if (i > 15) clock.advance(std::chrono::milliseconds(34));
                contribution->appendVideo(picture(1920, 1080, i / 30.0));
            }
        }
        settleEncoder();
        std::vector<double> encoded;
        {
            std::lock_guard lock(script->mutex);
            for (std::size_t i = before; i < script->times.size(); ++i)
                encoded.push_back(script->times[i].seconds() * 30);
        }
        EXPECT_EQ(encoded, c.encoded);
        EXPECT_EQ(contribution->videoEncoder()->lateFrameDrops(), std::int64_t(20 - 15 - c.encoded.size()));
        contribution->stop();
    }
}

TEST_F(SRTContributionTest, TheEncoderTurnsWithThePicturesButNotForSquareOnes)
{
    auto contribution = started(configFor(StreamingQualityPreset::wifi), CaptureVideoOrientation::portrait);
    EXPECT_EQ(contribution->videoProfile()->size, (Size{1080, 1920}));
    contribution->appendVideo(picture(720, 720, 0.0));
    EXPECT_EQ(sessionRequests().size(), 1u) << "square pictures never rebuild";
    contribution->appendVideo(picture(1920, 1080, 0.033));
    EXPECT_EQ(contribution->videoProfile()->size, (Size{1920, 1080}));
    EXPECT_EQ(contribution->contributionOrientation(), VideoOrientation::landscapeRight);
    EXPECT_EQ(logs.count("[SRTContribution] frames are 1920x1080: stream is now 1920x1080"), 1);
    contribution->appendVideo(picture(1920, 1080, 0.066));
    EXPECT_EQ(sessionRequests().size(), 2u);
    contribution->appendVideo(picture(1080, 1920, 0.1));
    EXPECT_EQ(contribution->videoProfile()->size, (Size{1080, 1920}));
    EXPECT_EQ(contribution->contributionOrientation(), VideoOrientation::portrait);
}

TEST_F(SRTContributionTest, FramesFailingTheHLGCheckAreNeverEncodedAndThe90thCallsOnStoppedOnce)
{
    SRTConfig hdr = configFor(StreamingQualityPreset::wifi);
    hdr.hlgEnabled = true;
    auto contribution = started(hdr);
    const ColorTags hlg{ColorPrimaries::bt2020, TransferFunction::hlg, YCbCrMatrix::bt2020};
    for (int i = 0; i < 91; ++i) contribution->appendVideo(picture(1920, 1080, i / 30.0));
    settleEncoder();
    MainQueue::drain();
    EXPECT_EQ(onStoppedCalls, 1);
    EXPECT_EQ(logs.count("HDR capture validation failed; stopping instead of sending mislabeled frames"), 1);
    {
        std::lock_guard lock(script->mutex);
        EXPECT_TRUE(script->times.empty()) << "no 8-bit frame was encoded";
    }
    passStartupDrop(3.0);
    contribution->appendVideo(picture(1920, 1080, 4.0, PixelFormat::p010VideoRange, hlg));
    contribution->appendVideo(picture(1920, 1080, 4.1, PixelFormat::p010VideoRange,
                                      {ColorPrimaries::bt709, TransferFunction::hlg, YCbCrMatrix::bt2020}));
    settleEncoder();
    EXPECT_EQ(logs.count("[SRTContribution] verified native input: x420 / BT.2020 / HLG / BT.2020 matrix"), 1);
    std::lock_guard lock(script->mutex);
    EXPECT_EQ(script->times.size(), 1u) << "only the native HLG frame";
}

TEST_F(SRTContributionTest, FailedPQConversionsDropTheFrameAndThe90thInARowCallsOnStopped)
{
    int conversions = 0;
    environment.makePQConverter = [&conversions] {
        return Result<SRTContribution::PQConversion>(SRTContribution::PQConversion([&conversions](const PixelBufferRef& in) {
            ++conversions;
            return in->format() == PixelFormat::p010VideoRange ? in : PixelBufferRef{};
        }));
    };
    SRTConfig pq = configFor(StreamingQualityPreset::wifi);
    pq.pqEnabled = true;
    auto contribution = started(pq);
    passStartupDrop(-1.0);
    conversions = 0;
    for (int i = 0; i < 89; ++i) contribution->appendVideo(picture(1920, 1080, i / 30.0));
    contribution->appendVideo(picture(1920, 1080, 3.0, PixelFormat::p010VideoRange));
    for (int i = 0; i < 89; ++i) contribution->appendVideo(picture(1920, 1080, 4 + i / 30.0));
    MainQueue::drain();
    EXPECT_EQ(onStoppedCalls, 0) << "a good frame restarts the count";
    contribution->appendVideo(picture(1920, 1080, 8.0));
    contribution->appendVideo(picture(1920, 1080, 8.1));
    MainQueue::drain();
    EXPECT_EQ(onStoppedCalls, 1);
    EXPECT_EQ(conversions, 181);
    settleEncoder();
    std::lock_guard lock(script->mutex);
    EXPECT_EQ(script->times.size(), 1u);
}

// After a camera swap the old camera's sound is kept out; the swap also asks for a key frame.
TEST_F(SRTContributionTest, ACameraSwapDropsSoundUntilTheNewCamerasFirstPictureAndAsksForAKeyFrame)
{
    auto contribution = started(configFor(StreamingQualityPreset::wifi));
    passStartupDrop(0.4);
    contribution->appendVideo(picture(1920, 1080, 1.0));
    contribution->updateVideoState(CaptureVideoOrientation::landscapeRight, CaptureDevicePosition::back, std::nullopt);
    EXPECT_EQ(logs.count("video state updated"), 0) << "same position, no identifier: no swap";
    contribution->updateVideoState(CaptureVideoOrientation::landscapeRight, CaptureDevicePosition::front, "cam-2");
    EXPECT_EQ(logs.count("[SRTContribution] video state updated position=front camera=cam-2, gating audio to first "
                         "new video PTS"),
              1);
    contribution->updateVideoState(CaptureVideoOrientation::landscapeLeft, CaptureDevicePosition::front, "cam-2");
    EXPECT_EQ(logs.count("video state updated"), 1) << "same camera: only the orientation changes";
    EXPECT_EQ(contribution->contributionOrientation(), VideoOrientation::landscapeLeft);

    contribution->appendAudio(sound(SampleFormat::s16, 1.01), false);
    contribution->appendVideo(picture(1920, 1080, 1.2));
    EXPECT_EQ(logs.count("[SRTContribution] first post-swap video pts=108000"), 1);
    contribution->appendAudio(sound(SampleFormat::s16, 1.1), false); // the old camera's, before the picture
    contribution->appendAudio(sound(SampleFormat::s16, 1.2), false);
    settleEncoder();
    {
        std::lock_guard lock(script->mutex);
        ASSERT_GE(script->forcedKeyFrames.size(), 2u);
        EXPECT_TRUE(script->forcedKeyFrames.back()) << "the first picture after the swap is a key frame";
    }
    contribution->stop();
    EXPECT_EQ(logs.count("[SRTContribution] first encoded audio packet"), 1) << "only the sound at 1.2 s was sent";
}

// The fault: 24- and 32-bit microphones reached the converter without their samples and the
// stream went silent. Every layout must now reach the audio encoder.
TEST_F(SRTContributionTest, SoundOfEverySampleLayoutReachesTheAudioEncoder)
{
    for (SampleFormat format : {SampleFormat::s16, SampleFormat::s24, SampleFormat::s32, SampleFormat::f32}) {
        SCOPED_TRACE(bytesPerSample(format));
        LogCapture logs;
        auto contribution = started(configFor(StreamingQualityPreset::wifi));
        contribution->appendVideo(picture(1920, 1080, 10.0));
        for (int i = 0; i < 10; ++i) contribution->appendAudio(sound(format, i * 0.01, 480, format != SampleFormat::s32), false);
        contribution->stop();
        EXPECT_EQ(logs.count("[SRTContribution] first encoded audio packet"), 1);
    }
}

TEST_F(SRTContributionTest, StartStopLoopsLeaveNoCallbackRunning)
{
    for (int i = 0; i < 20; ++i) {
        auto contribution = started(configFor(i % 2 ? StreamingQualityPreset::mobile : StreamingQualityPreset::wifi));
        contribution->appendVideo(picture(1920, 1080, i));
        contribution->appendAudio(sound(SampleFormat::f32, i), false);
        clock.advance(seconds(1.0));
        contribution->stop();
        clock.advance(seconds(2.0));
        this->contribution.reset();
    }
    MainQueue::drain();
    EXPECT_EQ(onStoppedCalls, 0);
}

} // namespace
} // namespace velmora
