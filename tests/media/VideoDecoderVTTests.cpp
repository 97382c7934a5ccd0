/*
 * Feeds hand-built Annex B access units to the decoder and checks the samples it hands out. Start
 * codes are split into units, parameter sets go into a format description, and the remaining
 * picture data leaves as one length-prefixed sample through the callback. The decoder keeps its
 * parameter sets between calls, so the order of the decode calls within a test matters.
 */
#include "Velmora/media/VideoDecoderVT.h"

#include <gtest/gtest.h>

namespace velmora {
namespace {

using Bytes = std::vector<std::uint8_t>;
using Codec = TransportProfile::VideoCodec;

// Puts a start code before each unit, four bytes long unless threeByte is set, so tests can list
// bare units.
Bytes annexB(std::initializer_list<Bytes> units, bool threeByte = false)
{
    Bytes out;
    for (const auto& u : units) {
        if (threeByte) out.insert(out.end(), {0, 0, 1});
        else out.insert(out.end(), {0, 0, 0, 1});
        out.insert(out.end(), u.begin(), u.end());
    }
    return out;
}

// Gathers what the decoder emits. The callback captures this, so a collector must stay in place
// and alive while its decoder is being fed. The tests read the samples right after decode()
// returns, without waiting.
struct Collector {
    std::vector<SampleBufferRef> samples;
    void attach(VideoDecoderVT& d)
    {
        d.onSampleBuffer = [this](const SampleBufferRef& s) { samples.push_back(s); };
    }
};

const Bytes sps = {0x67, 0x64, 0x00, 0x1F, 0xAC};
const Bytes pps = {0x68, 0xEE, 0x3C, 0x80};
const Bytes idr = {0x65, 0x88, 0x84, 0x00, 0x33};

TEST(VideoDecoderVT, H264AccessUnitBecomesOneLengthPrefixedSample)
{
    VideoDecoderVT decoder(Codec::h264);
    Collector out;
    out.attach(decoder);
    decoder.decode(annexB({{0x65, 0x01}}), 0); // before any parameter sets: discarded
    const Bytes unit = annexB({{0x09, 0xF0}, sps, pps, {0x06, 0x05, 0x01}, idr});
    decoder.decode(unit, 90000);
    ASSERT_EQ(out.samples.size(), 1u);
    const auto& s = *out.samples[0];
    // Only the picture unit is left, its start code replaced by a four-byte big-endian length:
    // five bytes give 0, 0, 0, 5.
    EXPECT_EQ(s.data(), (Bytes{0, 0, 0, 5, 0x65, 0x88, 0x84, 0x00, 0x33}));
    EXPECT_EQ(s.formatDescription()->parameterSets, (std::vector<Bytes>{sps, pps}));
    EXPECT_EQ(s.presentationTimeStamp(), MediaTime(90000, 90000));
    EXPECT_EQ(s.attachments().at("DisplayImmediately"), AttachmentValue(true));

    // Identical parameter sets do not rebuild the description; a changed one does.
    const auto first = decoder.formatDescription();
    decoder.decode(unit, 93000);
    EXPECT_EQ(decoder.formatDescription(), first);
    // Only the SPS is new; the PPS is remembered from earlier units, so the picture still makes
    // the third sample.
    decoder.decode(annexB({Bytes{0x67, 0x64, 0x00, 0x28}, idr}), 96000);
    EXPECT_NE(decoder.formatDescription(), first);
    EXPECT_EQ(out.samples.size(), 3u);

    // Parameter sets alone refresh the description and make no sample.
    decoder.decode(annexB({sps, pps}), 99000);
    EXPECT_EQ(out.samples.size(), 3u);
}

TEST(VideoDecoderVT, HevcNeedsAllThreeParameterSetsAndDropsSeiAndDelimiters)
{
    const Bytes vps = {0x40, 0x01, 0x0C}, hsps = {0x42, 0x01, 0x01}, hpps = {0x44, 0x01, 0xC1};
    const Bytes slice = {0x26, 0x01, 0xAF};
    VideoDecoderVT decoder(Codec::hevc);
    Collector out;
    out.attach(decoder);
    // The slice is lost, but the SPS and PPS are kept: the next call brings only the VPS and
    // completes the set.
    decoder.decode(annexB({{0x46, 0x01, 0x50}, hsps, hpps, slice}), 0); // no VPS
    EXPECT_TRUE(out.samples.empty());
    decoder.decode(annexB({{0x46, 0x01, 0x50}, vps, {0x4E, 0x01, 0x05}, slice, {0x50, 0x01, 0x07}}), 3000);
    ASSERT_EQ(out.samples.size(), 1u);
    EXPECT_EQ(out.samples[0]->data(), (Bytes{0, 0, 0, 3, 0x26, 0x01, 0xAF}));
    EXPECT_EQ(out.samples[0]->formatDescription()->parameterSets, (std::vector<Bytes>{vps, hsps, hpps}));
}

TEST(VideoDecoderVT, SplitsAtThreeAndFourByteStartCodes)
{
    struct Case {
        const char* name;
        Bytes data;
        std::vector<Bytes> units;
    };
    // Bytes before the first start code are dropped. In the extra zero row four zeros precede the
    // 1; the start code takes three of them and the first stays as the unit's last byte. Two
    // adjacent start codes, or one at the very end, yield no empty unit.
    const std::vector<Case> cases = {
        {"3-byte", annexB({{0x65, 1}, {0x41, 2}}, true), {{0x65, 1}, {0x41, 2}}},
        {"leading garbage", Bytes{0xAB, 0xCD, 0, 0, 0, 1, 0x65, 1}, {{0x65, 1}}},
        {"no start code", Bytes{0x65, 1, 2, 3}, {}},
        {"extra zero stays with the unit before", Bytes{0, 0, 1, 0x65, 1, 0, 0, 0, 0, 1, 0x41}, {{0x65, 1, 0}, {0x41}}},
        {"empty units skipped", Bytes{0, 0, 0, 1, 0, 0, 0, 1, 0x41, 7}, {{0x41, 7}}},
        {"start code at the end", Bytes{0, 0, 1, 0x41, 0, 0, 1}, {{0x41}}},
    };
    for (const Case& c : cases) EXPECT_EQ(VideoDecoderVT::splitAnnexB(c.data), c.units) << c.name;
}

} // namespace
} // namespace velmora
