#include "Velmora/media/codec/VideoAccessUnitParser.h"

#include <gtest/gtest.h>

namespace velmora {
namespace {

using Bytes = std::vector<std::uint8_t>;
using Codec = TransportProfile::VideoCodec;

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

struct Collector {
    std::vector<SampleBufferRef> samples;
    void attach(VideoAccessUnitParser& d)
    {
        d.onCompressedSample = [this](const SampleBufferRef& s) { samples.push_back(s); };
    }
};

const Bytes sps = {0x67, 0x64, 0x00, 0x1F, 0xAC};
const Bytes pps = {0x68, 0xEE, 0x3C, 0x80};
const Bytes idr = {0x65, 0x88, 0x84, 0x00, 0x33};

// The sample stays Annex-B (each unit behind a four-byte start code, whatever the stream used),
// without the parameter sets, SEI and delimiters, which the description and nobody need.
TEST(VideoAccessUnitParser, H264AccessUnitBecomesOneAnnexBSample)
{
    VideoAccessUnitParser parser(Codec::h264);
    Collector out;
    out.attach(parser);
    parser.parse(annexB({{0x65, 0x01}}), 0); // before any parameter sets: discarded
    const Bytes unit = annexB({{0x09, 0xF0}, sps, pps, {0x06, 0x05, 0x01}, idr});
    parser.parse(unit, 90000);
    ASSERT_EQ(out.samples.size(), 1u);
    const auto& s = *out.samples[0];
    EXPECT_EQ(s.data(), (Bytes{0, 0, 0, 1, 0x65, 0x88, 0x84, 0x00, 0x33}));
    EXPECT_EQ(s.formatDescription()->nalUnitHeaderLength, VideoFormatDescription::annexB);
    EXPECT_EQ(s.formatDescription()->parameterSets, (std::vector<Bytes>{sps, pps}));
    EXPECT_EQ(s.presentationTimeStamp(), MediaTime(90000, 90000));
    EXPECT_EQ(s.attachments().at("DisplayImmediately"), AttachmentValue(true));

    // Identical parameter sets do not rebuild the description; a changed one does.
    const auto first = parser.formatDescription();
    parser.parse(unit, 93000);
    EXPECT_EQ(parser.formatDescription(), first);
    parser.parse(annexB({Bytes{0x67, 0x64, 0x00, 0x28}, idr}), 96000);
    EXPECT_NE(parser.formatDescription(), first);
    EXPECT_EQ(out.samples.size(), 3u);

    // Parameter sets alone refresh the description and make no sample.
    parser.parse(annexB({sps, pps}), 99000);
    EXPECT_EQ(out.samples.size(), 3u);

    // Three-byte start codes come out as four-byte ones.
    parser.parse(annexB({idr, {0x01, 0x9A, 0x02}}, true), 102000);
    ASSERT_EQ(out.samples.size(), 4u);
    EXPECT_EQ(out.samples[3]->data(), annexB({idr, {0x01, 0x9A, 0x02}}));
}

TEST(VideoAccessUnitParser, HevcNeedsAllThreeParameterSetsAndDropsSeiAndDelimiters)
{
    const Bytes vps = {0x40, 0x01, 0x0C}, hsps = {0x42, 0x01, 0x01}, hpps = {0x44, 0x01, 0xC1};
    const Bytes slice = {0x26, 0x01, 0xAF};
    VideoAccessUnitParser parser(Codec::hevc);
    Collector out;
    out.attach(parser);
    parser.parse(annexB({{0x46, 0x01, 0x50}, hsps, hpps, slice}), 0); // no VPS
    EXPECT_TRUE(out.samples.empty());
    parser.parse(annexB({{0x46, 0x01, 0x50}, vps, {0x4E, 0x01, 0x05}, slice, {0x50, 0x01, 0x07}}), 3000);
    ASSERT_EQ(out.samples.size(), 1u);
    EXPECT_EQ(out.samples[0]->data(), (Bytes{0, 0, 0, 1, 0x26, 0x01, 0xAF}));
    EXPECT_EQ(out.samples[0]->formatDescription()->parameterSets, (std::vector<Bytes>{vps, hsps, hpps}));
}

// After a lost unit the parser passes nothing up to the next key frame of any kind; parameter
// sets seen meanwhile still count, but do not make a key frame. Samples that are not key
// frames are marked "NotSync", key frames are not.
TEST(VideoAccessUnitParser, AfterALossWaitsForTheNextKeyFrame)
{
    const Bytes vps = {0x40, 0x01, 0x0C}, hsps = {0x42, 0x01, 0x01}, hpps = {0x44, 0x01, 0xC1};
    struct Case {
        const char* name;
        Codec codec;
        std::vector<Bytes> parameterSets;
        std::vector<Bytes> keys;  // the kinds of key frame
        std::vector<Bytes> inter; // frames that are not key frames
    };
    const std::vector<Case> cases = {
        {"H.264", Codec::h264, {sps, pps}, {idr}, {{0x41, 0x9A}, {0x01, 0x9A}, {0x21, 0x9A}}},
        // IDR_W_RADL, IDR_N_LP, CRA, BLA_W_LP; TRAIL_R, TRAIL_N, RASL_N.
        {"HEVC", Codec::hevc, {vps, hsps, hpps},
         {{0x26, 0x01, 0xAF}, {0x28, 0x01, 0xAF}, {0x2A, 0x01, 0xAF}, {0x20, 0x01, 0xAF}},
         {{0x02, 0x01, 0xD0}, {0x00, 0x01, 0xD0}, {0x12, 0x01, 0xD0}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        VideoAccessUnitParser parser(c.codec);
        Collector out;
        out.attach(parser);
        std::vector<Bytes> first = c.parameterSets;
        first.push_back(c.keys[0]);
        Bytes start;
        for (const auto& unit : first) {
            const auto one = annexB({unit});
            start.insert(start.end(), one.begin(), one.end());
        }
        parser.parse(start, 0);
        for (const auto& inter : c.inter) parser.parse(annexB({inter}), 3000);
        ASSERT_EQ(out.samples.size(), 1 + c.inter.size());
        EXPECT_FALSE(out.samples[0]->attachments().contains("NotSync"));
        for (std::size_t i = 1; i < out.samples.size(); ++i)
            EXPECT_EQ(out.samples[i]->attachments().at("NotSync"), AttachmentValue(true));

        for (const auto& key : c.keys) {
            out.samples.clear();
            const auto skippedBefore = parser.skippedFrames();
            parser.waitForKeyFrame();
            for (const auto& inter : c.inter) parser.parse(annexB({inter}), 6000);
            parser.parse(annexB({c.parameterSets.back(), c.inter[0]}), 9000);
            EXPECT_TRUE(out.samples.empty());
            EXPECT_TRUE(parser.awaitingKeyFrame());
            EXPECT_EQ(parser.skippedFrames(), skippedBefore + c.inter.size() + 1);

            parser.parse(annexB({key}), 12000);
            parser.parse(annexB({c.inter[0]}), 15000);
            EXPECT_FALSE(parser.awaitingKeyFrame());
            ASSERT_EQ(out.samples.size(), 2u) << "the key frame and the inter frame after it";
            EXPECT_EQ(out.samples[0]->presentationTimeStamp(), MediaTime(12000, 90000));
            EXPECT_EQ(out.samples[0]->data(), annexB({key}));
            EXPECT_FALSE(out.samples[0]->attachments().contains("NotSync"));
        }
    }
}

TEST(VideoAccessUnitParser, SplitsAtThreeAndFourByteStartCodes)
{
    struct Case {
        const char* name;
        Bytes data;
        std::vector<Bytes> units;
    };
    const std::vector<Case> cases = {
        {"3-byte", annexB({{0x65, 1}, {0x41, 2}}, true), {{0x65, 1}, {0x41, 2}}},
        {"leading garbage", Bytes{0xAB, 0xCD, 0, 0, 0, 1, 0x65, 1}, {{0x65, 1}}},
        {"no start code", Bytes{0x65, 1, 2, 3}, {}},
        {"extra zero stays with the unit before", Bytes{0, 0, 1, 0x65, 1, 0, 0, 0, 0, 1, 0x41}, {{0x65, 1, 0}, {0x41}}},
        {"empty units skipped", Bytes{0, 0, 0, 1, 0, 0, 0, 1, 0x41, 7}, {{0x41, 7}}},
        {"start code at the end", Bytes{0, 0, 1, 0x41, 0, 0, 1}, {{0x41}}},
    };
    for (const Case& c : cases) EXPECT_EQ(VideoAccessUnitParser::splitAnnexB(c.data), c.units) << c.name;
}

} // namespace
} // namespace velmora
