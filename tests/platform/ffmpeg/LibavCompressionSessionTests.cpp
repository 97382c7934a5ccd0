// The real encoder path (VideoEncoder on libavcodec) checked with ffprobe.
#include "Velmora/media/codec/VideoEncoder.h"
#include "Velmora/platform/ffmpeg/LibavCompressionSession.h"

#include "tests/support/EncodedPattern.h"
#include "tests/support/LogCapture.h"
#include "tests/support/Processes.h"
#include "tests/support/TestPattern.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <mutex>

namespace velmora {
namespace {

using Mode = TransportProfile::Video::BitrateMode;

struct Encoded {
    std::mutex mutex; // guards frames
    std::vector<VideoEncoder::CompressedFrame> frames;
    std::vector<std::uint8_t> stream() 
    {
        std::lock_guard lock(mutex);
        std::vector<std::uint8_t> all;
        for (const auto& f : frames) all.insert(all.end(), f.data.begin(), f.data.end());
        return all;
    }
};

// Pictures are fed faster than real time: unless a test gives its own, the session is timed by a
// clock that stands still, so a busy machine never steps libx264 to a faster preset (an extra
// key frame) under a test that counts key frames.
std::unique_ptr<VideoEncoder> makeEncoder(const TransportProfile::Video& profile, Encoded& out, bool pq = false,
                                            VideoCompressionSession::Factory factory = {})
{
    if (!factory) factory = test::offlineSessionFactory();
    auto created = VideoEncoder::create(profile, pq, false, true, std::move(factory));
    EXPECT_TRUE(created.ok()) << (created.ok() ? "" : created.error().message);
    if (!created.ok()) return nullptr;
    auto encoder = std::move(*created);
    encoder->onEncoded = [&out](const VideoEncoder::CompressedFrame& f) {
        std::lock_guard lock(out.mutex);
        out.frames.push_back(f);
    };
    return encoder;
}

void feed(VideoEncoder& encoder, const TransportProfile::Video& profile, int first, int count)
{
    const auto format = profile.hdrEnabled ? PixelFormat::p010VideoRange : PixelFormat::nv12VideoRange;
    for (int i = first; i < first + count; ++i) {
        auto picture = test::movingPattern(int(profile.size.width), int(profile.size.height), format, i);
        encoder.encode(picture, MediaTime(i, profile.fps));
    }
}

nlohmann::json probe(const std::filesystem::path& file)
{
    const auto r = test::runProcess({"ffprobe", "-v", "error", "-show_streams", "-show_frames", "-of", "json",
                                     file.string()});
    EXPECT_EQ(r.exitCode, 0);
    return r.exitCode == 0 ? nlohmann::json::parse(r.out) : nlohmann::json();
}

// What ffprobe reads from our streams: codec, profile, pixel format, colour tags, no
// B-frames, key frames exactly at the configured interval, and the bitrate.
TEST(LibavCompressionSession, FfprobeReadsWhatTheProfileAsked)
{
    if (!test::haveProgram("ffprobe")) GTEST_SKIP() << "ffprobe is not installed";
    struct Case {
        const char* name;
        TransportProfile::Video profile;
        bool pq;
        const char* codec;
        const char* profileName;
        const char* pixFmt;
        const char* transfer;  // empty: not checked
        const char* primaries; // empty: not checked
    };
    const std::vector<Case> cases = {
        {"H.264", TransportProfile::Video::make(Size{640, 360}, 30, TransportProfile::VideoCodec::h264, 1000000, 1.0, Mode::constant),
         false, "h264", "Constrained Baseline", "yuv420p", "bt709", "bt709"},
        {"HEVC", TransportProfile::Video::make(Size{320, 180}, 30, TransportProfile::VideoCodec::hevc, 400000, 1.0, Mode::average),
         false, "hevc", "Main", "yuv420p", "bt709", "bt709"},
        {"HEVC HLG", TransportProfile::Video::make(Size{320, 180}, 30, TransportProfile::VideoCodec::hevc, 400000, 1.0,
                                                   Mode::average, std::nullopt, std::nullopt, true),
         false, "hevc", "Main 10", "yuv420p10le", "arib-std-b67", "bt2020"},
        {"HEVC PQ", TransportProfile::Video::make(Size{320, 180}, 15, TransportProfile::VideoCodec::hevc, 400000, 2.0,
                                                  Mode::average, std::nullopt, std::nullopt, true),
         true, "hevc", "Main 10", "yuv420p10le", "smpte2084", "bt2020"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Encoded out;
        auto encoder = makeEncoder(c.profile, out, c.pq);
        ASSERT_NE(encoder, nullptr);
        const int frames = 60;
        feed(*encoder, c.profile, 0, frames);
        encoder->stop();
        test::TemporaryDirectory dir;
        const auto file = dir / (std::string("out.") + c.codec);
        const auto stream = out.stream();
        test::writeFile(file, stream);
        const auto info = probe(file);
        ASSERT_TRUE(info.contains("streams"));
        const auto& s = info["streams"][0];
        EXPECT_EQ(s["codec_name"], c.codec);
        EXPECT_EQ(s["profile"], c.profileName);
        EXPECT_EQ(s["pix_fmt"], c.pixFmt);
        EXPECT_EQ(s["has_b_frames"], 0);
        EXPECT_EQ(s["width"], int(c.profile.size.width));
        EXPECT_EQ(s["color_transfer"], c.transfer);
        EXPECT_EQ(s["color_primaries"], c.primaries);

        std::vector<int> keys;
        int index = 0;
        for (const auto& f : info["frames"]) {
            if (f["key_frame"] == 1) keys.push_back(index);
            ++index;
        }
        EXPECT_EQ(index, frames);
        const int gop = int(std::lround(c.profile.keyframeIntervalSeconds * c.profile.fps));
        std::vector<int> expectedKeys;
        for (int k = 0; k < frames; k += gop) expectedKeys.push_back(k);
        EXPECT_EQ(keys, expectedKeys);

        // The moving pattern is busy enough to use the rate: the average lies within a quarter
        // of the target, and no one-second window goes past the data-rate limit by more than
        // a quarter (the first window carries the key frame and the encoder's own header).
        std::vector<std::size_t> sizes;
        {
            std::lock_guard lock(out.mutex);
            for (const auto& f : out.frames) sizes.push_back(f.data.size());
        }
        const double target = double(c.profile.effectiveBitrate());
        const double limit = double(c.profile.maximumBitrate.value_or(c.profile.effectiveBitrate()));
        const double average = double(stream.size()) * 8 / (double(frames) / c.profile.fps);
        EXPECT_GT(average, target * 0.75);
        EXPECT_LT(average, target * 1.25);
        for (std::size_t start = 0; start + std::size_t(c.profile.fps) <= sizes.size(); ++start) {
            std::size_t window = 0;
            for (std::size_t i = start; i < start + std::size_t(c.profile.fps); ++i) window += sizes[i];
            EXPECT_LT(double(window) * 8, limit * 1.25) << "window at frame " << start;
        }
    }
}

// Pictures that come more sparsely than the profile's rate (a busy machine's capture, late
// pictures dropped) still get a key frame every interval of stream time, not only every
// interval's worth of pictures: a viewer who joins meets a picture within the interval.
TEST(LibavCompressionSession, KeyFramesKeepTheirIntervalInStreamTimeWhenPicturesComeSparsely)
{
    for (const auto codec : {TransportProfile::VideoCodec::h264, TransportProfile::VideoCodec::hevc}) {
        SCOPED_TRACE(rawValue(codec));
        // 30 pictures a second with a key frame each second, but a picture only every 0.2 s.
        const auto profile = TransportProfile::Video::make(Size{320, 180}, 30, codec, 400000, 1.0, Mode::average);
        Encoded out;
        auto encoder = makeEncoder(profile, out);
        ASSERT_NE(encoder, nullptr);
        for (int i = 0; i < 20; ++i)
            encoder->encode(test::movingPattern(320, 180, PixelFormat::nv12VideoRange, i), MediaTime(i * 6, 30));
        encoder->stop();
        std::lock_guard lock(out.mutex);
        ASSERT_EQ(out.frames.size(), 20u);
        std::vector<double> keys; // seconds of stream time
        for (const auto& f : out.frames)
            if (f.isKeyFrame) keys.push_back(double(f.pts) / 90000);
        EXPECT_EQ(keys, (std::vector<double>{0, 1, 2, 3}));
    }
}

// Without a usable render device the session falls back to software, silently, and no
// hardware encoder is reported.
TEST(LibavCompressionSession, FallsBackToSoftwareWithoutVaapi)
{
    test::TemporaryDirectory dir;
    test::writeFile(dir / "renderD128", {0}); // a file where a device should be
    for (const std::string& device : {(dir / "renderD128").string(), (dir / "missing").string(), std::string()}) {
        Encoded out;
        const auto profile = TransportProfile::Video::make(Size{320, 240}, 30, TransportProfile::VideoCodec::h264, 500000);
        auto encoder = makeEncoder(profile, out, false, LibavCompressionSession::factory(device));
        ASSERT_NE(encoder, nullptr);
        EXPECT_EQ(encoder->encoderName(), "libx264") << device;
        // Nor does the app take HEVC as its default stream codec there.
        for (const auto codec : {VideoCodecType::h264, VideoCodecType::hevc})
            EXPECT_FALSE(LibavCompressionSession::hardwareEncoderAvailable(codec, device)) << device;
        feed(*encoder, profile, 0, 3);
        encoder->stop();
        EXPECT_EQ(out.frames.size(), 3u);
    }
}

// A clock whose every reading is `step` after the one before: each encode looks `step` long.
class SteppingClock final : public Clock {
public:
    explicit SteppingClock(Duration step) : step_(step) {}
    TimePoint now() const override { return TimePoint(Duration(ticks_.fetch_add(step_.count()) + step_.count())); }
    WallTime wallNow() const override { return {}; }
    TimerId schedule(TimePoint, std::function<void()>) override { return 0; }
    void cancel(TimerId) override {}

private:
    Duration step_;
    mutable std::atomic<Duration::rep> ticks_{0};
};

// The subme= value of each x264 options note in the stream, in order: libx264 writes one with
// the first key frame of each encoder it opens (veryfast 2, superfast 1, ultrafast 0).
std::vector<int> x264Submes(const std::vector<std::uint8_t>& stream)
{
    std::vector<int> values;
    const std::string text(stream.begin(), stream.end());
    for (auto at = text.find(" subme="); at != std::string::npos; at = text.find(" subme=", at + 1))
        values.push_back(std::atoi(text.c_str() + at + 7));
    return values;
}

// A libx264 that takes most of each picture's interval steps to a faster preset at the next
// key frame, and to the fastest after that, keeping every picture (before, a busy machine made
// its owner drop most of them as late); one with time to spare keeps its preset. HEVC has no
// faster preset to go to.
TEST(LibavCompressionSession, ASlowSoftwareEncoderStepsToFasterPresets)
{
    struct Case {
        const char* name;
        TransportProfile::VideoCodec codec;
        std::chrono::milliseconds encodeTime;
        std::vector<int> submes; // empty: not read (HEVC)
        int steps;
        int firstStepBy = 0; // the faster encoder's first picture comes by this one (0: not read)
    };
    // Slower than real time, the owner drops most pictures as late while the encoder waits for
    // a whole window and the next key frame: such an encoder steps within a few pictures.
    const std::vector<Case> cases = {
        {"H.264 at 30 ms of 33", TransportProfile::VideoCodec::h264, std::chrono::milliseconds(30), {2, 1, 0}, 2},
        {"H.264 at 20 ms of 33", TransportProfile::VideoCodec::h264, std::chrono::milliseconds(20), {2}, 0},
        {"H.264 at 100 ms of 33", TransportProfile::VideoCodec::h264, std::chrono::milliseconds(100), {2, 1, 0}, 2, 11},
        {"HEVC at 30 ms of 33", TransportProfile::VideoCodec::hevc, std::chrono::milliseconds(30), {}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::LogCapture logs;
        SteppingClock clock(c.encodeTime);
        const auto profile = TransportProfile::Video::make(Size{320, 180}, 30, c.codec, 400000, 1.0, Mode::average);
        Encoded out;
        auto encoder = makeEncoder(profile, out, false, LibavCompressionSession::factory("", clock));
        ASSERT_NE(encoder, nullptr);
        feed(*encoder, profile, 0, 150);
        encoder->stop();
        EXPECT_EQ(out.frames.size(), 150u) << "every picture is kept";
        if (!c.submes.empty()) {
            EXPECT_EQ(x264Submes(out.stream()), c.submes);
        }
        EXPECT_EQ(logs.count("from the next"), c.steps);
        if (c.firstStepBy > 0) {
            std::size_t secondEncoder = 0;
            for (std::size_t i = 0, notes = 0; i < out.frames.size() && !secondEncoder; ++i)
                if (x264Submes(out.frames[i].data).size() && ++notes == 2) secondEncoder = i + 1;
            EXPECT_GE(secondEncoder, 1u);
            EXPECT_LE(secondEncoder, std::size_t(c.firstStepBy)) << "the faster preset came late";
        } else if (c.steps > 0) {
            EXPECT_TRUE(logs.contains(
                "[VideoEncoder] libx264 takes 30.0 ms a picture at 30 fps: superfast from the next key frame"));
        }
    }
}

// A bitrate change takes effect without an extra key frame: at once for H.264, at the next
// scheduled key frame for HEVC (libx265 cannot change its rate while it runs).
TEST(LibavCompressionSession, LiveBitrateChange)
{
  for (const auto codec : {TransportProfile::VideoCodec::h264, TransportProfile::VideoCodec::hevc}) {
    SCOPED_TRACE(rawValue(codec));
    const bool hevc = codec == TransportProfile::VideoCodec::hevc;
    const auto profile = TransportProfile::Video::make(Size{hevc ? 320.0 : 640.0, hevc ? 180.0 : 360.0}, 30, codec, 3000000,
                                                       hevc ? 2.0 : 10.0, Mode::average);
    Encoded out;
    auto encoder = makeEncoder(profile, out);
    ASSERT_NE(encoder, nullptr);
    feed(*encoder, profile, 0, 60);
    encoder->updateBitrate(600000);
    feed(*encoder, profile, 60, 60);
    encoder->stop();
    std::lock_guard lock(out.mutex);
    ASSERT_EQ(out.frames.size(), 120u);
    std::size_t before = 0, after = 0;
    int keys = 0;
    for (std::size_t i = 30; i < 60; ++i) before += out.frames[i].data.size();
    for (std::size_t i = 90; i < 120; ++i) after += out.frames[i].data.size();
    for (const auto& f : out.frames) keys += f.isKeyFrame ? 1 : 0;
    EXPECT_LT(double(after), double(before) * 0.4);
    EXPECT_EQ(keys, hevc ? 2 : 1);
  }
}

} // namespace
} // namespace velmora
