#include "Velmora/media/mpegts/MPEGTSDemuxer.h"

#include "Velmora/media/mpegts/CRC32MPEG2.h"
#include "Velmora/media/mpegts/MPEGTSMuxer.h"
#include "base/Log.h"
#include "tests/support/clock/TestClock.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <map>
#include <mutex>
#include <random>

namespace velmora {
namespace {

using Bytes = std::vector<std::uint8_t>;
using V = TransportProfile::VideoCodec;
using A = TransportProfile::AudioCodec;

Bytes seededBytes(std::size_t size, std::uint8_t seed)
{
    Bytes out(size);
    for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<std::uint8_t>(seed + i * 13);
    return out;
}

struct Delivered {
    Bytes data;
    std::int64_t pts;
    bool operator==(const Delivered&) const = default;
};

// Everything a demuxer hands out.
struct Output {
    std::vector<Delivered> video;
    std::vector<Delivered> audio;
    std::vector<MPEGTSDemuxer::VideoCodec> codecs;
    int videoLosses = 0; // onVideoUnitLost calls
    bool operator==(const Output&) const = default;
};

void attach(MPEGTSDemuxer& demuxer, Output& out)
{
    demuxer.onVideoFrame = [&out](std::span<const std::uint8_t> data, std::int64_t pts) {
        out.video.push_back({Bytes(data.begin(), data.end()), pts});
    };
    demuxer.onAudioPacket = [&out](std::span<const std::uint8_t> data, std::int64_t pts) {
        out.audio.push_back({Bytes(data.begin(), data.end()), pts});
    };
    demuxer.onVideoCodec = [&out](MPEGTSDemuxer::VideoCodec codec) { out.codecs.push_back(codec); };
    demuxer.onVideoUnitLost = [&out] { ++out.videoLosses; };
}

// A null packet (PID 0x1FFF): readers skip it. Behind a stream, its sync byte confirms the
// stream's last packet.
Bytes nullPacket()
{
    Bytes p(188, 0xFF);
    p[0] = 0x47;
    p[1] = 0x1F;
    p[2] = 0xFF;
    p[3] = 0x10;
    return p;
}

// Feeds `stream` (then a null packet, so every packet of the stream is read) in chunks of the
// given sizes, in turn.
Output demux(const Bytes& streamBytes, const std::vector<std::size_t>& chunkSizes = {})
{
    MPEGTSDemuxer demuxer;
    Output out;
    attach(demuxer, out);
    Bytes stream = streamBytes;
    const Bytes end = nullPacket();
    stream.insert(stream.end(), end.begin(), end.end());
    std::size_t at = 0;
    for (std::size_t i = 0; at < stream.size(); ++i) {
        const std::size_t n = chunkSizes.empty() ? stream.size() : std::min(chunkSizes[i % chunkSizes.size()], stream.size() - at);
        demuxer.feed(std::span(stream).subspan(at, n));
        at += n;
    }
    return out;
}

// Writes streams with the system's own muxer, driving its clock so tables repeat.
class Writer {
public:
    Writer(V video, A audio)
    {
        TransportProfile profile;
        profile.video.codec = video;
        profile.audio.codec = audio;
        muxer_ = MPEGTSMuxer::make(profile, clock_);
        muxer_->setPacketHandler([this](const MPEGTSMuxer::Packet& p) {
            std::lock_guard lock(mutex_);
            bytes_.insert(bytes_.end(), p.data.begin(), p.data.end());
        });
        muxer_->emitTables(true);
    }
    void video(const Bytes& data, std::int64_t pts) { muxer_->appendVideo({data, pts, false, V::h264}); }
    void changeCodec(V codec) { muxer_->updateVideoCodec(codec); }
    void audio(const Bytes& data, std::int64_t pts) { muxer_->appendAudio({data, pts}); }
    void advance(std::chrono::milliseconds d)
    {
        muxer_->emitTables(false); // waits for what is queued, so the clock moves between units
        clock_.advance(d);
    }
    Bytes bytes()
    {
        muxer_->stop();
        std::lock_guard lock(mutex_);
        return bytes_;
    }

private:
    TestClock clock_;
    std::shared_ptr<MPEGTSMuxer> muxer_;
    std::mutex mutex_; // guards bytes_
    Bytes bytes_;
};

// The next continuity counter per PID of the hand-made packets; each test starts from 0.
std::map<std::uint16_t, int> nextContinuity;

// A raw packet for hand-made streams: payload first-come, stuffed with an adaptation field.
// Without a `continuity`, the PID's counter runs on.
Bytes packet(std::uint16_t pid, bool unitStart, const Bytes& payload, std::optional<int> counter = std::nullopt)
{
    EXPECT_LE(payload.size(), 184u);
    const int continuity = counter ? *counter : nextContinuity[pid]++;
    Bytes p{0x47, static_cast<std::uint8_t>((unitStart ? 0x40 : 0) | (pid >> 8)), static_cast<std::uint8_t>(pid & 0xFF),
            static_cast<std::uint8_t>(0x10 | (continuity & 0x0F))};
    if (payload.size() < 184) {
        p[3] |= 0x20;
        const std::size_t stuffing = 184 - payload.size() - 1;
        p.push_back(static_cast<std::uint8_t>(stuffing));
        if (stuffing > 0) {
            p.push_back(0x00);
            p.insert(p.end(), stuffing - 1, 0xFF);
        }
    }
    p.insert(p.end(), payload.begin(), payload.end());
    return p;
}

// A whole unit in as many packets as it takes.
Bytes packets(std::uint16_t pid, const Bytes& unit)
{
    Bytes out;
    for (std::size_t at = 0; at < unit.size(); at += 184) {
        const auto end = unit.begin() + static_cast<long>(std::min(unit.size(), at + 184));
        const Bytes p = packet(pid, at == 0, Bytes(unit.begin() + static_cast<long>(at), end));
        out.insert(out.end(), p.begin(), p.end());
    }
    return out;
}

// A table packet: pointer field, section, CRC (flipped when `corrupt`).
Bytes tablePacket(std::uint16_t pid, std::uint8_t tableID, const Bytes& body, bool corrupt = false)
{
    Bytes section{tableID, static_cast<std::uint8_t>(0xB0 | ((body.size() + 4) >> 8)),
                  static_cast<std::uint8_t>((body.size() + 4) & 0xFF)};
    section.insert(section.end(), body.begin(), body.end());
    std::uint32_t crc = crc32MPEG2(section);
    if (corrupt) crc ^= 1;
    for (int shift = 24; shift >= 0; shift -= 8) section.push_back(static_cast<std::uint8_t>(crc >> shift));
    section.insert(section.begin(), 0x00);
    return packet(pid, true, section);
}

Bytes pat(std::uint16_t pmtPID = 0x1000, bool corrupt = false)
{
    return tablePacket(0, 0x00,
                       {0x00, 0x01, 0xC1, 0x00, 0x00, 0x00, 0x00, 0xE0, 0x10, // network PID entry, skipped
                        0x00, 0x01, static_cast<std::uint8_t>(0xE0 | (pmtPID >> 8)), static_cast<std::uint8_t>(pmtPID & 0xFF)},
                       corrupt);
}

// A PMT listing (stream_type, PID) entries.
Bytes pmt(const std::vector<std::pair<std::uint8_t, std::uint16_t>>& streams, bool corrupt = false, int version = 0)
{
    Bytes body{0x00, 0x01, static_cast<std::uint8_t>(0xC1 | ((version & 0x1F) << 1)), 0x00, 0x00, 0xE1, 0x00, 0xF0, 0x00};
    for (const auto& [type, pid] : streams) {
        body.insert(body.end(), {type, static_cast<std::uint8_t>(0xE0 | (pid >> 8)), static_cast<std::uint8_t>(pid & 0xFF),
                                 0xF0, 0x00});
    }
    return tablePacket(0x1000, 0x02, body, corrupt);
}

Bytes pes(std::uint8_t streamID, std::int64_t pts, const Bytes& data, bool withPTS = true)
{
    Bytes p{0x00, 0x00, 0x01, streamID, 0x00, 0x00, 0x80, static_cast<std::uint8_t>(withPTS ? 0x80 : 0x00),
            static_cast<std::uint8_t>(withPTS ? 5 : 0)};
    if (withPTS) {
        p.insert(p.end(), {static_cast<std::uint8_t>(0x21 | ((pts >> 29) & 0x0E)), static_cast<std::uint8_t>(pts >> 22),
                           static_cast<std::uint8_t>(((pts >> 14) & 0xFE) | 1), static_cast<std::uint8_t>(pts >> 7),
                           static_cast<std::uint8_t>(((pts << 1) & 0xFE) | 1)});
    }
    p.insert(p.end(), data.begin(), data.end());
    return p;
}

Bytes concat(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

class MPEGTSDemuxerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ::setenv("VELMORA_VERBOSE_LOGS", "0", 1);
        log::setSink([this](log::Stream, std::string_view text) { lines.emplace_back(text); });
        nextContinuity.clear();
    }
    void TearDown() override { log::setSink({}); }
    std::vector<std::string> lines;
};

// What the muxer writes comes back unit for unit with its PTS, however the bytes are chunked.
// The last picture comes out too (its length shows its end); the last audio unit waits for a
// successor.
TEST_F(MPEGTSDemuxerTest, ReadsTheMuxersStreamInAnyChunking)
{
    Writer writer(V::h264, A::opus);
    std::vector<Delivered> video;
    std::vector<Delivered> audio;
    for (int i = 0; i < 40; ++i) {
        // Sizes cross the packet boundaries in every way, one frame beyond a PES length field.
        const std::size_t size = i == 7 ? 70'000 : 1 + static_cast<std::size_t>(i) * 397;
        video.push_back({seededBytes(size, static_cast<std::uint8_t>(i)), 3000 * i});
        writer.video(video.back().data, 1'000'000 + 3000 * i);
        audio.push_back({seededBytes(static_cast<std::size_t>(i) * 17, static_cast<std::uint8_t>(i + 100)), 1800 * i});
        writer.audio(audio.back().data, 1'000'000 + 1800 * i);
        writer.advance(std::chrono::milliseconds(33));
    }
    const Bytes stream = writer.bytes();
    audio.pop_back();
    const Output expected{video, audio, {MPEGTSDemuxer::VideoCodec::h264}};

    EXPECT_EQ(demux(stream), expected);
    std::mt19937 random(7);
    for (int round = 0; round < 20; ++round) {
        std::vector<std::size_t> sizes(50);
        for (auto& s : sizes) s = std::uniform_int_distribution<std::size_t>(1, round < 10 ? 400 : 5000)(random);
        ASSERT_EQ(demux(stream, sizes), expected) << "round " << round;
    }
    ASSERT_EQ(demux(stream, {1}), expected);
    EXPECT_NE(std::find(lines.begin(), lines.end(), "[Demux] PMT PID = 0x1000"), lines.end());
    EXPECT_NE(std::find(lines.begin(), lines.end(), "[Demux] video codec = h264"), lines.end());
}

// A packet split across two feeds, at any point, is read once whole.
TEST_F(MPEGTSDemuxerTest, PacketSplitAtEveryPoint)
{
    const Bytes stream = concat({pat(), pmt({{0x1B, 0x100}, {0x06, 0x101}}), packet(0x100, true, pes(0xE0, 90, {1, 2, 3})),
                                 packet(0x100, true, pes(0xE0, 180, {4}))});
    const Output whole = demux(stream);
    ASSERT_EQ(whole.video.size(), 2u);
    for (std::size_t split = 0; split <= 2 * 188; ++split) {
        for (std::size_t second = 1; second <= 189; second += 47) {
            // first `split` bytes, then `second`, then the rest
            ASSERT_EQ(demux(stream, {split == 0 ? 1 : split, second, stream.size()}), whole) << split << "/" << second;
        }
    }
}

// Where the `n`-th packet (from 0) of `pid` starts in a stream.
std::size_t offsetOfPacket(const Bytes& stream, std::uint16_t pid, int n)
{
    for (std::size_t at = 0; at + 188 <= stream.size(); at += 188) {
        if ((((stream[at + 1] & 0x1F) << 8) | stream[at + 2]) == pid && n-- == 0) return at;
    }
    ADD_FAILURE() << "no such packet";
    return 0;
}

// A sync byte counts only when the packet after it starts 188 bytes on: bytes without a sync
// byte in front change nothing, and neither does a stray 0x47 among them (it used to swallow
// the first PAT it overlapped, and with it the first frames).
TEST_F(MPEGTSDemuxerTest, ResynchronisesOnTheSyncByte)
{
    Writer writer(V::hevc, A::opus);
    for (int i = 0; i < 6; ++i) {
        writer.video(seededBytes(300, static_cast<std::uint8_t>(i)), 3000 * i);
        writer.advance(std::chrono::milliseconds(i == 1 ? 100 : 10)); // tables again before frame 2
    }
    const Bytes clean = writer.bytes();
    const Output expected = demux(clean);
    ASSERT_EQ(expected.video.size(), 6u);

    Bytes garbage(100, 0x00);
    for (std::size_t i = 0; i < garbage.size(); ++i) garbage[i] = static_cast<std::uint8_t>(0x48 + i % 100);
    for (const std::size_t stray : {std::size_t(0), std::size_t(50), std::size_t(99)}) {
        SCOPED_TRACE(stray);
        Bytes prefix = garbage;
        if (stray > 0) prefix[stray] = 0x47;
        EXPECT_EQ(demux(concat({prefix, clean})), expected);
        EXPECT_EQ(demux(concat({prefix, clean}), {37, 300, 1000}), expected);
        EXPECT_EQ(demux(concat({prefix, clean}), {1}), expected);
    }
}

// A packet cut short must not cost the whole packet behind it: taken for a packet, it would
// swallow the next frame's first packet, so that frame would be lost too. Only the frame the
// cut packet belonged to is lost (and reported), in every chunking.
TEST_F(MPEGTSDemuxerTest, PacketCutShortLosesOnlyItsOwnUnit)
{
    Writer writer(V::h264, A::opus);
    for (int i = 0; i < 6; ++i) writer.video(seededBytes(300, static_cast<std::uint8_t>(i)), 3000 * i); // two packets each
    const Bytes clean = writer.bytes();
    const Output whole = demux(clean);
    ASSERT_EQ(whole.video.size(), 6u);

    // Frame 2's second packet keeps only its first 100 bytes.
    const std::size_t cut = offsetOfPacket(clean, 0x100, 5);
    Bytes damaged(clean.begin(), clean.begin() + static_cast<long>(cut + 100));
    damaged.insert(damaged.end(), clean.begin() + static_cast<long>(cut + 188), clean.end());
    Output expected = whole;
    expected.video.erase(expected.video.begin() + 2);
    expected.videoLosses = 1;

    std::mt19937 random(11);
    for (int round = 0; round < 12; ++round) {
        std::vector<std::size_t> sizes(20);
        for (auto& size : sizes) size = std::uniform_int_distribution<std::size_t>(1, round < 6 ? 200 : 1500)(random);
        if (round == 0) sizes = {damaged.size()};
        if (round == 1) sizes = {1};
        ASSERT_EQ(demux(damaged, sizes), expected) << "round " << round;
    }
}

// A live source sends whole packets, an SRT message (seven packets) at a time: each message is
// read to its last packet at once, with no wait for the next message to confirm it. A frame
// completed by a message's last packet comes out with that message.
TEST_F(MPEGTSDemuxerTest, WholeMessagesAreReadWithoutWaitingForTheNext)
{
    const Bytes stream = concat({pat(), pmt({{0x1B, 0x100}}), packet(0x100, true, pes(0xE0, 90, {1, 2, 3})),
                                 packet(0x100, false, seededBytes(184, 1)), packet(0x100, false, seededBytes(184, 2)),
                                 packet(0x100, false, seededBytes(184, 3)), packet(0x100, true, pes(0xE0, 180, {4}))});
    ASSERT_EQ(stream.size(), 7u * 188);
    MPEGTSDemuxer demuxer;
    Output out;
    attach(demuxer, out);
    demuxer.feed(stream);
    ASSERT_EQ(out.video.size(), 1u) << "the message's last packet began the next frame";
    EXPECT_EQ(out.video[0].pts, 90);

    // Out of step (stray bytes ahead of it), the same packet at a message's end waits for the
    // next sync byte to confirm it.
    MPEGTSDemuxer resyncing;
    Output late;
    attach(resyncing, late);
    const std::size_t last = 6 * 188;
    resyncing.feed(std::span(stream).first(last));
    resyncing.feed(concat({Bytes{0x00, 0x12}, Bytes(stream.begin() + last, stream.end())}));
    EXPECT_TRUE(late.video.empty());
    resyncing.feed(nullPacket());
    EXPECT_EQ(late.video, out.video);
}

// The codec follows the PMT while a PID is missing, and each change is told.
TEST_F(MPEGTSDemuxerTest, CodecChangeIsReported)
{
    const Output out = demux(concat({pat(), pmt({{0x1B, 0x100}}), pmt({{0x1B, 0x100}}), pmt({{0x24, 0x100}})}));
    EXPECT_EQ(out.codecs, (std::vector{MPEGTSDemuxer::VideoCodec::h264, MPEGTSDemuxer::VideoCodec::hevc}));
}

// The fault: the map was read only until both streams were known, so a viewer who stayed
// connected while the camera restarted with another codec (or on other PIDs) kept the old
// reader and saw no picture. A map of a new version is followed; the same version again
// changes nothing.
TEST_F(MPEGTSDemuxerTest, ANewProgramMapVersionIsFollowed)
{
    const Bytes h264 = seededBytes(40, 1), hevc = seededBytes(40, 2);
    struct Case {
        const char* name;
        Bytes second; // the map that follows one of version 0: H.264 on 0x100, Opus on 0x101
        std::uint16_t videoPID;
        std::vector<MPEGTSDemuxer::VideoCodec> codecs;
    };
    using C = MPEGTSDemuxer::VideoCodec;
    const Case cases[] = {
        {"same version again", pmt({{0x1B, 0x100}, {0x06, 0x101}}), 0x100, {C::h264}},
        {"a new version with another codec", pmt({{0x24, 0x100}, {0x06, 0x101}}, false, 1), 0x100, {C::h264, C::hevc}},
        {"a new version on other PIDs", pmt({{0x24, 0x102}, {0x06, 0x103}}, false, 1), 0x102, {C::h264, C::hevc}},
        {"a new version, nothing else new", pmt({{0x1B, 0x100}, {0x06, 0x101}}, false, 7), 0x100, {C::h264}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Output out = demux(concat({pat(), pmt({{0x1B, 0x100}, {0x06, 0x101}}), packets(0x100, pes(0xE0, 900, h264)),
                                         c.second, packets(c.videoPID, pes(0xE0, 1800, hevc)),
                                         packets(c.videoPID, pes(0xE0, 2700, hevc))}));
        EXPECT_EQ(out.codecs, c.codecs);
        ASSERT_GE(out.video.size(), 2u) << "the units on the map's video PID";
        EXPECT_EQ(out.video[1], (Delivered{hevc, 1800}));
    }
}

// Our own muxer announces a codec change with a new map version: a reader that stays reads on.
TEST_F(MPEGTSDemuxerTest, TheMuxersCodecChangeReachesAReaderThatStays)
{
    Writer writer(V::h264, A::opus);
    const Bytes first = seededBytes(300, 3), second = seededBytes(300, 4);
    writer.video(first, 0);
    writer.advance(std::chrono::milliseconds(200));
    writer.changeCodec(V::hevc);
    writer.video(second, 9000);
    writer.advance(std::chrono::milliseconds(200));
    writer.video(second, 18000);
    const Output out = demux(writer.bytes());
    EXPECT_EQ(out.codecs, (std::vector{MPEGTSDemuxer::VideoCodec::h264, MPEGTSDemuxer::VideoCodec::hevc}));
    ASSERT_GE(out.video.size(), 2u);
    EXPECT_EQ(out.video[1].data, second);
}

// AAC is recognised and collected but never delivered; video flows as usual.
TEST_F(MPEGTSDemuxerTest, AACIsNotDelivered)
{
    Writer writer(V::h264, A::aac);
    for (int i = 0; i < 5; ++i) {
        Bytes adts = seededBytes(300, static_cast<std::uint8_t>(i));
        adts[0] = 0xFF;
        adts[1] = 0xF1;
        writer.audio(adts, 1920 * i);
        writer.video(seededBytes(500, static_cast<std::uint8_t>(i)), 3000 * i);
    }
    const Output out = demux(writer.bytes());
    EXPECT_TRUE(out.audio.empty());
    EXPECT_EQ(out.video.size(), 5u);
}

// Audio extraction: one Opus packet behind the control header, or nothing.
TEST_F(MPEGTSDemuxerTest, OpusExtraction)
{
    const Bytes b255 = seededBytes(255, 9);
    struct Case {
        const char* name;
        Bytes data;
        std::optional<Bytes> packet;
    };
    const Case cases[] = {
        {"255 bytes", concat({{0x7F, 0xE0, 0xFF, 0x00}, b255}), b255},
        {"size bytes end the data", {0x7F, 0xE0, 0xFF, 0xFF}, std::nullopt},
        {"size beyond the data", {0x7F, 0xE0, 0x05, 1, 2, 3}, std::nullopt},
        {"no control header", {0x7E, 0xE0, 0x02, 1, 2}, std::nullopt},
        {"too short", {0x7F, 0xE0}, std::nullopt},
        {"bytes behind are ignored", {0x7F, 0xE0, 0x02, 0xAA, 0xBB, 0xCC}, Bytes{0xAA, 0xBB}},
        {"start trim skipped", {0x7F, 0xF0, 0x02, 0x01, 0x38, 0xAA, 0xBB}, Bytes{0xAA, 0xBB}},
        {"both trims skipped", {0x7F, 0xF8, 0x01, 0x01, 0x38, 0x00, 0x10, 0xAA}, Bytes{0xAA}},
        {"extension skipped", {0x7F, 0xE4, 0x01, 0x02, 0x55, 0x66, 0xAA}, Bytes{0xAA}},
        {"trim beyond the data", {0x7F, 0xF0, 0x01, 0x01}, std::nullopt},
        {"extension beyond the data", {0x7F, 0xE4, 0x01, 0x09, 0xAA}, std::nullopt},
        {"empty packet", {0x7F, 0xE0, 0x00}, Bytes{}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Output out = demux(concat({pat(), pmt({{0x1B, 0x100}, {0x06, 0x101}}), packets(0x101, pes(0xBD, 900, c.data)),
                                         packet(0x101, true, pes(0xBD, 1800, {0x7F, 0xE0, 0x00}))}));
        if (c.packet) {
            ASSERT_EQ(out.audio.size(), 1u);
            EXPECT_EQ(out.audio[0], (Delivered{*c.packet, 900}));
        } else {
            EXPECT_TRUE(out.audio.empty());
        }
    }
}

// PES details: no PTS flag gives PTS 0 (a DTS is skipped), continuation packets append,
// adaptation-only packets (even with a PCR) and unknown PIDs are ignored, media before the
// program is known is dropped.
TEST_F(MPEGTSDemuxerTest, PESAndPacketDetails)
{
    Bytes withDTS{0x00, 0x00, 0x01, 0xE0, 0x00, 0x00, 0x80, 0xC0, 0x0A, 0x31, 0x00, 0x05, 0xBF, 0x21,
                  0x11, 0x00, 0x03, 0x5F, 0x91, 0xDE, 0xAD};
    Bytes adaptationOnly(188, 0xFF);
    adaptationOnly[0] = 0x47;
    adaptationOnly[1] = 0x01;
    adaptationOnly[2] = 0x00;
    adaptationOnly[3] = 0x20;
    adaptationOnly[4] = 183;
    adaptationOnly[5] = 0x10;
    const Bytes stream = concat({
        packet(0x100, true, pes(0xE0, 5, {9, 9})), // before the program: dropped
        pat(), pmt({{0x1B, 0x100}, {0x06, 0x101}}),
        packet(0x100, false, {7, 7}),              // continuation without a unit: dropped
        packet(0x100, true, pes(0xE0, 0, {1, 2}, false)),
        adaptationOnly,
        packet(0x100, false, {3, 4}),
        packet(0x555, true, pes(0xE0, 0, {5})),
        packet(0x100, true, withDTS),
        packet(0x100, true, pes(0xE0, 77, {6})),
    });
    const Output out = demux(stream);
    EXPECT_EQ(out.video, (std::vector<Delivered>{{{1, 2, 3, 4}, 0}, {{0xDE, 0xAD}, 90000}}));
}

// A table whose CRC does not match changes nothing: a corrupt PAT is skipped until a good one
// comes, a corrupt PMT neither switches the codec nor adds a stream.
TEST_F(MPEGTSDemuxerTest, CorruptTablesAreIgnored)
{
    MPEGTSDemuxer demuxer;
    Output out;
    attach(demuxer, out);
    auto feed = [&](const Bytes& b) { demuxer.feed(concat({b, nullPacket()})); };
    feed(pat(0x0200, true));
    feed(pmt({{0x1B, 0x100}}));
    feed(packet(0x100, true, pes(0xE0, 1, {1})));
    EXPECT_TRUE(out.codecs.empty()) << "no program from a corrupt PAT";
    feed(pat());
    feed(pmt({{0x1B, 0x100}}));
    feed(pmt({{0x24, 0x100}, {0x06, 0x101}}, true));
    feed(packet(0x101, true, pes(0xBD, 1, {0x7F, 0xE0, 0x01, 0x42})));
    feed(packet(0x101, true, pes(0xBD, 2, {0x7F, 0xE0, 0x01, 0x43})));
    EXPECT_EQ(out.codecs, (std::vector{MPEGTSDemuxer::VideoCodec::h264}));
    EXPECT_TRUE(out.audio.empty()) << "the audio PID came only from the corrupt PMT";
    feed(pmt({{0x1B, 0x100}, {0x06, 0x101}}));
    feed(packet(0x101, true, pes(0xBD, 3, {0x7F, 0xE0, 0x01, 0x44})));
    feed(packet(0x101, true, pes(0xBD, 4, {0x7F, 0xE0, 0x01, 0x45})));
    EXPECT_EQ(out.audio, (std::vector<Delivered>{{{0x44}, 3}}));
    EXPECT_EQ(demuxer.rejectedTables(), 2u);

    // A section cut short by the end of its packet cannot be checked either.
    MPEGTSDemuxer cut;
    Output cutOut;
    attach(cut, cutOut);
    Bytes longPAT = pat();
    longPAT[longPAT.size() - 20 + 1] = 0xB3; // section_length far past the packet
    cut.feed(concat({longPAT, pmt({{0x1B, 0x100}}), nullPacket()}));
    EXPECT_TRUE(cutOut.codecs.empty());
    EXPECT_EQ(cut.rejectedTables(), 1u);
}

// PES buffers are bounded: a unit beyond the limit is dropped and counted, the rest of it is
// skipped, and the stream goes on with the next unit.
TEST_F(MPEGTSDemuxerTest, OversizedUnitsAreDroppedAndCounted)
{
    struct Case {
        const char* name;
        A audio;
        bool video;
        std::size_t limit;
    };
    for (const Case c : {Case{"video", A::opus, true, MPEGTSDemuxer::maxVideoPESBytes},
                         Case{"audio", A::aac, false, MPEGTSDemuxer::maxAudioPESBytes}}) {
        SCOPED_TRACE(c.name);
        lines.clear();
        Writer writer(V::h264, c.audio);
        // Audio goes through an AAC stream whose data starts like an Opus access unit, so the
        // unit would be delivered if it were kept.
        const Bytes small = c.video ? seededBytes(1000, 1) : Bytes{0x7F, 0xE0, 0x01, 0x11};
        Bytes huge = small;
        huge.resize(c.limit + 1, 0x55);
        auto add = [&](const Bytes& data, std::int64_t pts) { c.video ? writer.video(data, pts) : writer.audio(data, pts); };
        add(small, 0);
        add(huge, 3000);
        add(small, 6000);
        add(small, 9000);
        MPEGTSDemuxer demuxer;
        Output out;
        attach(demuxer, out);
        demuxer.feed(concat({writer.bytes(), nullPacket()}));
        const auto& got = c.video ? out.video : out.audio;
        const Bytes expectedData = c.video ? small : Bytes{0x11};
        std::vector<Delivered> expected{{expectedData, 0}, {expectedData, 6000}};
        if (c.video) expected.push_back({expectedData, 9000}); // a picture's end shows in its length
        EXPECT_EQ(got, expected);
        EXPECT_EQ(demuxer.droppedOversizedUnits(), 1u);
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines.back(), std::string("[Demux] dropped 1 ") + c.name + " unit(s) larger than any real access unit");
    }
}

// A packet's adaptation flags (it must have an adaptation field of at least the flags byte).
Bytes withAdaptationFlags(Bytes p, std::uint8_t flags)
{
    EXPECT_TRUE((p[3] & 0x20) != 0 && p[4] > 0);
    p[5] = flags;
    return p;
}

// A stream without its `n`-th packet.
Bytes withoutPacket(Bytes stream, std::size_t n)
{
    stream.erase(stream.begin() + static_cast<long>(188 * n), stream.begin() + static_cast<long>(188 * (n + 1)));
    return stream;
}

// A packet with an adaptation field and no payload.
Bytes adaptationOnly(std::uint16_t pid, int continuity, std::uint8_t flags = 0x00)
{
    Bytes p(188, 0xFF);
    p[0] = 0x47;
    p[1] = static_cast<std::uint8_t>(pid >> 8);
    p[2] = static_cast<std::uint8_t>(pid & 0xFF);
    p[3] = static_cast<std::uint8_t>(0x20 | continuity);
    p[4] = 183;
    p[5] = flags;
    return p;
}

// A PES with its PES_packet_length filled in.
Bytes pesWithLength(std::uint8_t streamID, std::int64_t pts, const Bytes& data)
{
    Bytes p = pes(streamID, pts, data);
    p[4] = static_cast<std::uint8_t>((data.size() + 8) >> 8);
    p[5] = static_cast<std::uint8_t>((data.size() + 8) & 0xFF);
    return p;
}

// Continuity counters: a unit that lost a packet used to be delivered short, as if whole. Now
// it is dropped, counted and logged, and for video the decoder is told. Repeated packets, packets
// without payload and a signalled discontinuity are no loss; an audio unit whose declared length
// shows it whole is kept when the packets lost came after it.
TEST_F(MPEGTSDemuxerTest, ContinuityGapsDropTheUnitTheyHit)
{
    const Bytes frame = seededBytes(184 * 2 + 100, 3);
    const Bytes framePES = pes(0xE0, 3000, frame);
    auto piece = [&](int i, const Bytes& from) {
        const std::size_t begin = static_cast<std::size_t>(i) * 184;
        return Bytes(from.begin() + static_cast<long>(begin), from.begin() + static_cast<long>(std::min(from.size(), begin + 184)));
    };
    // The frame's three packets with chosen counters.
    auto framePacket = [&](int i, int cc) { return packet(0x100, i == 0, piece(i, framePES), cc); };
    const Bytes opus1{0x7F, 0xE0, 0x02, 0xF8, 0x01};
    const Bytes opusLong = concat({{0x7F, 0xE0, 0xFF, 0x00}, seededBytes(255, 5)}); // two packets
    struct Case {
        const char* name;
        Bytes media;             // between the tables and the closing units
        std::vector<Delivered> video;
        std::vector<Delivered> audio;
        int videoLosses;
        std::uint64_t dropped;
        int videoNext = 3; // counters of the closing units
        int audioNext = 3;
    };
    const std::vector<Delivered> frameOnly{{frame, 3000}};
    const Case cases[] = {
        {"in order", concat({framePacket(0, 0), framePacket(1, 1), framePacket(2, 2)}), frameOnly, {}, 0, 0},
        {"a packet lost", concat({framePacket(0, 0), framePacket(2, 2)}), {}, {}, 1, 1},
        {"a packet repeated once", concat({framePacket(0, 0), framePacket(1, 1), framePacket(1, 1), framePacket(2, 2)}),
         frameOnly, {}, 0, 0},
        {"the counter of the last packet on other bytes (15 lost)",
         concat({framePacket(0, 0), framePacket(1, 1), packet(0x100, false, seededBytes(184, 9), 1), framePacket(2, 2)}), {}, {}, 1, 1},
        {"a packet repeated twice",
         concat({framePacket(0, 0), framePacket(1, 1), framePacket(1, 1), framePacket(1, 1), framePacket(2, 2)}), {}, {}, 1, 1},
        {"packets without payload keep the counter",
         concat({framePacket(0, 0), adaptationOnly(0x100, 0, 0x10), framePacket(1, 1), adaptationOnly(0x100, 1), framePacket(2, 2)}),
         frameOnly, {}, 0, 0},
        {"a discontinuity indicator resets it",
         concat({framePacket(0, 0), framePacket(1, 1), withAdaptationFlags(framePacket(2, 7), 0x80)}), frameOnly, {}, 0, 0, 8},
        {"a discontinuity indicator without payload",
         concat({framePacket(0, 0), framePacket(1, 1), adaptationOnly(0x100, 12, 0x80), framePacket(2, 5)}), frameOnly, {}, 0, 0, 6},
        {"audio: a whole unit before the gap is kept",
         concat({packet(0x101, true, pesWithLength(0xBD, 900, opus1), 0), packet(0x101, true, pesWithLength(0xBD, 2700, opus1), 2)}),
         {}, {{{0xF8, 0x01}, 900}, {{0xF8, 0x01}, 2700}}, 0, 0},
        {"audio: a unit missing its end is dropped",
         concat({withoutPacket(packets(0x101, pesWithLength(0xBD, 900, opusLong)), 1),
                 packet(0x101, true, pesWithLength(0xBD, 2700, opus1), 2)}),
         {}, {{{0xF8, 0x01}, 2700}}, 0, 1},
    };
    // Whole, packet by packet (a repeat compares with a packet of an earlier chunk), and in
    // pieces that cut packets (packets put together from two chunks).
    for (const std::size_t chunkSize : {std::size_t(0), std::size_t(188), std::size_t(100)})
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.name) + ", chunks of " + std::to_string(chunkSize));
        lines.clear();
        nextContinuity.clear();
        MPEGTSDemuxer demuxer;
        Output out;
        attach(demuxer, out);
        // The closing units come on counters that follow whatever the case used.
        const Bytes stream = concat({pat(), pmt({{0x1B, 0x100}, {0x06, 0x101}}), c.media,
                                     packet(0x100, true, pes(0xE0, 6000, {1}), c.videoNext),
                                     packet(0x101, true, pes(0xBD, 4500, {0x7F, 0xE0, 0x00}), c.audioNext),
                                     packet(0x100, true, pes(0xE0, 9000, {2}), c.videoNext + 1),
                                     packet(0x101, true, pes(0xBD, 6300, {0x7F, 0xE0, 0x00}), c.audioNext + 1), nullPacket()});
        for (std::size_t at = 0; at < stream.size(); at += chunkSize ? chunkSize : stream.size())
            demuxer.feed(std::span(stream).subspan(at, std::min(chunkSize ? chunkSize : stream.size(), stream.size() - at)));
        std::vector<Delivered> video = c.video;
        video.push_back({{1}, 6000});
        video.push_back({{2}, 9000}); // its stuffing shows its end
        std::vector<Delivered> audio = c.audio;
        audio.push_back({{}, 4500});
        EXPECT_EQ(out.video, video);
        EXPECT_EQ(out.audio, audio);
        EXPECT_EQ(out.videoLosses, c.videoLosses);
        EXPECT_EQ(demuxer.droppedIncompleteUnits(), c.dropped);
        const bool logged = std::find_if(lines.begin(), lines.end(), [](const std::string& l) {
                                return l.find("unit(s) that lost packets") != std::string::npos;
                            }) != lines.end();
        EXPECT_EQ(logged, c.dropped > 0);
    }
}

// A packet with the adaptation field `field` (the bytes after its length byte) and `payload`
// behind it, which must fill the packet.
Bytes packetWithField(std::uint16_t pid, bool unitStart, const Bytes& field, const Bytes& payload)
{
    Bytes p{0x47, static_cast<std::uint8_t>((unitStart ? 0x40 : 0) | (pid >> 8)), static_cast<std::uint8_t>(pid & 0xFF),
            static_cast<std::uint8_t>(0x30 | (nextContinuity[pid]++ & 0x0F)), static_cast<std::uint8_t>(field.size())};
    p.insert(p.end(), field.begin(), field.end());
    p.insert(p.end(), payload.begin(), payload.end());
    EXPECT_EQ(p.size(), 188u);
    return p;
}

// A unit's packets cut where `cuts` say (offsets into `unit`); pieces short of 184 bytes are
// stuffed.
Bytes packetsCutAt(std::uint16_t pid, const Bytes& unit, std::vector<std::size_t> cuts)
{
    cuts.push_back(unit.size());
    Bytes out;
    std::size_t at = 0;
    for (const std::size_t cut : cuts) {
        const Bytes p = packet(pid, at == 0, Bytes(unit.begin() + static_cast<long>(at), unit.begin() + static_cast<long>(cut)));
        out.insert(out.end(), p.begin(), p.end());
        at = cut;
    }
    return out;
}

// A picture comes out as soon as its end shows, not when the next picture begins (a whole frame
// interval later on a live stream): when its PES_packet_length is reached, or when its packet
// is stuffed. The signs count once the writer has shown it keeps to them (the first picture
// waits); a writer that stuffs inside a unit, or whose length does not match, is read as
// before, unit for unit and byte for byte.
TEST_F(MPEGTSDemuxerTest, PictureComesOutAsSoonAsItsEndShows)
{
    const Bytes data = seededBytes(354, 4); // with a 14-byte header: two full packets
    struct Case {
        const char* name;
        std::function<Bytes(int)> unit; // the packets of picture i (PTS 3000 i)
        std::vector<std::size_t> counts; // pictures out after each of four units
        std::size_t cutShort = 0;        // the bytes of the one picture delivered short, if any
    };
    auto withLength = [&](int i, std::size_t declared) {
        Bytes p = pes(0xE0, 3000 * i, data);
        p[4] = static_cast<std::uint8_t>(declared >> 8);
        p[5] = static_cast<std::uint8_t>(declared & 0xFF);
        return p;
    };
    const Case cases[] = {
        {"stuffed last packet", [&](int i) { return packets(0x100, pes(0xE0, 3000 * i, seededBytes(300, 4))); }, {0, 2, 3, 4}},
        {"declared length, full packets", [&](int i) { return packets(0x100, withLength(i, data.size() + 8)); }, {0, 2, 3, 4}},
        {"neither sign", [&](int i) { return packets(0x100, pes(0xE0, 3000 * i, data)); }, {0, 1, 2, 3}},
        {"stuffing inside the unit", [&](int i) { return packetsCutAt(0x100, pes(0xE0, 3000 * i, data), {100, 284}); },
         {0, 1, 2, 3}},
        {"the length outranks stuffing", [&](int i) { return packetsCutAt(0x100, withLength(i, data.size() + 8), {100, 284}); },
         {0, 2, 3, 4}},
        {"a length shorter than the data", [&](int i) { return packetsCutAt(0x100, withLength(i, 20), {100, 284}); },
         {0, 1, 2, 3}},
        // Kept for two pictures, then broken: the picture that broke it goes out short, the rest
        // of it is dropped, and the next picture waits for its successor again.
        {"a writer that stops keeping to it",
         [&](int i) {
             return i < 2 ? packets(0x100, pes(0xE0, 3000 * i, seededBytes(300, 4)))
                          : packetsCutAt(0x100, pes(0xE0, 3000 * i, data), {100, 284});
         },
         {0, 2, 3, 3}, 100 - 14},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        nextContinuity.clear();
        MPEGTSDemuxer demuxer;
        Output out;
        attach(demuxer, out);
        demuxer.feed(concat({pat(), pmt({{0x1B, 0x100}})}));
        std::vector<std::size_t> counts;
        std::vector<Delivered> expected;
        for (int i = 0; i < 4; ++i) {
            const Bytes unit = c.unit(i);
            demuxer.feed(unit); // in step: the last packet is read without waiting for the next
            counts.push_back(out.video.size());
            // The unit's data as sent: its packets' payloads behind the PES header.
            Bytes sent;
            for (std::size_t at = 0; at < unit.size(); at += 188) {
                const std::size_t start = (unit[at + 3] & 0x20) ? 5 + unit[at + 4] : 4;
                sent.insert(sent.end(), unit.begin() + static_cast<long>(at + start), unit.begin() + static_cast<long>(at + 188));
            }
            expected.push_back({Bytes(sent.begin() + 14, sent.end()), 3000 * i});
        }
        EXPECT_EQ(counts, c.counts);
        expected.resize(counts.back());
        if (c.cutShort > 0) expected.back().data.resize(c.cutShort);
        EXPECT_EQ(out.video, expected);
    }
}

// Stuffing is told from the fields an adaptation field may carry: a PCR, an OPCR, a splice
// countdown, private data or an extension of its own length fill a field without stuffing. A
// picture in one packet behind such a field comes out only when the next one begins.
TEST_F(MPEGTSDemuxerTest, StuffingIsToldFromTheAdaptationFields)
{
    const Bytes pcr{0x00, 0x00, 0x01, 0x00, 0x7E, 0x00};
    struct Case {
        const char* name;
        Bytes field; // after the length byte
        bool stuffed;
    };
    const Case cases[] = {
        {"a length byte alone (one byte of stuffing)", {}, true},
        {"flags alone", {0x00}, false},
        {"random access flag", {0x40}, false},
        {"PCR", concat({{0x50}, pcr}), false},
        {"PCR and stuffing", concat({{0x50}, pcr, {0xFF, 0xFF}}), true},
        {"OPCR", concat({{0x08}, pcr}), false},
        {"PCR and OPCR", concat({{0x18}, pcr, pcr}), false},
        {"splice countdown", {0x04, 0x05}, false},
        {"private data", {0x02, 0x03, 0xAA, 0xBB, 0xCC}, false},
        {"private data and stuffing", {0x02, 0x01, 0xAA, 0xFF}, true},
        {"extension", {0x01, 0x02, 0x00, 0x00}, false},
        {"PCR, private data and extension", concat({{0x13}, pcr, {0x01, 0xAA, 0x01, 0x00}}), false},
        {"private data running past the field", {0x02, 0x09}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        nextContinuity.clear();
        MPEGTSDemuxer demuxer;
        Output out;
        attach(demuxer, out);
        // Two stuffed pictures show that this writer stuffs only the ends of units.
        demuxer.feed(concat({pat(), pmt({{0x1B, 0x100}}), packet(0x100, true, pes(0xE0, 1, {1})),
                             packet(0x100, true, pes(0xE0, 2, {2}))}));
        ASSERT_EQ(out.video.size(), 2u);
        const Bytes data = seededBytes(184 - 1 - c.field.size() - 14, 7);
        demuxer.feed(packetWithField(0x100, true, c.field, pes(0xE0, 3, data)));
        EXPECT_EQ(out.video.size(), c.stuffed ? 3u : 2u);
        demuxer.feed(packet(0x100, true, pes(0xE0, 4, {4})));
        ASSERT_GE(out.video.size(), 3u);
        EXPECT_EQ(out.video[2], (Delivered{data, 3}));
    }
}

// Over a live link the muxer's pictures come out one by one as their last packet arrives, each
// before any packet of the next one, whether their length is declared (up to 64 KB) or not.
TEST_F(MPEGTSDemuxerTest, TheMuxersPicturesComeOutWithTheirLastPacket)
{
    Writer writer(V::h264, A::opus);
    const std::size_t sizes[] = {500, 1000, 70'000, 176, 3000, 100'000, 184 * 3, 1};
    for (std::size_t i = 0; i < std::size(sizes); ++i) {
        writer.video(seededBytes(sizes[i], static_cast<std::uint8_t>(i)), 3000 * static_cast<std::int64_t>(i));
        writer.advance(std::chrono::milliseconds(33));
    }
    const Bytes stream = writer.bytes();
    MPEGTSDemuxer demuxer;
    std::vector<std::size_t> startsSeen; // video units begun when each picture came out
    std::size_t starts = 0;
    demuxer.onVideoFrame = [&](std::span<const std::uint8_t>, std::int64_t) { startsSeen.push_back(starts); };
    for (std::size_t at = 0; at < stream.size(); at += 188) {
        const std::uint16_t pid = static_cast<std::uint16_t>(((stream[at + 1] & 0x1F) << 8) | stream[at + 2]);
        if (pid == 0x100 && (stream[at + 1] & 0x40)) ++starts;
        demuxer.feed(std::span(stream).subspan(at, 188));
    }
    // The first picture waits for the second to begin; every later one comes out with its own.
    std::vector<std::size_t> expected{2};
    for (std::size_t i = 2; i <= std::size(sizes); ++i) expected.push_back(i);
    EXPECT_EQ(startsSeen, expected);
}

// An empty span with no data behind it (what a default span or an empty vector gives) is a
// chunk like any other: nothing happens, and the carried bytes stay. Handing its null pointer
// to memcpy was undefined behaviour, which the sanitizer build stops on.
TEST_F(MPEGTSDemuxerTest, EmptyChunkWithoutData)
{
    const Bytes stream = concat({pat(), pmt({{0x1B, 0x100}}), packet(0x100, true, pes(0xE0, 90, {1, 2, 3})),
                                 packet(0x100, true, pes(0xE0, 180, {4})), nullPacket()});
    MPEGTSDemuxer demuxer;
    Output out;
    attach(demuxer, out);
    demuxer.feed({});
    demuxer.feed(std::span(stream).first(400)); // leaves part of a packet behind
    demuxer.feed(std::span<const std::uint8_t>());
    demuxer.feed(Bytes{});
    demuxer.feed(std::span(stream).subspan(400));
    EXPECT_EQ(out, demux(Bytes(stream.begin(), stream.end() - 188)));
    EXPECT_EQ(out.video.size(), 2u);
}

// Other writers put several Opus packets in one PES (ffmpeg about five). Each comes out with
// its own PTS: the PES PTS plus the durations of the packets before it, read from their TOC
// bytes. Only the first used to come out.
TEST_F(MPEGTSDemuxerTest, EveryOpusPacketOfAGroupedPES)
{
    auto framed = [](const Bytes& opus) {
        Bytes out{0x7F, 0xE0};
        out.insert(out.end(), opus.size() / 255, 0xFF);
        out.push_back(static_cast<std::uint8_t>(opus.size() % 255));
        out.insert(out.end(), opus.begin(), opus.end());
        return out;
    };
    struct Case {
        const char* name;
        Bytes toc;              // the first bytes of each packet
        std::vector<std::int64_t> offsets; // PTS of each delivered packet after the PES PTS
    };
    const Case cases[] = {
        // config 31 is CELT 20 ms; code 0 one frame
        {"CELT 20 ms, one frame each", {0xF8, 0xF8, 0xF8, 0xF8, 0xF8}, {0, 1800, 3600, 5400, 7200}},
        // config 16 CELT 2.5 ms, 17 5 ms, 18 10 ms; config 1 SILK 20 ms, 3 SILK 60 ms; 13 hybrid 20 ms
        {"every frame duration", {0x80, 0x88, 0x90, 0x08, 0x18, 0x68, 0x60}, {0, 225, 675, 1575, 3375, 8775, 10575}},
        // code 1 and 2: two frames; code 3: the count in the next byte
        {"frame count codes", {0xF9, 0xFA, 0xFB, 0xF8}, {0, 3600, 7200, 7200 + 3 * 1800}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        nextContinuity.clear();
        Bytes data;
        std::vector<Delivered> expected;
        for (std::size_t i = 0; i < c.toc.size(); ++i) {
            Bytes opus = seededBytes(40 + i * 70, static_cast<std::uint8_t>(i)); // past a packet, and past 255
            opus[0] = c.toc[i];
            opus[1] = 0x03; // the frame count of a code-3 packet
            const Bytes f = framed(opus);
            data.insert(data.end(), f.begin(), f.end());
            expected.push_back({opus, 1'000'000 + c.offsets[i]});
        }
        const Output out = demux(concat({pat(), pmt({{0x1B, 0x100}, {0x06, 0x101}}), packets(0x101, pes(0xBD, 1'000'000, data)),
                                         packet(0x101, true, pes(0xBD, 2'000'000, framed({0xF8})))}));
        EXPECT_EQ(out.audio, expected);
    }

    // A packet whose duration cannot be read ends the group: what follows would have no time.
    nextContinuity.clear();
    const Output cut = demux(concat({pat(), pmt({{0x1B, 0x100}, {0x06, 0x101}}),
                                     packet(0x101, true, pes(0xBD, 900, concat({framed({0xF8, 1}), framed({}), framed({0xF8, 2})}))),
                                     packet(0x101, true, pes(0xBD, 2'000'000, framed({0xF8})))}));
    EXPECT_EQ(cut.audio, (std::vector<Delivered>{{{0xF8, 1}, 900}, {{}, 2700}}));
}

// reset() forgets the program, the open units and a carried partial packet.
TEST_F(MPEGTSDemuxerTest, ResetForgetsEverything)
{
    MPEGTSDemuxer demuxer;
    Output out;
    attach(demuxer, out);
    const Bytes unit = packet(0x100, true, pes(0xE0, 1, {1}));
    demuxer.feed(concat({pat(), pmt({{0x1B, 0x100}}), unit, nullPacket()}));
    demuxer.feed(std::span(unit).first(100));
    demuxer.reset();
    demuxer.feed(std::span(unit).subspan(100));
    demuxer.feed(concat({packet(0x100, true, pes(0xE0, 2, {2})), packet(0x100, true, pes(0xE0, 3, {3})), nullPacket()}));
    EXPECT_TRUE(out.video.empty());
    demuxer.feed(concat({pat(), pmt({{0x1B, 0x100}}), packet(0x100, true, pes(0xE0, 4, {4})),
                         packet(0x100, true, pes(0xE0, 5, {5})), nullPacket()}));
    EXPECT_EQ(out.video, (std::vector<Delivered>{{{4}, 4}, {{5}, 5}}));
    EXPECT_EQ(out.codecs, (std::vector{MPEGTSDemuxer::VideoCodec::h264, MPEGTSDemuxer::VideoCodec::h264}));
}

} // namespace
} // namespace velmora
