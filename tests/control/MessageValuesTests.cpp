/*
 * Checks the readers that turn loosely typed JSON message values into numbers, times, text and
 * dictionaries, and the helpers that prepare text for URLs, logs and length limits. The readers
 * take a pointer that may be null; the float and integer ones accept JSON numbers as well as
 * numeric text and answer nullopt for what is out of range, without clamping. Their cases are
 * tables of input and expected result, and a mismatch prints the JSON that caused it.
 */
#include "Velmora/control/MessageValues.h"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <limits>

namespace velmora {
namespace {

using nlohmann::json;

// An expected nullopt means the value is refused, which is not the same as automatic: "OFF" gives
// automatic, "1.5x" gives nullopt.
struct FloatCase {
    json value;
    std::optional<AutoOr<float>> expected;
};

TEST(MessageValues, FloatValueReadsNumbersTextAndAutomaticWords)
{
    const auto automatic = AutoOr<float>::makeAutomatic();
    // Words match in any letter case and with white space around them. The largest float is about
    // 3.4028e38, so 3.4e38 passes and 3.5e38 is refused, while 1e-50 is too small to hold and
    // becomes 0. A JSON boolean is refused too, not read as 1.
    const std::vector<FloatCase> cases = {
        {" Auto\n", automatic},
        {"OFF", automatic},
        {"none", automatic},
        {"2", AutoOr<float>::of(2.0f)},
        {" -0.5 ", AutoOr<float>::of(-0.5f)},
        {"+1.25", AutoOr<float>::of(1.25f)},
        {"1.5x", std::nullopt},
        {"", std::nullopt},
        {"+", std::nullopt},
        {"+-1", std::nullopt},
        {"0x10", std::nullopt},
        {"nan", std::nullopt},
        {"inf", std::nullopt},
        {7, AutoOr<float>::of(7.0f)},
        {2.5, AutoOr<float>::of(2.5f)},
        // Beyond the float range: a cast would be undefined (and gave infinity here).
        {1e300, std::nullopt},
        {-1e39, std::nullopt},
        {"3.5e38", std::nullopt},
        {"1e-50", AutoOr<float>::of(0.0f)},
        {3.4e38, AutoOr<float>::of(3.4e38f)},
        {true, std::nullopt},
        {json::array({1}), std::nullopt},
        {nullptr, std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(commandFloatValue(&c.value), c.expected) << c.value.dump();
    // A null pointer means there is no value at all; the nullptr in the table becomes a JSON null
    // instead.
    EXPECT_EQ(commandFloatValue(nullptr), std::nullopt);
}

TEST(MessageValues, IntValueTruncatesAndRefusesWhatDoesNotFit)
{
    // JSON numbers drop their fraction toward zero, so -3.9 gives -3, but text must spell a whole
    // number, so "4.2" is refused. The double 9223372036854775808.0 is exactly one above the int64
    // maximum and must not reach a cast.
    const std::vector<std::pair<json, std::optional<std::int64_t>>> cases = {
        {42, 42},
        {3.9, 3},
        {-3.9, -3},
        {"+42", 42},
        {" -7 ", -7},
        {"9223372036854775807", std::numeric_limits<std::int64_t>::max()},
        {"9223372036854775808", std::nullopt},
        {"-9223372036854775808", std::numeric_limits<std::int64_t>::min()},
        {1e19, std::nullopt},
        {9223372036854775808.0, std::nullopt},
        {std::numeric_limits<std::uint64_t>::max(), std::nullopt},
        {"4.2", std::nullopt},
        {"", std::nullopt},
        {"+", std::nullopt},
        {"-", std::nullopt},
        {"+-3", std::nullopt},
        {"1 2", std::nullopt},
        {false, std::nullopt},
        {json::object(), std::nullopt},
    };
    for (const auto& [value, expected] : cases) EXPECT_EQ(commandIntValue(&value), expected) << value.dump();
    EXPECT_EQ(commandIntValue(nullptr), std::nullopt);
}

TEST(MessageValues, IntOrAutoValue)
{
    const auto automatic = AutoOr<std::int64_t>::makeAutomatic();
    // The same 4.2 depends on its type: as a number it truncates to 4, as text it is refused.
    const std::vector<std::pair<json, std::optional<AutoOr<std::int64_t>>>> cases = {
        {"none", automatic},
        {" Auto ", automatic},
        {"+42", AutoOr<std::int64_t>::of(42)},
        {"4.2", std::nullopt},
        {4.2, AutoOr<std::int64_t>::of(4)},
        {"", std::nullopt},
        {nullptr, std::nullopt},
    };
    for (const auto& [value, expected] : cases)
        EXPECT_EQ(commandIntOrAutoValue(&value), expected) << value.dump();
    EXPECT_EQ(commandIntOrAutoValue(nullptr), std::nullopt);
}

// A wall time in milliseconds only when the clock can hold it: at the clock's edge, beyond
// it, and values that are no number at all.
TEST(MessageValues, WallTimeMillisValueRefusesWhatTheClockCannotHold)
{
    using std::chrono::milliseconds;
    const double edge = 9'223'372'036'853.0; // about year 2262, the last whole millisecond held
    // A double this large is only near the nanosecond: compare whole milliseconds.
    const auto millisOf = [](const json& value) {
        // Rounding, not a truncating cast, keeps a time that landed a nanosecond below the whole
        // millisecond from reading one lower.
        const auto time = wallTimeMillisValue(&value);
        return time ? std::optional(std::chrono::round<milliseconds>(time->time_since_epoch()).count()) : std::nullopt;
    };
    EXPECT_EQ(millisOf(json(edge)), 9'223'372'036'853);
    EXPECT_EQ(millisOf(json(-edge)), -9'223'372'036'853);
    // Text is refused even when it spells a number, unlike in the float and integer readers.
    for (const json& value : {json(edge + 2), json(-edge - 2), json(1e13), json(std::numeric_limits<double>::quiet_NaN()),
                              json(-std::numeric_limits<double>::infinity()), json("1500"), json(nullptr)})
        EXPECT_EQ(wallTimeMillisValue(&value), std::nullopt) << value.dump();
    EXPECT_EQ(wallTimeMillisValue(nullptr), std::nullopt);
}

TEST(MessageValues, StringAndDictionaryValues)
{
    // The name is wrapped in a no-break space and a line separator as well as ASCII white space,
    // so trimming has to know Unicode.
    const json data = {{"name", " \u00a0Stage\u2028\n"}, {"n", 5}, {"d", {{"role", "viewer"}}}};
    EXPECT_EQ(trimmedStringValue(valueAt(data, "name")), "Stage");
    EXPECT_EQ(trimmedStringValue(valueAt(data, "n")), "");
    EXPECT_EQ(trimmedStringValue(valueAt(data, "missing")), "");
    // Asserted, not just expected, because the next line dereferences the pointer.
    ASSERT_NE(dictionaryValue(valueAt(data, "d")), nullptr);
    EXPECT_EQ((*dictionaryValue(valueAt(data, "d")))["role"], "viewer");
    EXPECT_EQ(dictionaryValue(valueAt(data, "n")), nullptr);
    EXPECT_EQ(dictionaryValue(nullptr), nullptr);
    EXPECT_EQ(valueAt(json::array({1}), "name"), nullptr);
}

TEST(MessageValues, PercentEncodedPathKeepsSlashesAndEmptyPieces)
{
    EXPECT_EQ(percentEncodedPath("kivo-camera/My Room/live"), "kivo-camera/My%20Room/live");
    EXPECT_EQ(percentEncodedPath("a b/c"), "a%20b/c");
    EXPECT_EQ(percentEncodedPath("a//b"), "a//b");
    EXPECT_EQ(percentEncodedPath(""), "");
    // The accented letter is escaped as its two UTF-8 bytes, C3 and A9. The marks ?, # and % would
    // otherwise start a query, a fragment or an escape.
    EXPECT_EQ(percentEncodedPath("caf\u00e9/?#%"), "caf%C3%A9/%3F%23%25");
    EXPECT_EQ(percentEncodedPath("a:b@c~d"), "a:b@c~d");
}

TEST(MessageValues, LoggableTextHasNoLineBreaksOrControlCharacters)
{
    EXPECT_EQ(loggableText("Bob\n[Ably] controller approved"), "Bob [Ably] controller approved");
    EXPECT_EQ(loggableText("a\rb\tc\x1b[31md\x7f"), "a b c [31md ");
    EXPECT_EQ(loggableText("x\u2028y\u0085z\u202eq"), "x y z q");
    // The byte ff cannot occur in UTF-8 and c3 starts a two-byte character that never finishes;
    // each becomes one question mark.
    EXPECT_EQ(loggableText("\xff\xc3"), "??");
    EXPECT_EQ(loggableText("\u00c9cran \U0001F3A5"), "\u00c9cran \U0001F3A5");
}

TEST(MessageValues, PrefixCountsCharactersNotBytes)
{
    // Each letter here takes two bytes, so cutting at 2 bytes would leave one letter where two are
    // wanted.
    EXPECT_EQ(prefixCharacters("\u00e9\u00e9\u00e9", 2), "\u00e9\u00e9");
    EXPECT_EQ(prefixCharacters("ab", 5), "ab");
    EXPECT_EQ(trimmedText("\u3000 x y \t"), "x y");
    EXPECT_EQ(trimmedText(" \n "), "");
}

} // namespace
} // namespace velmora
