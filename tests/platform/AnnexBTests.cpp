#include "Velmora/platform/AnnexB.h"

#include <gtest/gtest.h>

#include <random>

namespace velmora {
namespace {

using Bytes = std::vector<std::uint8_t>;

std::vector<Bytes> copies(const std::vector<std::span<const std::uint8_t>>& units)
{
    std::vector<Bytes> out;
    for (auto u : units) out.emplace_back(u.begin(), u.end());
    return out;
}

// Where each unit lies in `data`: its offset and size.
std::vector<std::pair<std::size_t, std::size_t>> places(const Bytes& data, const std::vector<std::span<const std::uint8_t>>& units)
{
    std::vector<std::pair<std::size_t, std::size_t>> out;
    for (auto u : units) out.emplace_back(std::size_t(u.data() - data.data()), u.size());
    return out;
}

// The splitter as it first was, testing every position in turn: what split() must still give.
std::vector<std::pair<std::size_t, std::size_t>> bytewiseSplit(const Bytes& b)
{
    const std::size_t n = b.size();
    auto codeAt = [&](std::size_t i) -> std::size_t {
        if (i + 3 < n && b[i] == 0 && b[i + 1] == 0 && b[i + 2] == 0 && b[i + 3] == 1) return 4;
        if (i + 2 < n && b[i] == 0 && b[i + 1] == 0 && b[i + 2] == 1) return 3;
        return 0;
    };
    std::vector<std::pair<std::size_t, std::size_t>> units;
    std::size_t pos = 0;
    while (pos < n && codeAt(pos) == 0) ++pos;
    while (pos < n) {
        const std::size_t code = codeAt(pos);
        if (code == 0) {
            ++pos;
            continue;
        }
        const std::size_t start = pos + code;
        if (start >= n) break;
        std::size_t end = start;
        while (end < n && codeAt(end) == 0) ++end;
        if (end > start) units.emplace_back(start, end - start);
        pos = end;
    }
    return units;
}

// split() finds start codes by looking for their 01 bytes; it cuts every stream exactly where
// testing each position does: three- and four-byte codes, runs of zeros, codes back to back,
// at the very start and end, and many streams of few distinct bytes.
TEST(AnnexB, SplitCutsWhereEveryPositionTestedWould)
{
    std::vector<Bytes> streams = {
        {},
        {1},
        {0, 0, 1},
        {0, 0, 0, 1},
        {0, 0, 1, 0x65},
        {0, 0, 0, 1, 0x65, 0, 0, 1, 0x41},
        {0, 0, 0, 0, 0, 1, 0x65, 0, 0, 0, 0, 1, 0x41, 0},
        {0x65, 1, 0, 1, 0, 0, 1, 0, 0, 0, 1},
        {0, 0, 1, 0, 0, 1, 0, 0, 0, 1, 0, 0, 1},
        {0, 1, 0, 0, 2, 0, 0, 1, 1, 0, 0, 0, 0, 1, 1},
        {0, 0, 1, 0x65, 2, 3, 0, 0},
        {0, 0, 0, 1, 0, 0, 0},
    };
    std::mt19937 random(58);
    const std::uint8_t alphabet[] = {0, 0, 0, 0, 1, 1, 2, 0x65};
    for (int i = 0; i < 20000; ++i) {
        Bytes b(random() % 48);
        for (auto& byte : b) byte = alphabet[random() % std::size(alphabet)];
        streams.push_back(std::move(b));
    }
    for (const auto& stream : streams) {
        ASSERT_EQ(places(stream, annexb::split(stream)), bytewiseSplit(stream))
            << ::testing::PrintToString(stream);
    }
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
