// The one cleaning of peers' text: what a hostile name keeps, and the cut to a bound.
#include "base/PeerText.h"

#include <gtest/gtest.h>

namespace velmora {
namespace {

// Line breaks, controls and bidi marks vanish with nothing put in their place, so words on both
// sides of a line break join up.
TEST(PeerText, HostileTextKeepsOnlyOneLineOfReadableCharacters)
{
    struct Case {
        const char* name;
        std::string given;
        std::string kept;
    };
    // A byte that is not valid UTF-8 becomes one U+FFFD each instead of vanishing: the three bytes
    // of an encoded surrogate give three, the overlong slash gives two. An escape sequence loses
    // only its control byte, so its "[31m" stays as plain text.
    const Case cases[] = {
        {"plain", "Ann", "Ann"},
        {"markup stays as characters", "<b>Ann</b> & <img src=\"file:///dev/zero\">", "<b>Ann</b> & <img src=\"file:///dev/zero\">"},
        {"line breaks and tabs", "Ann\r\nBell\tCarr", "AnnBellCarr"},
        {"unicode line breaks", "Ann\u2028Bell\u2029\u0085Carr", "AnnBellCarr"},
        {"other controls", std::string("A\x01\x1b[31mB\x7f", 9) + "\u0090C", "A[31mBC"},
        {"bidi overrides and isolates", "\u202Egnp.exe\u202C \u2066x\u2069\u200F", "gnp.exe x"},
        {"trimmed", " \u00a0 Ann Bell \u3000", "Ann Bell"},
        {"invalid UTF-8", std::string("A\xff\xc3", 3) + "B" + std::string("\xed\xa0\x80", 3), "A\uFFFD\uFFFDB\uFFFD\uFFFD\uFFFD"},
        {"overlong slash", std::string("\xc0\xaf", 2), "\uFFFD\uFFFD"},
        {"only controls", "\n\r\t\u202E", ""},
        {"accents and emoji kept", "Zo\u00eb \U0001F600", "Zo\u00eb \U0001F600"},
    };
    // The limit of 1000 is longer than every input, so no case here is shaped by the cut.
    for (const auto& c : cases) EXPECT_EQ(cleanPeerText(c.given, 1000), c.kept) << c.name;
}

TEST(PeerText, CutCountsCharactersAndDropsTheCutsTrailingSpace)
{
    EXPECT_EQ(cleanPeerText(std::string(10'000, 'a'), 60), std::string(60, 'a'));
    // Each character takes two bytes, so a limit counted in bytes would keep only one of them.
    EXPECT_EQ(cleanPeerText("\u00e9\u00e9\u00e9", 2), "\u00e9\u00e9");
    // The first three characters are "ab " and the space is trimmed after the cut, which leaves
    // two.
    EXPECT_EQ(cleanPeerText("ab cd", 3), "ab");
    EXPECT_EQ(cleanPeerText("\u202E\u202Eabc", 2), "ab") << "removed characters do not count";
    EXPECT_EQ(cleanPeerName(std::string(10'000, 'n')), std::string(peerNameLimit, 'n'));
    EXPECT_EQ(cleanPeerName(std::string(100, 'n'), 40), std::string(40, 'n'));
    // A caller's limit can lower the bound but not raise it: 40 gives 40, while 500 still gives
    // peerNameLimit.
    EXPECT_EQ(cleanPeerName(std::string(100, 'n'), 500), std::string(peerNameLimit, 'n'));
}

// A toast's text: the start of a long line and an ellipsis, nothing added to a line that fits.
TEST(PeerText, AShortenedTextSaysItWasCut)
{
    struct Case {
        const char* name;
        std::string given;
        // Bounds the kept text alone; the ellipsis comes on top, so a cut at 5 shows six
        // characters.
        std::size_t limit;
        std::string shown;
    };
    const Case cases[] = {
        {"fits", "hello", 5, "hello"},
        {"cut", "hello there", 5, "hello\u2026"},
        {"cut before a space", "abc def", 3, "abc\u2026"},
        {"only trailing space left out", "abc   ", 3, "abc"},
        {"counted in characters", "\u00e9\u00e9\u00e9", 2, "\u00e9\u00e9\u2026"},
        {"cleaned first", "a\u202Eb\nc", 3, "abc"},
    };
    for (const auto& c : cases) EXPECT_EQ(shortPeerText(c.given, c.limit), c.shown) << c.name;
    EXPECT_EQ(shortPeerText(std::string(2000, 'x'), toastTextLimit), std::string(toastTextLimit, 'x') + "\u2026");
}

} // namespace
} // namespace velmora
