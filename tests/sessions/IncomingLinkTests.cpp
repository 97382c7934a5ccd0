// The link grammar: which opened links set a pending code, with or without the share flag,
// and which are ignored.
#include "Velmora/sessions/IncomingLink.h"

#include <gtest/gtest.h>

namespace velmora {
namespace {

// Each link goes through IncomingLink::parse with the same web host, and a row expecting nullopt
// means the link is refused whole, not partly read.
TEST(IncomingLink, TheGrammarRowByRow)
{
    // Passed to parse as a bare host name. The https rows must match it exactly, so
    // "WEB.example.com" is refused although only its case differs.
    const std::string web = "web.example.com";
    // The second value of an expected IncomingLink is the share flag. "watch" sets it alone, while
    // "join" and "iphone" need the query to be exactly "mode=share": adding "&x=1" refuses the
    // link. The percent-encoded row spells 123456 and is still refused, so the digits must stand
    // literally in the link.
    const std::pair<std::string, std::optional<IncomingLink>> cases[] = {
        {"velmora-camera://watch/123456", IncomingLink{"123456", true}},
        {"velmora-camera://join/123456", IncomingLink{"123456", false}},
        {"velmora-camera://join/123456?mode=share", IncomingLink{"123456", true}},
        {"velmora-camera://watch/123456?mode=share", IncomingLink{"123456", true}},
        {"velmora-camera://join/123456/", IncomingLink{"123456", false}}, // a trailing "/" adds no component
        {"https://web.example.com/iphone/123456", IncomingLink{"123456", false}},
        {"https://web.example.com/iphone/123456?mode=share", IncomingLink{"123456", true}},
        {"velmora-camera://join/12345", std::nullopt},
        {"velmora-camera://join/1234567", std::nullopt},
        {"velmora-camera://join/12345a", std::nullopt},
        {"velmora-camera://join/%31%32%33%34%35%36", std::nullopt},
        {"velmora-camera://join/123456?mode=view", std::nullopt},
        {"velmora-camera://join/123456?mode=share&x=1", std::nullopt},
        {"velmora-camera://join/123456#x", std::nullopt},
        {"velmora-camera://Join/123456", std::nullopt},
        {"Velmora-Camera://join/123456", std::nullopt},
        {"velmora-camera://open/123456", std::nullopt},
        {"velmora-camera://join/a/123456", std::nullopt},
        {"velmora-camera://join", std::nullopt},
        {"https://web.example.com/watch/123456", std::nullopt},
        {"https://web.example.com/iphone/123456/extra", std::nullopt},
        {"http://web.example.com/iphone/123456", std::nullopt},
        {"https://evil.example.com/iphone/123456", std::nullopt},
        {"https://WEB.example.com/iphone/123456", std::nullopt},
        {"https://web.example.com/iPhone/123456", std::nullopt},
        {"", std::nullopt},
    };
    // EXPECT_EQ does not stop the loop, so one run reports each row that fails, labelled by its
    // link.
    for (const auto& [url, expected] : cases) EXPECT_EQ(IncomingLink::parse(url, web), expected) << url;
}

} // namespace
} // namespace velmora
