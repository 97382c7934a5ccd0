#include "Velmora/platform/AnnexB.h"

#include <gtest/gtest.h>

namespace velmora {
namespace {

using Bytes = std::vector<std::uint8_t>;

std::vector<Bytes> copies(const std::vector<std::span<const std::uint8_t>>& units)
{
    std::vector<Bytes> out;
    for (auto u : units) out.emplace_back(u.begin(), u.end());
    return out;
}

// Both sample forms give the same units and the same Annex-B bytes: the encoder's and the
// demuxer's start codes, and the length prefixes of 1, 2 and 4 bytes other producers use.
TEST(AnnexB, SampleFormsGiveTheSameUnits)
{
    const std::vector<Bytes> units = {{0x65, 0x88, 0x84}, {0x41, 0x9A}};
    const Bytes expected = {0, 0, 0, 1, 0x65, 0x88, 0x84, 0, 0, 0, 1, 0x41, 0x9A};
    struct Case {
        const char* name;
        Bytes data;
        int lengthSize;
    };
    const Case cases[] = {
        {"start codes", expected, 0},
        {"three-byte start codes", {0, 0, 1, 0x65, 0x88, 0x84, 0, 0, 1, 0x41, 0x9A}, 0},
        {"4-byte lengths", {0, 0, 0, 3, 0x65, 0x88, 0x84, 0, 0, 0, 2, 0x41, 0x9A}, 4},
        {"2-byte lengths", {0, 3, 0x65, 0x88, 0x84, 0, 2, 0x41, 0x9A}, 2},
        {"1-byte lengths", {3, 0x65, 0x88, 0x84, 2, 0x41, 0x9A}, 1},
        {"a zero length ends the data", {0, 0, 0, 3, 0x65, 0x88, 0x84, 0, 0, 0, 2, 0x41, 0x9A, 0, 0, 0, 0, 7}, 4},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto found = annexb::sampleUnits(c.data, c.lengthSize);
        ASSERT_TRUE(found.has_value());
        EXPECT_EQ(copies(*found), units);
        Bytes out = {0xAA};
        ASSERT_TRUE(annexb::appendSample(out, c.data, c.lengthSize));
        if (c.lengthSize == 0) {
            // Start-code samples are taken as they are, without a rewrite.
            Bytes asIs = {0xAA};
            asIs.insert(asIs.end(), c.data.begin(), c.data.end());
            EXPECT_EQ(out, asIs);
        } else {
            Bytes withHead = {0xAA};
            withHead.insert(withHead.end(), expected.begin(), expected.end());
            EXPECT_EQ(out, withHead);
        }
    }
}

// A length that runs past the data, or a length size no format has, is refused and leaves the
// output as it was.
TEST(AnnexB, MalformedLengthPrefixedSamplesAreRefused)
{
    const std::pair<Bytes, int> cases[] = {
        {{0, 0, 0, 2, 0x41, 0x01, 0, 0, 0, 9, 0x41}, 4},
        {{0, 5, 0x41}, 2},
        {{0, 0, 2, 0x41, 0x01}, 3},
        {{2, 0x41, 0x01}, 5},
    };
    for (const auto& [data, lengthSize] : cases) {
        EXPECT_FALSE(annexb::sampleUnits(data, lengthSize).has_value()) << lengthSize;
        Bytes out = {0xAA};
        EXPECT_FALSE(annexb::appendSample(out, data, lengthSize));
        EXPECT_EQ(out, Bytes{0xAA});
    }
}

} // namespace
} // namespace velmora
