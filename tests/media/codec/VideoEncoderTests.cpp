/*
 * Drives the encoder against a scripted fake session and checks its settings, its recovery from
 * failures, its packaging and its dropping of late pictures. Pictures given to encode() pass
 * through the encoder's queue to the fake, which answers with the statuses in the script and
 * records what it was asked. Packaging tests skip that route and hand made-up samples straight to
 * handleEncodedSample(). Calling encoderName() is the barrier that lets a test look at results
 * after queued work. The last test passes no fake and opens the real software encoders.
 */
#include "Velmora/media/codec/VideoEncoder.h"

#include "base/Format.h"
#include "tests/support/clock/TestClock.h"
#include "tests/support/FakeCompressionSession.h"
#include "tests/support/LogCapture.h"
#include "tests/support/ScopedEnvironment.h"
#include "tests/support/WaitUntil.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include <sched.h>

namespace velmora {
namespace {

using Property = VideoCompressionSession::Property;
using test::FakeCompressionSession;
using Bytes = std::vector<std::uint8_t>;

// Tests change single fields of this profile, and their expectations lean on its numbers: 30 fps
// with a one-second key frame interval, and 2 Mbit/s.
TransportProfile::Video videoProfile(TransportProfile::VideoCodec codec = TransportProfile::VideoCodec::h264)
{
    return TransportProfile::Video::make(Size{640, 360}, 30, codec, 2000000, 1.0,
                                         TransportProfile::Video::BitrateMode::average);
}

// The script is shared with the fake sessions, so a test can set statuses before or after creation
// and still read the records when the encoder has replaced its session. Anything read from it
// while frames may be running needs its mutex.
struct Harness {
    std::shared_ptr<FakeCompressionSession::Script> script = std::make_shared<FakeCompressionSession::Script>();
    std::unique_ptr<VideoEncoder> encoder;
    std::mutex mutex; // guards frames
    std::vector<VideoEncoder::CompressedFrame> frames;

    // The order of the flags differs from that of VideoEncoder::create(): here the start-up drop
    // comes first, then PQ, then Apple Log. A creation error is returned rather than asserted, so
    // that tests can compare it.
    Result<void> make(const TransportProfile::Video& profile, bool skipsStartupDrop = false, bool pq = false,
                      bool log = false)
    {
        auto created = VideoEncoder::create(profile, pq, log, skipsStartupDrop, FakeCompressionSession::factory(script));
        if (!created) return created.error();
        encoder = std::move(*created);
        // Installed before any picture is queued, so no output is lost. A test that assigns its
        // own callback takes this one's place, and frames then stays empty.
        encoder->onEncoded = [this](const VideoEncoder::CompressedFrame& f) {
            std::lock_guard lock(mutex);
            frames.push_back(f);
        };
        return {};
    }
    // Picture i is stamped i / 30 s. A second call must pass the next index as first, as in
    // feed(9) then feed(16, 9), to keep the timestamps rising.
    void feed(int count, int first = 0)
    {
        const auto picture = PixelBuffer::create(640, 360, PixelFormat::nv12VideoRange);
        for (int i = first; i < first + count; ++i) encoder->encode(picture, MediaTime(i, 30));
        encoder->encoderName(); // waits for the frames queued before it
    }
    // Holds one entry for each frame that reached the session, so frames dropped earlier show up
    // only as a shorter list. The copy is taken under the lock because the encoder's queue adds to
    // the original.
    std::vector<bool> forced()
    {
        std::lock_guard lock(script->mutex);
        return script->forcedKeyFrames;
    }
    std::vector<std::pair<Property, VideoCompressionSession::Value>> properties()
    {
        std::lock_guard lock(script->mutex);
        return script->properties;
    }
    // A property can be set again, for example by a bitrate change, so the last entry is the one
    // in force. Empty if the property was never set.
    std::optional<VideoCompressionSession::Value> lastValue(Property key)
    {
        std::optional<VideoCompressionSession::Value> v;
        for (const auto& [k, value] : properties())
            if (k == key) v = value;
        return v;
    }
};

// GOP, rate and limit settings derived from the profile, with the summary line.
TEST(VideoEncoder, ConfiguresTheSessionFromTheProfile)
{
    struct Case {
        const char* name;
        TransportProfile::Video profile;
        std::int64_t gop;
        std::int64_t average;
        // The data rate limit in bytes for one second: the maximum bitrate divided by 8 if the
        // profile has one, otherwise the average divided by 8.
        std::int64_t limitBytes;
        std::string summary;
    };
    using Mode = TransportProfile::Video::BitrateMode;
    // k is the key frame interval in seconds. The codec passed in is H.264 even for the HDR case,
    // whose summary nevertheless has to name HEVC Main10.
    auto make = [](Size size, int fps, double k, std::int64_t bitrate, Mode mode, std::optional<std::int64_t> max,
                   bool hdr, bool boost) {
        return TransportProfile::Video::make(size, fps, TransportProfile::VideoCodec::h264, bitrate, k, mode, max,
                                             std::nullopt, hdr, boost);
    };
    // The GOP is frame rate times interval: 30 x 1.0 = 30. An interval of 0.2 s is raised to 0.5 s
    // and gives 15, and 0 fps still gives 1. With a maximum of 30000000 the limit is 3750000
    // bytes. The HDR boost adds a quarter, 8000000 to 10000000, and the limit follows it to
    // 1250000.
    const std::vector<Case> cases = {
        {"30 fps, 1 s", make({640, 360}, 30, 1.0, 2000000, Mode::average, std::nullopt, false, false), 30, 2000000,
         250000, "[VideoEncoder] H.264 Constrained Baseline GOP=30 frames (1.0s) bitrate=2000kbps mode=VBR noReorder=true"},
        {"interval below 0.5 s", make({640, 360}, 30, 0.2, 2000000, Mode::constant, std::nullopt, false, false), 15,
         2000000, 250000, "[VideoEncoder] H.264 Constrained Baseline GOP=15 frames (0.5s) bitrate=2000kbps mode=CBR noReorder=true"},
        {"0 fps", make({640, 360}, 0, 1.0, 2000000, Mode::average, std::nullopt, false, false), 1, 2000000, 250000,
         "[VideoEncoder] H.264 Constrained Baseline GOP=1 frames (1.0s) bitrate=2000kbps mode=VBR noReorder=true"},
        {"studio maximum", make({3840, 2160}, 30, 2.0, 15000000, Mode::average, 30000000, false, false), 60, 15000000,
         3750000, "[VideoEncoder] H.264 Constrained Baseline GOP=60 frames (2.0s) bitrate=15000kbps mode=VBR noReorder=true"},
        {"HDR boost", make({1920, 1080}, 30, 1.0, 8000000, Mode::constant, std::nullopt, true, true), 30, 10000000,
         1250000, "[VideoEncoder] HEVC Main10 (HDR) GOP=30 frames (1.0s) bitrate=10000kbps mode=CBR noReorder=true"},
    };
    for (const Case& c : cases) {
        // Has to exist before the encoder is made, because the summary is logged during creation.
        test::LogCapture logs;
        Harness h;
        ASSERT_TRUE(h.make(c.profile).ok()) << c.name;
        EXPECT_EQ(h.lastValue(Property::maxKeyFrameInterval), VideoCompressionSession::Value(c.gop)) << c.name;
        EXPECT_EQ(h.lastValue(Property::averageBitRate), VideoCompressionSession::Value(c.average)) << c.name;
        EXPECT_EQ(h.lastValue(Property::dataRateLimits),
                  VideoCompressionSession::Value(std::vector<std::int64_t>{c.limitBytes, 1}))
            << c.name;
        EXPECT_EQ(h.lastValue(Property::allowFrameReordering), VideoCompressionSession::Value(false)) << c.name;
        EXPECT_TRUE(logs.contains(c.summary)) << c.name;
    }
}

TEST(VideoEncoder, ColourTagsFollowHdrAndPq)
{
    Harness sdr, hlg, pq;
    ASSERT_TRUE(sdr.make(videoProfile()).ok());
    // HDR alone means HLG; it takes the separate PQ flag as well to get PQ tags from the same
    // profile.
    auto hdrProfile = videoProfile();
    hdrProfile.hdrEnabled = true;
    hdrProfile.codec = TransportProfile::VideoCodec::hevc;
    ASSERT_TRUE(hlg.make(hdrProfile).ok());
    ASSERT_TRUE(pq.make(hdrProfile, false, true).ok());
    using V = VideoCompressionSession::Value;
    EXPECT_EQ(sdr.lastValue(Property::transferFunction), V(std::int64_t(TransferFunction::bt709)));
    EXPECT_EQ(sdr.lastValue(Property::colorPrimaries), V(std::int64_t(ColorPrimaries::bt709)));
    EXPECT_EQ(hlg.lastValue(Property::transferFunction), V(std::int64_t(TransferFunction::hlg)));
    EXPECT_EQ(hlg.lastValue(Property::yCbCrMatrix), V(std::int64_t(YCbCrMatrix::bt2020)));
    EXPECT_EQ(hlg.lastValue(Property::outputBitDepth), V(std::int64_t(10)));
    EXPECT_EQ(pq.lastValue(Property::transferFunction), V(std::int64_t(TransferFunction::pq)));
}

// Creation errors keep their domains and texts, and a half-built session is ended.
TEST(VideoEncoder, CreationErrors)
{
    {
        Harness h;
        // Creation itself fails here, so there is no session to end and the message has no encoder
        // name, only the fake's own text.
        h.script->createStatuses.push_back(-3);
        const auto r = h.make(videoProfile());
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error(), (Error{"io.velmora.transport", -3, "opening the H.264 encoder failed (-3): scripted failure"}));
    }
    {
        // An encoder that opens but will not start: the codec and the encoder are named.
        Harness h;
        // Now a session exists by the time the failure comes, so it has to be invalidated as well
        // as reported.
        h.script->prepareStatus = -7;
        const auto r = h.make(videoProfile(TransportProfile::VideoCodec::hevc));
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error(), (Error{"io.velmora.transport", -7, "opening the HEVC encoder fake failed (-7)"}));
        EXPECT_EQ(h.script->sessionsInvalidated, 1);
    }
    {
        Harness h;
        // Colour primaries are a required property, so a refusal ends creation. The constant
        // bitrate further down is optional, and its refusal only changes the mode.
        h.script->propertyStatus[Property::colorPrimaries] = -5;
        const auto r = h.make(videoProfile());
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error(), (Error{"VelmoraEncoder", -5, "Encoder rejected required property ColorPrimaries: -5"}));
        EXPECT_EQ(h.script->sessionsInvalidated, 1);
    }
    {
        // Apple Log output cannot be made here: the setting is refused the way an old system refuses it.
        Harness h;
        auto profile = videoProfile(TransportProfile::VideoCodec::hevc);
        profile.hdrEnabled = true;
        // The last flag asks for Apple Log. The refusal comes after a session was opened, which is
        // why one invalidation is expected.
        const auto r = h.make(profile, false, false, true);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error(), (Error{"VideoEncoder", -1, "Apple Log streaming is not available on Linux"}));
        EXPECT_EQ(h.script->sessionsInvalidated, 1);
    }
    {
        // A rejected constant bitrate falls back to the average, and says so.
        test::LogCapture logs;
        Harness h;
        h.script->propertyStatus[Property::constantBitRate] = -7;
        auto profile = videoProfile();
        profile.bitrateMode = TransportProfile::Video::BitrateMode::constant;
        ASSERT_TRUE(h.make(profile).ok());
        EXPECT_TRUE(logs.contains("[VideoEncoder] ConstantBitRate not supported (-7), using AverageBitRate"));
    }
}

// The first 15 frames never reach the session; the 16th is a forced key frame. With the
// start-up drop skipped, the first frame is.
TEST(VideoEncoder, StartupDropAndForcedKeyFrames)
{
    test::LogCapture logs;
    Harness h;
    ASSERT_TRUE(h.make(videoProfile()).ok());
    // Frames 0 to 14 are dropped, and 15 and 16 reach the session. Frame 15 is the forced one, and
    // 15 / 30 s is the 0.5 in the log line.
    h.feed(17);
    EXPECT_EQ(h.forced(), (std::vector<bool>{true, false}));
    EXPECT_TRUE(logs.contains("[VideoEncoder] dropped 15 startup frames, starting encoding"));
    EXPECT_TRUE(logs.contains("[VideoEncoder] forcing keyframe at PTS=0.5"));
    // The request waits for the next frame, which is number 17 here.
    h.encoder->requestKeyframe();
    h.feed(1, 17);
    EXPECT_EQ(h.forced().back(), true);
    // Dropped start-up frames are not counted: two frames from the first feed and one from the
    // second.
    EXPECT_EQ(h.encoder->frameCount(), 3);

    Harness skip;
    ASSERT_TRUE(skip.make(videoProfile(), true).ok());
    skip.feed(2);
    EXPECT_EQ(skip.forced(), (std::vector<bool>{true, false}));
}

// Failures force the next key frame; six in a row rebuild the session, which drops 15
// frames again; the start-up window for the transient status does not reopen.
TEST(VideoEncoder, FailuresRebuildTheSession)
{
    test::LogCapture logs;
    Harness h;
    ASSERT_TRUE(h.make(videoProfile(), true).ok());
    {
        // The session reads the script on the encoder's queue, so statuses are changed under the
        // lock once the encoder exists.
        std::lock_guard lock(h.script->mutex);
        // One status per frame. Frame 2 meets the transient status, frame 3 succeeds and so ends
        // the run of failures, and frames 4 to 9 are the six in a row.
        h.script->encodeStatuses = {0, -12900, 0, -1, -1, -1, -1, -1, -1};
    }
    h.feed(9);
    // Each entry answers the status before it. Frame 1 is forced as the first, frame 3 because
    // frame 2 failed, and frames 5 to 9 because the frame before each failed. Frame 4 follows a
    // success and is not forced, although it fails itself.
    EXPECT_EQ(h.forced(), (std::vector<bool>{true, false, true, false, true, true, true, true, true}));
    EXPECT_TRUE(logs.contains("[VideoEncoder] startup transient encode error status=-12900 count=1"));
    EXPECT_TRUE(logs.contains("[VideoEncoder] H.264 encode with fake failed: -1 (frame=4 consecutive=1)"));
    EXPECT_TRUE(logs.contains("[VideoEncoder] recreating compression session (consecutive encode failures (6, last=-1))"));
    EXPECT_EQ(h.script->sessionsCreated, 2);
    // The encoder was made without the start-up drop, yet a rebuilt session drops 15 frames all
    // the same. Of these 16 only the last gets through, the tenth entry in all.
    h.feed(16, 9);
    auto forced = h.forced();
    ASSERT_EQ(forced.size(), 10u); // 15 dropped after the rebuild, then a forced key frame
    EXPECT_TRUE(forced.back());

    // Past frame 120 the transient status is an ordinary failure.
    Harness late;
    ASSERT_TRUE(late.make(videoProfile(), true).ok());
    // All 120 frames reach the session, as the start-up drop is off, so the next one is frame 121
    // in the encoder's count, just beyond the window.
    late.feed(120);
    {
        std::lock_guard lock(late.script->mutex);
        late.script->encodeStatuses = {-12900};
    }
    test::LogCapture lateLogs;
    late.feed(1, 120);
    EXPECT_TRUE(lateLogs.contains("[VideoEncoder] H.264 encode with fake failed: -12900 (frame=121 consecutive=1)"));
}

TEST(VideoEncoder, BitrateChangesAndStop)
{
    test::LogCapture logs;
    Harness h;
    auto profile = videoProfile();
    profile.bitrateMode = TransportProfile::Video::BitrateMode::constant;
    profile.maximumBitrate = 30000000;
    ASSERT_TRUE(h.make(profile, true).ok());
    // The change is made before the first frame, and feed() then waits for the queue, so the
    // properties read below are settled.
    h.encoder->updateBitrate(2000000);
    h.feed(1);
    using V = VideoCompressionSession::Value;
    EXPECT_EQ(h.lastValue(Property::constantBitRate), V(std::int64_t(2000000)));
    // The limit follows the new bitrate, 2000000 / 8 = 250000 bytes, and no longer the profile's
    // maximum, which would give 3750000.
    EXPECT_EQ(h.lastValue(Property::dataRateLimits), V(std::vector<std::int64_t>{250000, 1}));
    EXPECT_TRUE(logs.contains("[VideoEncoder] updated bitrate to 2000kbps"));

    h.encoder->stop();
    EXPECT_EQ(h.encoder->frameCount(), 0);
    EXPECT_EQ(h.script->sessionsInvalidated, 1);
    // Stopping is not final: the next picture finds no session and opens another, so two have been
    // created in the end.
    h.feed(1, 1);
    EXPECT_TRUE(logs.contains("[VideoEncoder] recreating compression session (session missing before encode)"));
    EXPECT_EQ(h.script->sessionsCreated, 2);
}

// Start/stop under traffic: no output after stop() or after release.
TEST(VideoEncoder, StopAndReleaseLeaveNoCallbackRunning)
{
    // A callback that slips out late depends on thread timing, so one clean round would show
    // little; thirty give it more chances to appear.
    for (int round = 0; round < 30; ++round) {
        Harness h;
        ASSERT_TRUE(h.make(videoProfile(), true).ok());
        std::atomic<bool> stopped{false}, late{false};
        // Refers to locals declared after the harness, which die before it does. The encoder
        // therefore has to be released inside the round, as it is below.
        h.encoder->onEncoded = [&](const VideoEncoder::CompressedFrame&) {
            if (stopped) late = true;
        };
        const auto picture = PixelBuffer::create(640, 360, PixelFormat::nv12VideoRange);
        for (int i = 0; i < 10; ++i) h.encoder->encode(picture, MediaTime(i, 30));
        h.encoder->stop();
        // Set only once stop() has returned. Output delivered while stop() is still waiting is
        // allowed; output after it is not.
        stopped = true;
        EXPECT_FALSE(late);
        // Lowered again so that output from the second batch does not count as late before the
        // encoder is released.
        stopped = false;
        // The first of these opens a new session. Forty is well above the 15 frames a rebuilt
        // session can drop, so there is still work under way when the encoder is released.
        for (int i = 0; i < 40; ++i) h.encoder->encode(picture, MediaTime(i, 30));
        h.encoder.reset();
        stopped = true;
        EXPECT_FALSE(late);
    }
}

// ---- Packaging ----

SampleBufferRef sample(const Bytes& lengthPrefixed, std::int64_t pts90k, bool key,
                       TransportProfile::VideoCodec codec = TransportProfile::VideoCodec::h264)
{
    auto d = std::make_shared<VideoFormatDescription>();
    if (codec == TransportProfile::VideoCodec::hevc) {
        d->codec = VideoFormatDescription::Codec::hevc;
        d->parameterSets = {{0x40, 0x01, 0xA}, {0x42, 0x01, 0xB}, {0x44, 0x01, 0xC}};
    } else {
        d->parameterSets = {{0x67, 0x42}, {0x68, 0xCE}};
    }
    Attachments a;
    if (!key) a["NotSync"] = true;
    SampleTiming t;
    t.presentationTimeStamp = MediaTime(pts90k, 90000);
    return SampleBuffer::makeCompressed(lengthPrefixed, d, t, a);
}

Bytes concat(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

TEST(VideoEncoder, PackagesAccessUnitsWithDelimiterAndParameterSets)
{
    Harness h;
    ASSERT_TRUE(h.make(videoProfile(), true).ok());
    const Bytes sc = {0, 0, 0, 1};
    // Two units, of 2 and 3 bytes. Packaging puts a start code in place of each length and keeps
    // both units in one frame.
    const Bytes slices = {0, 0, 0, 2, 0x65, 0xAA, 0, 0, 0, 3, 0x65, 0xBB, 0xCC};
    // Parameter sets go out with each key frame, and with another frame once a second of stream
    // time has passed since they were last sent. 135000 - 90000 is half a second, so they are left
    // out; 180000 - 90000 is a full second, so they are repeated. The jump back to 1000 must not
    // count as a long gap, and the key frame at 2000 carries them regardless of the time.
    h.encoder->handleEncodedSample(0, 0, sample(slices, 90000, true));
    h.encoder->handleEncodedSample(0, 0, sample({0, 0, 0, 2, 0x41, 0x01}, 135000, false)); // 0.5 s later
    h.encoder->handleEncodedSample(0, 0, sample({0, 0, 0, 2, 0x41, 0x02}, 180000, false)); // 1.0 s later
    h.encoder->handleEncodedSample(0, 0, sample({0, 0, 0, 2, 0x41, 0x03}, 1000, false));   // time base restarted
    h.encoder->handleEncodedSample(0, 0, sample({0, 0, 0, 2, 0x65, 0x04}, 2000, true));    // key frames always carry them
    // No picture was queued, so these frames were delivered within the calls above and can be read
    // without the mutex.
    ASSERT_EQ(h.frames.size(), 5u);
    // The access unit delimiter comes first in each frame, ahead of any parameter sets.
    const Bytes aud = {0, 0, 0, 1, 0x09, 0xF0};
    const Bytes sets = concat({sc, {0x67, 0x42}, sc, {0x68, 0xCE}});
    EXPECT_EQ(h.frames[0].data, concat({aud, sets, sc, {0x65, 0xAA}, sc, {0x65, 0xBB, 0xCC}}));
    EXPECT_TRUE(h.frames[0].isKeyFrame);
    EXPECT_EQ(h.frames[0].pts, 90000);
    EXPECT_EQ(h.frames[1].data, concat({aud, sc, {0x41, 0x01}}));
    EXPECT_FALSE(h.frames[1].isKeyFrame);
    EXPECT_EQ(h.frames[2].data, concat({aud, sets, sc, {0x41, 0x02}}));
    EXPECT_EQ(h.frames[3].data, concat({aud, sc, {0x41, 0x03}}));
    EXPECT_EQ(h.frames[4].data, concat({aud, sets, sc, {0x65, 0x04}}));
    EXPECT_EQ(h.encoder->encodedCount(), 5);

    // HEVC has its own delimiter, with a two-byte unit header, and three parameter sets in place
    // of two.
    Harness hevc;
    ASSERT_TRUE(hevc.make(videoProfile(TransportProfile::VideoCodec::hevc), true).ok());
    hevc.encoder->handleEncodedSample(0, 0, sample({0, 0, 0, 2, 0x26, 0x01}, 0, true, TransportProfile::VideoCodec::hevc));
    ASSERT_EQ(hevc.frames.size(), 1u);
    EXPECT_EQ(hevc.frames[0].data, concat({{0, 0, 0, 1, 0x46, 0x01, 0x50}, sc, {0x40, 0x01, 0xA}, sc, {0x42, 0x01, 0xB},
                                           sc, {0x44, 0x01, 0xC}, sc, {0x26, 0x01}}));
    EXPECT_EQ(hevc.frames[0].codec, TransportProfile::VideoCodec::hevc);
}

// A live share once printed about 400 lines a minute: a few per key frame (its parameter
// sets, its first units, the key-frame rate). They are for the verbose log only.
TEST(VideoEncoder, KeyFrameDetailsGoToTheVerboseLogOnly)
{
    for (const bool verbose : {false, true}) {
        // Set before the encoder is made and put back at the end of each pass, so neither pass
        // sees the other's setting.
        test::ScopedEnvironment switchSet("VELMORA_VERBOSE_LOGS", verbose ? "1" : "0");
        Harness h;
        ASSERT_TRUE(h.make(videoProfile(), true).ok());
        // Starts after creation, so only lines caused by the samples are counted.
        test::LogCapture logs;
        for (int second = 0; second < 3; ++second) {
            h.encoder->handleEncodedSample(0, 0, sample({0, 0, 0, 2, 0x65, 0xAA}, second * 90000, true));
            h.encoder->handleEncodedSample(0, 0, sample({0, 0, 0, 2, 0x41, 0x01}, second * 90000 + 3000, false));
        }
        ASSERT_EQ(h.frames.size(), 6u);
        std::size_t keyFrameLines = 0;
        for (const auto& line : logs.lines()) keyFrameLines += line.find("[VideoEncoder] keyframe") != std::string::npos;
        // At least three lines for each of the three key frames, so nine. The frames in between
        // are not key frames and add nothing that is required here.
        if (verbose) EXPECT_GE(keyFrameLines, 3u * 3) << "parameter sets and units of each key frame";
        else EXPECT_EQ(keyFrameLines, 0u);
    }
}

// A length that runs past the end drops the whole frame (counted) and forces a key frame;
// a zero length ends the frame quietly with what came before; a failed status delivers nothing.
TEST(VideoEncoder, MalformedSamples)
{
    test::LogCapture logs;
    Harness h;
    ASSERT_TRUE(h.make(videoProfile(), true).ok());
    h.feed(1); // uses up the initial forced key frame
    // The second length claims 9 bytes where 1 is left. The whole sample has 4 + 2 + 4 + 1 = 11
    // bytes, the rawLen in the warning. The first unit is intact but is dropped with the rest.
    h.encoder->handleEncodedSample(0, 0, sample({0, 0, 0, 2, 0x41, 0x01, 0, 0, 0, 9, 0x41}, 3000, false));
    EXPECT_EQ(h.encoder->truncatedFrameCount(), 1);
    EXPECT_TRUE(logs.contains("[VideoEncoder] WARNING a NAL length runs past the sample (rawLen=11)"));
    // The initial forced key frame is used up, so the second true can only come from the truncated
    // sample.
    h.feed(1, 1);
    EXPECT_EQ(h.forced(), (std::vector<bool>{true, true}));

    // The pictures fed above also produce output through the fake session, so the count is taken
    // afresh and compared by difference.
    std::size_t before;
    {
        std::lock_guard lock(h.mutex);
        before = h.frames.size();
    }
    // The zero length stands where the second unit would start, so the unit 0x41 0x01 is delivered
    // and the bytes after the zero are ignored.
    h.encoder->handleEncodedSample(0, 0, sample({0, 0, 0, 2, 0x41, 0x01, 0, 0, 0, 0, 0x41, 0x02}, 4000, false));
    h.encoder->handleEncodedSample(-1, 0, nullptr);
    // A failed status outweighs the sample that comes with it: this one is well formed and still
    // adds no frame.
    h.encoder->handleEncodedSample(-1, 0, sample({0, 0, 0, 1, 0x41}, 94000, false));
    std::lock_guard lock(h.mutex);
    ASSERT_EQ(h.frames.size(), before + 1);
    EXPECT_EQ(h.frames.back().data, concat({{0, 0, 0, 1, 0x09, 0xF0}, {0, 0, 0, 1, 0x41, 0x01}}));
}

// The fault: a live source feeding an encoder that fell behind (a loaded machine) queued
// pictures without bound, and the stream's delay grew by seconds. With the late rule, while
// picture 0 is being encoded the pictures behind it pile up; when the next turn comes, those
// that have waited more than 34 ms give way, but never the newest.
TEST(VideoEncoder, ALiveSourceDropsLatePicturesNotTheNewest)
{
    struct Case {
        const char* name;
        std::vector<int> arrivalsMs; // of pictures 1, 2, ... (picture i is stamped i / 30 s)
        // Also the moment at which the waiting times of the pictures behind it are judged.
        int releaseMs;               // when picture 0's encoding ends
        std::vector<std::int64_t> encoded;
    };
    // A picture is late if it has waited more than 34 ms at the release. In the first case the
    // waits are 100, 66, 33 and 0 ms, so 1 and 2 go. In the second they are 67 down to 64 ms, all
    // late, and only the newest stays. In the third, 27 and 10 ms are both within the bound. In
    // the last, 867 and 860 ms are late and the newest has just arrived.
    const Case cases[] = {
        {"live pace: the two that waited longest go", {33, 67, 100, 133}, 133, {0, 3, 4}},
        {"a bunch that waited too long leaves the newest", {33, 34, 35, 36}, 100, {0, 4}},
        {"waiting less than the bound, nothing is late", {33, 50}, 60, {0, 1, 2}},
        {"after a long stall only the newest is left", {33, 40, 900}, 900, {0, 3}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::LogCapture logs;
        // Time moves only when the test advances it, so the waits are exact however slow the
        // machine is. The clock is declared before the harness because the encoder uses it and
        // must be gone first.
        TestClock clock;
        Harness h;
        ASSERT_TRUE(h.make(videoProfile(), true).ok());
        h.encoder->dropLateFrames(clock, std::chrono::milliseconds(34));
        // Picture 0's output blocks the encoder's queue until the test lets it go.
        std::mutex mutex; // guards entered, released and encoded
        std::condition_variable changed;
        bool entered = false, released = false;
        std::vector<std::int64_t> encoded;
        // At 30 fps a picture lasts 3000 ticks of the 90 kHz clock, so pts 9000 is picture 3. Only
        // picture 0 blocks, and waiting on the condition gives up the mutex, which lets the test
        // set released.
        h.encoder->onEncoded = [&](const VideoEncoder::CompressedFrame& f) {
            std::unique_lock lock(mutex);
            encoded.push_back(f.pts / 3000);
            if (f.pts != 0) return;
            entered = true;
            changed.notify_all();
            changed.wait(lock, [&] { return released; });
        };
        // The count belongs to the whole process and other tests may have added to it, so only the
        // difference is compared.
        const std::int64_t dropsBefore = VideoEncoder::lateDropsInProcess();
        const auto picture = PixelBuffer::create(640, 360, PixelFormat::nv12VideoRange);
        h.encoder->encode(picture, MediaTime(0, 30));
        // Picture 0 must be inside the callback before time moves. Otherwise it could still be
        // queued with the others and be judged for lateness along with them.
        ASSERT_TRUE(test::waitUntil([&] {
            std::lock_guard lock(mutex);
            return entered;
        }));
        int now = 0;
        for (std::size_t i = 0; i < c.arrivalsMs.size(); ++i) {
            // Arrival times count from the start of the case, so the clock is moved by the gap
            // since the last one. Each picture has to be queued right after its step, as that is
            // when its waiting begins.
            clock.advance(std::chrono::milliseconds(c.arrivalsMs[i] - now));
            now = c.arrivalsMs[i];
            h.encoder->encode(picture, MediaTime(std::int64_t(i + 1), 30));
        }
        clock.advance(std::chrono::milliseconds(c.releaseMs - now));
        {
            std::lock_guard lock(mutex);
            released = true;
            changed.notify_all();
        }
        h.encoder->encoderName(); // waits for the queued turns

        std::lock_guard lock(mutex);
        EXPECT_EQ(encoded, c.encoded);
        // Pictures sent, which is the arrivals and picture 0, less those encoded: 4 + 1 - 3 = 2 in
        // the first case.
        const auto drops = std::int64_t(c.arrivalsMs.size() + 1 - c.encoded.size());
        EXPECT_EQ(h.encoder->lateFrameDrops(), drops);
        EXPECT_EQ(VideoEncoder::lateDropsInProcess() - dropsBefore, drops) << "the camera screen's count";
        // If nothing was dropped, the same text with a zero must not appear.
        EXPECT_EQ(logs.contains(strprintf("[VideoEncoder] falling behind the source, dropped %lld late frames so far",
                                          static_cast<long long>(drops))),
                  drops > 0);
    }
}

TEST(VideoEncoder, CountsDroppedFramesAcrossEncoders)
{
    test::LogCapture logs;
    Harness a, b;
    ASSERT_TRUE(a.make(videoProfile(), true).ok());
    ASSERT_TRUE(b.make(videoProfile(), true).ok());
    const auto start = VideoEncoder::droppedFrameCount();
    // The drops alternate between two encoders, 15 each, so a total of 30 shows that they share
    // one count. A dropped frame comes with a flag and no sample.
    for (int i = 0; i < 30; ++i)
        (i % 2 ? a : b).encoder->handleEncodedSample(-1, VideoCompressionSession::frameDroppedFlag, nullptr);
    EXPECT_EQ(VideoEncoder::droppedFrameCount(), start + 30);
    // The count runs on from earlier tests in the same process, and the log lines depend on its
    // value. Only from zero is it certain that lines appear at 1 and at 30 and nowhere in between.
    if (start == 0) {
        EXPECT_TRUE(logs.contains("[VideoEncoder] the encoder dropped a frame (1 so far)"));
        EXPECT_TRUE(logs.contains("[VideoEncoder] the encoder dropped a frame (30 so far)"));
        EXPECT_EQ(logs.count("[VideoEncoder] the encoder dropped a frame"), 2);
    }
}

// The process's threads (their ids).
std::set<std::string> threadIDs()
{
    std::set<std::string> ids;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) ids.insert(entry.path().filename());
    return ids;
}

// A thread's nice value and scheduling policy, as the kernel has them.
std::pair<int, int> niceAndPolicy(const std::string& id)
{
    std::ifstream in("/proc/self/task/" + id + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The thread's name stands in brackets and may itself hold spaces or brackets, so the split
    // begins after the last closing one. Field n of the file is then words[n - 3]: 19 is at 16 and
    // 41 at 38.
    std::istringstream fields(text.substr(text.rfind(')') + 2)); // from the third field, the state, on
    std::vector<std::string> words;
    for (std::string word; fields >> word;) words.push_back(word);
    // A policy of -1 matches no real one, so a line with too few fields fails the caller's policy
    // check and does not pass on invented values.
    if (words.size() < 39) return {0, -1};
    return {std::stoi(words[16]), std::stoi(words[38])}; // fields 19 and 41
}

// The encoder's work keeps the process's class, never the background one: the software encoders
// open on the encoder's queue, whose class every thread they start takes, libx264's and
// libx265's own workers included (those lower themselves, as libx265 does everywhere).
TEST(VideoEncoder, EncodesOnThreadsOfTheProcesssOwnClass)
{
    DispatchQueue warm("io.velmora.test.warm"); // the process's queue starter is not the encoder's
    warm.sync([] {});
    for (const auto codec : {TransportProfile::VideoCodec::h264, TransportProfile::VideoCodec::hevc}) {
        SCOPED_TRACE(codec == TransportProfile::VideoCodec::h264 ? "libx264" : "libx265");
        // Taken after the warm-up queue has run and before the encoder exists, so that the new ids
        // below come from the encoder and its codec.
        const auto before = threadIDs();
        // On Linux the nice value belongs to the thread. The one creating the encoder is the
        // reference for the threads started on its behalf.
        const int ownNice = niceAndPolicy(std::to_string(::gettid())).first;
        // With no session factory given, this opens the real software encoder, whose worker
        // threads are what is being examined.
        auto created = VideoEncoder::create(videoProfile(codec), false, false, true);
        ASSERT_TRUE(created.ok()) << created.error().localizedDescription();
        const auto picture = PixelBuffer::create(640, 360, PixelFormat::nv12VideoRange);
        for (int i = 0; i < 3; ++i) (*created)->encode(picture, MediaTime(i, 30));
        // Besides checking the name, this waits for the three pictures, so the codec has been
        // opened and its workers are running when the threads are listed.
        EXPECT_NE((*created)->encoderName(), "");
        int started = 0;
        for (const auto& id : threadIDs()) {
            if (before.count(id)) continue;
            ++started;
            const auto [nice, policy] = niceAndPolicy(id);
            EXPECT_EQ(policy, SCHED_OTHER) << "thread " << id;
            // libx265's pool lowers its own workers to nice 10, whatever starts them.
            if (codec == TransportProfile::VideoCodec::h264 || nice != 10) {
                EXPECT_EQ(nice, ownNice) << "thread " << id;
            }
        }
        EXPECT_GE(started, 2) << "the queue and the codec's own workers";
        // Opening the encoder must not change the scheduling class of the calling thread either.
        EXPECT_EQ(niceAndPolicy(std::to_string(::gettid())).second, SCHED_OTHER);
    }
}

} // namespace
} // namespace velmora
