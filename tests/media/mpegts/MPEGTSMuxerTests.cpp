#include "Velmora/media/mpegts/MPEGTSMuxer.h"

#include "base/Log.h"
#include "tests/support/clock/TestClock.h"
#include "tests/support/TemporaryDirectory.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <thread>

namespace velmora {
namespace {

using Bytes = std::vector<std::uint8_t>;
using Origin = MPEGTSMuxer::PacketMetadata::Origin;

Bytes hex(const char* text)
{
    Bytes out;
    for (const char* p = text; *p;) {
        if (*p == ' ') {
            ++p;
            continue;
        }
        out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(p, 2), nullptr, 16)));
        p += 2;
    }
    return out;
}

Bytes pattern(std::size_t size, std::uint8_t seed = 1)
{
    Bytes out(size);
    for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<std::uint8_t>(seed + i * 7);
    return out;
}

// The CRC of MPEG-2 sections, bit by bit, as the standard describes it.
std::uint32_t referenceCRC(const Bytes& bytes)
{
    std::uint32_t crc = 0xFFFFFFFF;
    for (const std::uint8_t byte : bytes) {
        for (int bit = 7; bit >= 0; --bit) {
            const bool in = ((byte >> bit) & 1) != ((crc >> 31) & 1);
            crc <<= 1;
            if (in) crc ^= 0x04C11DB7;
        }
    }
    return crc;
}

// One transport packet taken apart.
struct Parsed {
    std::uint16_t pid = 0;
    bool unitStart = false;
    int continuity = 0;
    bool hasAdaptation = false;
    int adaptationLength = -1;
    int flags = -1;
    std::optional<std::int64_t> pcr;
    Bytes payload;
    Clock::TimePoint sendAfter;
    Origin origin = Origin::video;
};

Parsed parse(const MPEGTSMuxer::Packet& packet)
{
    const auto& d = packet.data;
    Parsed p;
    EXPECT_EQ(d[0], 0x47);
    p.pid = static_cast<std::uint16_t>(((d[1] & 0x1F) << 8) | d[2]);
    p.unitStart = (d[1] & 0x40) != 0;
    p.continuity = d[3] & 0x0F;
    EXPECT_TRUE((d[3] & 0x10) != 0) << "every packet carries payload";
    p.hasAdaptation = (d[3] & 0x20) != 0;
    std::size_t start = 4;
    if (p.hasAdaptation) {
        p.adaptationLength = d[4];
        p.flags = d[5];
        if (p.flags & 0x10) {
            const std::int64_t base = (std::int64_t(d[6]) << 25) | (d[7] << 17) | (d[8] << 9) | (d[9] << 1) | (d[10] >> 7);
            p.pcr = base;
        }
        start = 5 + d[4];
        for (std::size_t i = (p.pcr ? 12 : 6); i < start; ++i) EXPECT_EQ(d[i], 0xFF) << "stuffing";
    }
    p.payload.assign(d.begin() + static_cast<long>(start), d.end());
    p.sendAfter = packet.sendAfter;
    p.origin = packet.metadata.origin;
    return p;
}

std::int64_t ptsOf(const Bytes& pes)
{
    return (std::int64_t(pes[9] & 0x0E) << 29) | (pes[10] << 22) | ((pes[11] >> 1) << 15) | (pes[12] << 7) | (pes[13] >> 1);
}

// Collects what the muxer hands out; the handler runs on the muxer's queue.
class Sink {
public:
    MPEGTSMuxer::PacketHandler handler()
    {
        return [this](const MPEGTSMuxer::Packet& packet) {
            std::lock_guard lock(mutex_);
            packets_.push_back(packet);
        };
    }
    std::vector<MPEGTSMuxer::Packet> take()
    {
        std::lock_guard lock(mutex_);
        return std::exchange(packets_, {});
    }

private:
    std::mutex mutex_; // guards packets_
    std::vector<MPEGTSMuxer::Packet> packets_;
};

// Whole units per PID, reassembled from the packets.
struct Unit {
    std::uint16_t pid;
    Bytes bytes;
    std::optional<std::int64_t> pcr;
};

std::vector<Unit> units(const std::vector<MPEGTSMuxer::Packet>& packets)
{
    std::vector<Unit> out;
    std::map<std::uint16_t, std::size_t> open;
    for (const auto& packet : packets) {
        const Parsed p = parse(packet);
        if (p.unitStart) {
            out.push_back({p.pid, p.payload, p.pcr});
            open[p.pid] = out.size() - 1;
        } else {
            EXPECT_FALSE(p.pcr) << "a PCR only in a unit's first packet";
            auto& unit = out.at(open.at(p.pid));
            unit.bytes.insert(unit.bytes.end(), p.payload.begin(), p.payload.end());
        }
    }
    return out;
}

TransportProfile profileWith(TransportProfile::VideoCodec video, TransportProfile::AudioCodec audio)
{
    TransportProfile profile;
    profile.video.codec = video;
    profile.video.bitrate = 8'000'000;
    profile.audio.codec = audio;
    profile.audio.bitrate = 128'000;
    return profile;
}

class MPEGTSMuxerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ::setenv("VELMORA_VERBOSE_LOGS", "0", 1);
        log::setSink([this](log::Stream, std::string_view text) {
            std::lock_guard lock(logMutex);
            lines.emplace_back(text);
        });
    }
    void TearDown() override { log::setSink({}); }

    std::shared_ptr<MPEGTSMuxer> start(TransportProfile::VideoCodec video = TransportProfile::VideoCodec::h264,
                                       TransportProfile::AudioCodec audio = TransportProfile::AudioCodec::opus)
    {
        auto muxer = MPEGTSMuxer::make(profileWith(video, audio), clock);
        muxer->setPacketHandler(sink.handler());
        return muxer;
    }

    // Waits until every unit queued so far has been muxed: setting the handler is synchronous
    // on the muxer's queue.
    std::vector<MPEGTSMuxer::Packet> drain(MPEGTSMuxer& muxer)
    {
        muxer.setPacketHandler(sink.handler());
        return sink.take();
    }

    std::vector<std::string> logLines()
    {
        std::lock_guard lock(logMutex);
        return lines;
    }

    TestClock clock;
    Sink sink;
    std::mutex logMutex; // guards lines
    std::vector<std::string> lines;
};

CompressedVideoFrame videoFrame(std::size_t size, std::int64_t pts, bool key = false)
{
    return CompressedVideoFrame{pattern(size), pts, key, TransportProfile::VideoCodec::h264};
}

AudioEncoderPacket audioPacket(std::size_t size, std::int64_t pts)
{
    return AudioEncoderPacket{pattern(size, 3), pts};
}

// The PAT is byte for byte the one every MPEG-TS tool expects (its CRC included), and its
// continuity counter advances from 0.
TEST_F(MPEGTSMuxerTest, PATPacketBytesAndContinuity)
{
    auto muxer = start();
    muxer->emitTables(true);
    muxer->emitTables(true);
    const auto packets = sink.take();
    ASSERT_EQ(packets.size(), 4u);
    Bytes expected = hex("47 40 00 30 A6 00");
    expected.insert(expected.end(), 165, 0xFF);
    const Bytes section = hex("00 00 B0 0D 00 01 C1 00 00 00 01 F0 00 2A B1 04 B2");
    expected.insert(expected.end(), section.begin(), section.end());
    EXPECT_EQ(Bytes(packets[0].data.begin(), packets[0].data.end()), expected);
    EXPECT_EQ(packets[0].metadata.origin, Origin::pat);
    EXPECT_EQ(packets[1].metadata.origin, Origin::pmt);
    EXPECT_EQ(packets[2].data[3], 0x31);
    EXPECT_EQ(packets[3].data[3], 0x31);
}

// The PMT names the codecs of the profile, with the Opus descriptors only for Opus, and
// carries a valid CRC.
TEST_F(MPEGTSMuxerTest, PMTFollowsTheProfile)
{
    using V = TransportProfile::VideoCodec;
    using A = TransportProfile::AudioCodec;
    struct Case {
        V video;
        A audio;
        const char* streams;
    };
    const Case cases[] = {
        {V::h264, A::opus, "1B E1 00 F0 00 06 E1 01 F0 0A 05 04 4F 70 75 73 7F 02 80 02"},
        {V::hevc, A::aac, "24 E1 00 F0 00 0F E1 01 F0 00"},
        {V::h264, A::aac, "1B E1 00 F0 00 0F E1 01 F0 00"},
        {V::hevc, A::opus, "24 E1 00 F0 00 06 E1 01 F0 0A 05 04 4F 70 75 73 7F 02 80 02"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.streams);
        auto muxer = start(c.video, c.audio);
        muxer->emitTables(true);
        const auto packets = sink.take();
        ASSERT_EQ(packets.size(), 2u);
        const Parsed pmt = parse(packets[1]);
        EXPECT_EQ(pmt.pid, 0x1000);
        EXPECT_TRUE(pmt.unitStart);
        ASSERT_EQ(pmt.payload[0], 0x00) << "pointer field";
        Bytes section(pmt.payload.begin() + 1, pmt.payload.end());
        Bytes expected = hex("02 B0 00 00 01 C1 00 00 E1 00 F0 00");
        const Bytes streams = hex(c.streams);
        expected.insert(expected.end(), streams.begin(), streams.end());
        expected[2] = static_cast<std::uint8_t>(expected.size() - 3 + 4);
        ASSERT_EQ(section.size(), expected.size() + 4);
        EXPECT_EQ(Bytes(section.begin(), section.end() - 4), expected);
        EXPECT_EQ(referenceCRC(section), 0u) << "CRC over the whole section leaves no remainder";
    }
}

// A live codec change rebuilt the encoder but left the program map on the old codec, so the
// stream described HEVC as H.264. The new map must go out at once with a new version, and the
// repeated tables must keep carrying it.
TEST_F(MPEGTSMuxerTest, VideoCodecChangeRewritesTheProgramMapWithANewVersion)
{
    using V = TransportProfile::VideoCodec;
    auto muxer = start(V::h264, TransportProfile::AudioCodec::aac);
    auto pmtOf = [&](const std::vector<MPEGTSMuxer::Packet>& packets) {
        for (const auto& p : packets)
            if (p.metadata.origin == Origin::pmt) {
                const Parsed parsed = parse(p);
                Bytes section(parsed.payload.begin() + 1, parsed.payload.end());
                EXPECT_EQ(referenceCRC(section), 0u);
                return section;
            }
        ADD_FAILURE() << "no program map";
        return Bytes{};
    };
    muxer->emitTables(true);
    Bytes pmt = pmtOf(sink.take());
    EXPECT_EQ(pmt[5], 0xC1) << "version 0";
    EXPECT_EQ(pmt[12], 0x1B);

    muxer->updateVideoCodec(V::h264);
    EXPECT_TRUE(sink.take().empty()) << "the same codec changes nothing";

    muxer->updateVideoCodec(V::hevc);
    pmt = pmtOf(sink.take());
    EXPECT_EQ(pmt[5], 0xC3) << "version 1, current";
    EXPECT_EQ(pmt[12], 0x24);

    clock.advance(seconds(0.2));
    muxer->appendVideo(CompressedVideoFrame{pattern(100), 0, true, V::hevc});
    muxer->emitTables(false);
    pmt = pmtOf(sink.take());
    EXPECT_EQ(pmt[5], 0xC3);
    EXPECT_EQ(pmt[12], 0x24);

    muxer->updateVideoCodec(V::h264);
    pmt = pmtOf(sink.take());
    EXPECT_EQ(pmt[5], 0xC5) << "version 2";
    EXPECT_EQ(pmt[12], 0x1B);
}

// A 10,000-byte key frame at the time base: PCR 0 in front, the PES header with its length and
// PTS 0, then the frame, spread over 55 packets whose payloads rebuild it exactly.
TEST_F(MPEGTSMuxerTest, FirstVideoFrameLayout)
{
    auto muxer = start();
    const auto frame = videoFrame(10'000, 123'456, true);
    muxer->appendVideo(frame);
    const auto packets = drain(*muxer);
    ASSERT_EQ(packets.size(), 2u + 55u);
    const auto& first = packets[2].data;
    Bytes expected = hex("47 41 00 30 07 10 00 00 00 00 7E 00 00 00 01 E0 27 18 80 80 05 21 00 01 00 01");
    expected.insert(expected.end(), frame.data.begin(), frame.data.begin() + 162);
    EXPECT_EQ(Bytes(first.begin(), first.end()), expected);

    const auto all = units(packets);
    ASSERT_EQ(all.size(), 3u);
    Bytes pes = hex("00 00 01 E0 27 18 80 80 05 21 00 01 00 01");
    pes.insert(pes.end(), frame.data.begin(), frame.data.end());
    EXPECT_EQ(all[2].bytes, pes);
    const auto log = logLines();
    EXPECT_NE(std::find(log.begin(), log.end(), "MPEGTS: keyframe pts=0 -> 55 packets (10340 bytes)"), log.end());
    EXPECT_NE(std::find(log.begin(), log.end(), "MPEGTS: targetTransportBitrate=8328kbps"), log.end());
}

// A 100-byte Opus packet 90 ticks after the base fits one packet, behind its control header.
TEST_F(MPEGTSMuxerTest, OpusPacketLayout)
{
    auto muxer = start();
    muxer->appendVideo(videoFrame(500, 1000));
    const auto opus = audioPacket(100, 1090);
    muxer->appendAudio(opus);
    const auto packets = drain(*muxer);
    ASSERT_EQ(packets.size(), 2u + 3u + 1u);
    Bytes expected = hex("47 41 01 30 42 00");
    expected.insert(expected.end(), 65, 0xFF);
    const Bytes header = hex("00 00 01 BD 00 6F 80 80 05 21 00 01 00 B5 7F E0 64");
    expected.insert(expected.end(), header.begin(), header.end());
    expected.insert(expected.end(), opus.data.begin(), opus.data.end());
    EXPECT_EQ(Bytes(packets[5].data.begin(), packets[5].data.end()), expected);
    EXPECT_EQ(packets[5].metadata.origin, Origin::audio);
}

// The Opus size runs in 255-steps: FF for each full 255, then the rest.
TEST_F(MPEGTSMuxerTest, OpusControlHeaderSizes)
{
    const std::pair<std::size_t, const char*> cases[] = {
        {0, "7F E0 00"}, {254, "7F E0 FE"}, {255, "7F E0 FF 00"}, {510, "7F E0 FF FF 00"}, {600, "7F E0 FF FF 5A"}};
    for (const auto& [size, header] : cases) {
        SCOPED_TRACE(size);
        auto muxer = start();
        const auto opus = audioPacket(size, 0);
        muxer->appendAudio(opus);
        const auto all = units(drain(*muxer));
        ASSERT_EQ(all.size(), 3u);
        const Bytes& pes = all[2].bytes;
        Bytes expected = hex(header);
        expected.insert(expected.end(), opus.data.begin(), opus.data.end());
        EXPECT_EQ(Bytes(pes.begin() + 14, pes.end()), expected);
        const std::size_t length = (pes[4] << 8) | pes[5];
        EXPECT_EQ(length, pes.size() - 6);
    }
}

// Units of every size across the first few packets, where payloads end inside a packet, on a
// packet boundary or one byte short of it: each unit comes back exactly, behind its PES header
// (and the Opus control header), and every packet is well formed.
TEST_F(MPEGTSMuxerTest, UnitsOfEverySizeReassembleExactly)
{
    auto muxer = start();
    constexpr std::size_t largest = 1200; // past six packets of either kind
    for (std::size_t size = 1; size <= largest; ++size) {
        muxer->appendVideo(videoFrame(size, static_cast<std::int64_t>(size)));
        muxer->appendAudio(audioPacket(size, static_cast<std::int64_t>(size)));
    }
    const auto packets = drain(*muxer);
    // Units go out one after another: the packet before each unit start, and only it, ends a
    // unit (also when the last one is a full 184-byte payload), so a sender need not wait for more.
    for (std::size_t i = 0; i < packets.size(); ++i) {
        const bool nextStarts = i + 1 == packets.size() || (packets[i + 1].data[1] & 0x40) != 0;
        ASSERT_EQ(packets[i].metadata.endsUnit, nextStarts) << "packet " << i;
    }
    const auto all = units(packets);
    ASSERT_EQ(all.size(), 2u + 2 * largest);
    for (std::size_t i = 2; i < all.size(); ++i) {
        const auto& unit = all[i];
        const bool video = unit.pid == MPEGTSMuxer::videoPID;
        const std::size_t size = 1 + (i - 2) / 2;
        Bytes data = video ? videoFrame(size, 0).data : audioPacket(size, 0).data;
        if (!video) {
            Bytes control{0x7F, 0xE0};
            control.insert(control.end(), size / 255, 0xFF);
            control.push_back(static_cast<std::uint8_t>(size % 255));
            data.insert(data.begin(), control.begin(), control.end());
        }
        ASSERT_EQ(unit.bytes.size(), 14 + data.size()) << (video ? "video " : "audio ") << size;
        EXPECT_TRUE(std::equal(data.begin(), data.end(), unit.bytes.begin() + 14))
            << (video ? "video " : "audio ") << size;
    }
}

// 183 bytes cannot share a packet with a 2-byte adaptation field: 182 go with flags only,
// the last byte follows behind 181 stuffing bytes.
TEST_F(MPEGTSMuxerTest, OneHundredEightyThreeBytesLeft)
{
    struct Case {
        const char* name;
        bool video;
        std::size_t dataSize; // makes the part after the first packet (video) or the whole PES (audio) 183 bytes
    };
    for (const Case c : {Case{"audio", false, 183 - 14}, Case{"video", true, 176 + 183 - 14}}) {
        SCOPED_TRACE(c.name);
        auto muxer = start(TransportProfile::VideoCodec::h264, TransportProfile::AudioCodec::aac);
        if (c.video) {
            muxer->appendVideo(videoFrame(c.dataSize, 0));
        } else {
            muxer->appendAudio(audioPacket(c.dataSize, 0));
        }
        const auto packets = drain(*muxer);
        ASSERT_EQ(packets.size(), 2u + (c.video ? 3u : 2u));
        const Parsed a = parse(packets[packets.size() - 2]);
        const Parsed b = parse(packets.back());
        EXPECT_EQ(a.adaptationLength, 1);
        EXPECT_EQ(a.flags, 0x00);
        EXPECT_EQ(a.payload.size(), 182u);
        EXPECT_EQ(b.adaptationLength, 182);
        EXPECT_EQ(b.payload.size(), 1u);
    }
}

// A mixed stream: continuity counters run per PID and wrap, a PCR at least a fixed delay behind
// the PTS opens every video unit and nothing else (no sound unit arrives after its time), PTS
// count from the first unit of either kind, and units stamped before the base go out at 0.
TEST_F(MPEGTSMuxerTest, StreamInvariants)
{
    auto muxer = start();
    muxer->emitTables(true);
    muxer->appendAudio(audioPacket(300, 5000)); // sets the base
    muxer->appendVideo(videoFrame(9000, 4000)); // before the base
    std::vector<std::int64_t> expectedPTS{0, 0};
    for (int i = 1; i <= 40; ++i) {
        muxer->appendVideo(videoFrame(1000 + 700 * i, 5000 + 3000 * i, i % 30 == 0));
        muxer->appendAudio(audioPacket(200 + i, 5000 + 1920 * i));
        expectedPTS.push_back(3000 * i);
        expectedPTS.push_back(1920 * i);
    }
    const auto packets = drain(*muxer);
    std::map<std::uint16_t, int> nextCounter;
    for (const auto& packet : packets) {
        const Parsed p = parse(packet);
        const int expected = nextCounter.count(p.pid) ? nextCounter[p.pid] : 0;
        ASSERT_EQ(p.continuity, expected) << "PID " << p.pid;
        nextCounter[p.pid] = (expected + 1) & 0x0F;
        EXPECT_LE(p.sendAfter, clock.now());
    }
    const auto all = units(packets);
    std::vector<std::int64_t> pts;
    std::int64_t pcr = 0;
    for (const auto& unit : all) {
        if (unit.pid == 0 || unit.pid == 0x1000) {
            EXPECT_FALSE(unit.pcr);
            continue;
        }
        pts.push_back(ptsOf(unit.bytes));
        if (unit.pid == 0x100) {
            ASSERT_TRUE(unit.pcr);
            // At least the delay behind the picture; held back further while the sound runs
            // behind; never back.
            EXPECT_LE(*unit.pcr, std::max<std::int64_t>(pts.back() - MPEGTSMuxer::pcrDelay, 0));
            EXPECT_GE(*unit.pcr, pcr);
            pcr = *unit.pcr;
        } else {
            EXPECT_FALSE(unit.pcr);
            EXPECT_GE(pts.back(), pcr) << "a sound unit after its decode time";
        }
    }
    EXPECT_EQ(pts, expectedPTS);
}

// The PCR used to equal the PTS, leaving a decoder that follows it no time for any unit. It
// now runs pcrDelay behind the PTS of the frame it opens, never goes back (not for a frame
// stamped early, not at the start where the delay is not yet reached), wraps with the PTS at
// 33 bits, keeps the reserved bits and a zero extension, and starts again at 0 after reset().
TEST_F(MPEGTSMuxerTest, PCRRunsAFixedDelayBehindThePTS)
{
    constexpr std::int64_t wrap = std::int64_t(1) << 33;
    constexpr std::int64_t d = MPEGTSMuxer::pcrDelay;
    static_assert(d > 0 && d < 9000, "a delay within one PCR interval of the standard's 100 ms");
    struct Step {
        std::int64_t pts;        // after the base
        std::int64_t pcr;        // expected PCR base
    };
    const Step steps[] = {
        {0, 0},                              // the first frame
        {d / 2, 0},                          // before the delay is reached
        {d + 10, 10},
        {2 * d, d},
        {d + 5, d},                          // stamped early: the PCR stays
        {3 * d, 2 * d},
        {wrap - 1000, wrap - 1000 - d},      // just before the 33-bit wrap
        {wrap + d + 50, 50},                 // PTS and PCR both wrapped
    };
    auto muxer = start();
    constexpr std::int64_t base = 777;
    for (const auto& step : steps) muxer->appendVideo(videoFrame(300, base + step.pts));
    muxer->reset();
    muxer->appendVideo(videoFrame(300, 5 * d)); // a new stream, a new time base
    std::vector<MPEGTSMuxer::Packet> videoStarts;
    for (const auto& packet : drain(*muxer))
        if (packet.metadata.origin == Origin::video && (packet.data[1] & 0x40) != 0) videoStarts.push_back(packet);
    ASSERT_EQ(videoStarts.size(), std::size(steps) + 1);
    for (std::size_t i = 0; i < videoStarts.size(); ++i) {
        SCOPED_TRACE(i);
        const Step step = i < std::size(steps) ? steps[i] : Step{0, 0};
        const Parsed p = parse(videoStarts[i]);
        ASSERT_TRUE(p.pcr);
        EXPECT_EQ(*p.pcr, step.pcr);
        EXPECT_EQ(videoStarts[i].data[10] & 0x7F, 0x7E) << "reserved bits set, extension 0";
        EXPECT_EQ(videoStarts[i].data[11], 0x00);
        EXPECT_EQ(ptsOf(p.payload), step.pts % wrap);
    }
}

// The fault: the PCR ran a fixed delay behind the pictures whatever the sound did, and an
// AAC encoder hands a sound unit over a frame after the picture of its moment: read by tstools,
// every sound unit came 22 ticks after its own decode time. Sound handed over that late, for
// each codec, now arrives at or before it is due: its PTS is never below the PCR in force once
// the sound has begun.
TEST_F(MPEGTSMuxerTest, SoundHandedOverLateStillArrivesBeforeItIsDue)
{
    constexpr std::int64_t lag = MPEGTSMuxer::pcrDelay + 22; // behind the picture handed over before it
    for (const auto codec : {TransportProfile::AudioCodec::aac, TransportProfile::AudioCodec::opus}) {
        SCOPED_TRACE(rawValue(codec));
        auto muxer = start(TransportProfile::VideoCodec::h264, codec);
        constexpr std::int64_t base = 90000;
        std::int64_t nextSound = 0;
        for (int i = 0; i < 60; ++i) {
            const std::int64_t picture = 3000 * i;
            muxer->appendVideo(videoFrame(2000, base + picture, i % 30 == 0));
            // Every sound unit (1920 ticks: 1024 samples at 48 kHz) up to the picture's moment
            // less the lag.
            for (; nextSound + lag <= picture; nextSound += 1920) muxer->appendAudio(audioPacket(200, base + nextSound));
        }
        std::optional<std::int64_t> pcr;
        int soundUnits = 0;
        for (const Unit& unit : units(drain(*muxer))) {
            if (unit.pcr) pcr = unit.pcr;
            if (unit.pid != MPEGTSMuxer::audioPID) continue;
            // The clock follows the sound from the first sound unit on: the ones that came
            // before it met a clock that knew of no sound yet.
            if (soundUnits++ < 2) continue;
            ASSERT_TRUE(pcr);
            EXPECT_GE(ptsOf(unit.bytes), *pcr) << "sound unit " << soundUnits << " arrives after its decode time";
        }
        EXPECT_GT(soundUnits, 80);
        muxer->stop();
    }
}

// A stream whose time starts at its earliest unit holds its first units only while the other
// stream may still begin: pictures with no sound at all go out once they span maxSoundLag,
// from PTS 0, and a stop drops what is held (nothing comes out of a stopped muxer).
TEST_F(MPEGTSMuxerTest, TheEarliestUnitWaitsForTheOtherStreamOnlySoLong)
{
    auto muxer = MPEGTSMuxer::make(profileWith(TransportProfile::VideoCodec::h264, TransportProfile::AudioCodec::aac),
                                   clock, MPEGTSMuxer::TimeBase::earliestOfBoth);
    muxer->setPacketHandler(sink.handler());
    const auto videoUnits = [&] {
        std::vector<std::int64_t> pts;
        for (const Unit& unit : units(drain(*muxer)))
            if (unit.pid == MPEGTSMuxer::videoPID) pts.push_back(ptsOf(unit.bytes));
        return pts;
    };
    constexpr std::int64_t base = 500'000;
    std::int64_t t = 0;
    for (; t <= MPEGTSMuxer::maxSoundLag; t += 3000) muxer->appendVideo(videoFrame(500, base + t, t == 0));
    EXPECT_TRUE(videoUnits().empty()) << "the pictures did not wait for the sound";
    muxer->appendVideo(videoFrame(500, base + t));
    std::vector<std::int64_t> expected;
    for (std::int64_t i = 0; i <= t; i += 3000) expected.push_back(i);
    EXPECT_EQ(videoUnits(), expected);

    auto stopped = MPEGTSMuxer::make(profileWith(TransportProfile::VideoCodec::h264, TransportProfile::AudioCodec::aac),
                                     clock, MPEGTSMuxer::TimeBase::earliestOfBoth);
    int packets = 0;
    stopped->setPacketHandler([&](const MPEGTSMuxer::Packet&) { ++packets; });
    stopped->appendVideo(videoFrame(500, base, true));
    stopped->stop();
    stopped->appendAudio(audioPacket(100, base));
    stopped->setPacketHandler([&](const MPEGTSMuxer::Packet&) { ++packets; });
    EXPECT_EQ(packets, 0);
}

// The tables go out again in front of the first unit 100 ms or more after the last ones,
// never on their own.
TEST_F(MPEGTSMuxerTest, TablesRepeatEveryTenthOfASecond)
{
    auto muxer = start();
    muxer->emitTables(true);
    auto origins = [&] {
        std::vector<Origin> out;
        for (const auto& packet : drain(*muxer)) out.push_back(packet.metadata.origin);
        return out;
    };
    EXPECT_EQ(origins(), (std::vector<Origin>{Origin::pat, Origin::pmt}));
    muxer->appendAudio(audioPacket(10, 0));
    clock.advance(std::chrono::milliseconds(50));
    muxer->appendAudio(audioPacket(10, 4500));
    EXPECT_EQ(origins(), (std::vector<Origin>{Origin::audio, Origin::audio}));
    clock.advance(std::chrono::milliseconds(49));
    muxer->appendAudio(audioPacket(10, 8910));
    EXPECT_EQ(origins(), (std::vector<Origin>{Origin::audio}));
    clock.advance(std::chrono::milliseconds(1));
    muxer->appendAudio(audioPacket(10, 9000));
    EXPECT_EQ(origins(), (std::vector<Origin>{Origin::pat, Origin::pmt, Origin::audio}));
    clock.advance(std::chrono::seconds(5));
    EXPECT_EQ(origins(), (std::vector<Origin>{})) << "no media, no tables";
}

// Packets are stamped from the injected monotonic clock when they are built.
TEST_F(MPEGTSMuxerTest, SendAfterIsTheMonotonicBuildTime)
{
    auto muxer = start();
    const auto t0 = clock.now();
    muxer->appendVideo(videoFrame(2000, 0));
    auto first = drain(*muxer);
    clock.advance(std::chrono::milliseconds(20));
    muxer->appendVideo(videoFrame(2000, 1800));
    auto second = drain(*muxer);
    ASSERT_FALSE(first.empty());
    ASSERT_FALSE(second.empty());
    for (const auto& p : first) EXPECT_EQ(p.sendAfter, t0);
    for (const auto& p : second) EXPECT_EQ(p.sendAfter, t0 + std::chrono::milliseconds(20));
}

// PES_packet_length: the size for small units, 0 for video beyond 65,535 bytes, capped at
// 65,535 for audio.
TEST_F(MPEGTSMuxerTest, PESLengthLimits)
{
    auto muxer = start(TransportProfile::VideoCodec::hevc, TransportProfile::AudioCodec::aac);
    muxer->appendVideo(videoFrame(65'535 - 8, 0));
    muxer->appendVideo(videoFrame(65'535 - 7, 3000));
    muxer->appendAudio(audioPacket(70'000, 0));
    const auto all = units(drain(*muxer));
    ASSERT_EQ(all.size(), 5u);
    auto lengthOf = [](const Unit& u) { return (u.bytes[4] << 8) | u.bytes[5]; };
    EXPECT_EQ(lengthOf(all[2]), 65'535);
    EXPECT_EQ(lengthOf(all[3]), 0);
    EXPECT_EQ(all[3].bytes.size(), 65'536u + 6);
    EXPECT_EQ(lengthOf(all[4]), 65'535);
    EXPECT_EQ(all[4].bytes[3], 0xC0);
    EXPECT_EQ(all[4].bytes.size(), 70'000u + 14);
}

// reset() starts a new stream: counters from 0, a new time base, tables in front.
TEST_F(MPEGTSMuxerTest, ResetStartsAFreshStream)
{
    auto muxer = start();
    muxer->emitTables(true);
    for (int i = 0; i < 5; ++i) muxer->appendVideo(videoFrame(400, 9000 + i * 3000));
    drain(*muxer);
    muxer->reset();
    muxer->appendVideo(videoFrame(400, 777'777));
    const auto packets = drain(*muxer);
    ASSERT_EQ(packets.size(), 2u + 3u);
    EXPECT_EQ(packets[0].metadata.origin, Origin::pat);
    for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(packets[i].data[3] & 0x0F, 0) << "packet " << i;
    EXPECT_EQ(ptsOf(units(packets)[2].bytes), 0);
}

// Without a handler packets are built and dropped.
TEST_F(MPEGTSMuxerTest, NoHandlerDropsPackets)
{
    auto muxer = MPEGTSMuxer::make(profileWith(TransportProfile::VideoCodec::h264, TransportProfile::AudioCodec::opus),
                                   clock);
    muxer->emitTables(true);
    muxer->appendVideo(videoFrame(1000, 0));
    muxer->reset();
    EXPECT_TRUE(sink.take().empty());
}

// After stop() returns no packet reaches the handler, however much is still queued; and a
// muxer released with work queued never calls its handler again.
TEST_F(MPEGTSMuxerTest, StopLoopsLeaveNoCallbackBehind)
{
    for (int round = 0; round < 50; ++round) {
        std::atomic<int> count{0};
        std::atomic<bool> stopped{false};
        std::atomic<bool> lateCall{false};
        auto muxer = MPEGTSMuxer::make(profileWith(TransportProfile::VideoCodec::h264, TransportProfile::AudioCodec::opus),
                                       clock);
        muxer->setPacketHandler([&](const MPEGTSMuxer::Packet&) {
            if (stopped) lateCall = true;
            ++count;
        });
        std::thread producer([&] {
            for (int i = 0; i < 200; ++i) muxer->appendVideo(videoFrame(3000, i * 3000));
        });
        if (round % 2 == 0) {
            muxer->stop();
            stopped = true;
            producer.join();
            muxer.reset();
        } else {
            producer.join();
            muxer->stop();
            stopped = true;
            muxer.reset();
        }
        EXPECT_FALSE(lateCall);
    }
    // Released with work still queued, stopped first or not: the queued units find the muxer
    // released, and nothing reaches the handler once the release has returned.
    for (const bool stopFirst : {true, false}) {
        std::atomic<int> afterRelease{0};
        std::atomic<bool> released{false};
        {
            auto muxer = MPEGTSMuxer::make(
                profileWith(TransportProfile::VideoCodec::h264, TransportProfile::AudioCodec::opus), clock);
            muxer->setPacketHandler([&](const MPEGTSMuxer::Packet&) {
                if (released) ++afterRelease;
            });
            for (int i = 0; i < 100; ++i) muxer->appendVideo(videoFrame(3000, i * 3000));
            if (stopFirst) muxer->stop();
        }
        released = true;
        EXPECT_EQ(afterRelease, 0) << "stopped first: " << stopFirst;
    }
}

class MPEGTSMuxerDebugCaptureTest : public MPEGTSMuxerTest {
protected:
    void SetUp() override
    {
        MPEGTSMuxerTest::SetUp();
        ::setenv("HOME", home.path().c_str(), 1);
        ::setenv("XDG_CONFIG_HOME", (home / ".config").c_str(), 1);
        std::filesystem::create_directories(home / "Documents");
    }

    Bytes captured() const
    {
        std::ifstream in(home / "Documents" / "app.ts", std::ios::binary);
        return Bytes(std::istreambuf_iterator<char>(in), {});
    }

    test::TemporaryDirectory home;
};

// With the verbose switch on, app.ts holds exactly the packets handed out, from the start of
// the stream, and stops at 5 MiB until the next reset; the timing lines are printed.
TEST_F(MPEGTSMuxerDebugCaptureTest, CapturesWhatIsSentUpToTheCap)
{
    ::setenv("VELMORA_VERBOSE_LOGS", "1", 1);
    auto muxer = start();
    ASSERT_TRUE(muxer->debugCaptureEnabled());
    muxer->resetDebugCapture();
    EXPECT_TRUE(std::filesystem::exists(home / "Documents" / "app.ts"));
    muxer->emitTables(true);
    muxer->appendVideo(videoFrame(5000, 1000, true));
    muxer->appendAudio(audioPacket(100, 1090));
    const auto packets = drain(*muxer);
    muxer->stop(); // closes the file, so all of it is on disk
    Bytes sent;
    for (const auto& p : packets) sent.insert(sent.end(), p.data.begin(), p.data.end());
    EXPECT_EQ(captured(), sent);
    const auto log = logLines();
    const std::string path = (home / "Documents" / "app.ts").string();
    for (const std::string& expected :
         {"MPEGTS debug file reset: " + path, "MPEGTS debug file: " + path, std::string("MPEGTS: basePTS set to 1000 from video"),
          std::string("MPEGTS: video rawPTS=1000 -> normalized=0 (base=1000)"),
          std::string("MPEGTS: audio rawPTS=1090 -> normalized=90 (base=1000)")}) {
        EXPECT_NE(std::find(log.begin(), log.end(), expected), log.end()) << expected;
    }

    auto big = start();
    big->resetDebugCapture();
    for (int i = 0; i < 30; ++i) big->appendVideo(videoFrame(200'000, i * 3000));
    const auto bigPackets = drain(*big);
    ASSERT_GT(static_cast<std::int64_t>(bigPackets.size() * 188), MPEGTSMuxer::debugMaxBytes);
    const std::size_t capPackets = (MPEGTSMuxer::debugMaxBytes + 187) / 188;
    big->appendVideo(videoFrame(1000, 100 * 3000)); // nothing more after the cap
    drain(*big);
    Bytes firstPart;
    for (std::size_t i = 0; i < capPackets; ++i) firstPart.insert(firstPart.end(), bigPackets[i].data.begin(), bigPackets[i].data.end());
    EXPECT_EQ(captured(), firstPart);

    big->resetDebugCapture();
    big->appendVideo(videoFrame(1000, 101 * 3000));
    const auto afterReset = drain(*big);
    big->stop();
    Bytes fresh;
    for (const auto& p : afterReset) fresh.insert(fresh.end(), p.data.begin(), p.data.end());
    EXPECT_EQ(captured(), fresh);
}

// With the switch off nothing is captured and only the bitrate and key-frame lines appear.
TEST_F(MPEGTSMuxerDebugCaptureTest, OffMeansNoFileAndQuietLogs)
{
    auto muxer = start();
    EXPECT_FALSE(muxer->debugCaptureEnabled());
    muxer->emitTables(true);
    muxer->appendVideo(videoFrame(5000, 1000, true));
    muxer->appendVideo(videoFrame(5000, 4000, false));
    muxer->appendAudio(audioPacket(100, 1090));
    drain(*muxer);
    EXPECT_FALSE(std::filesystem::exists(home / "Documents" / "app.ts"));
    EXPECT_EQ(logLines(), (std::vector<std::string>{"MPEGTS: targetTransportBitrate=8328kbps",
                                                    "MPEGTS: keyframe pts=0 -> 28 packets (5264 bytes)"}));
}

} // namespace
} // namespace velmora
