// The timings of a CONNECTED frame, in both wire formats, as the connection will use them:
// values a hostile or broken service may send (NaN, infinities, negatives, numbers beyond any
// integer) must come out as a default or a bound, never reach an integer cast unchecked.
#include "Velmora/platform/ably/ConnectionDetails.h"
#include "Velmora/platform/ably/WireCodec.h"

#include <gtest/gtest.h>
#include <msgpack.hpp>

#include <cstring>
#include <optional>

namespace velmora::ably {
namespace {

using namespace std::chrono_literals;
using Format = WireCodec::Format;

// What a timing should become.
enum class Expect { byDefault, bound, exact };

// One row of the table: the same timing spelled for both formats, and what it should become.
// `exact` is read only for Expect::exact, so the other rows leave it at zero. An empty spelling
// means that both fields are left out of the frame.
struct Value {
    const char* name;
    const char* json;    // the value as JSON text; nullptr where JSON cannot spell it
    std::string msgpack; // the value as MessagePack bytes
    Expect expect;
    std::chrono::milliseconds exact{0};
};

std::string float64(double d)
{
    std::uint64_t bits;
    // Copying the bytes reads the representation without breaking the aliasing rules, as a pointer
    // cast would.
    std::memcpy(&bits, &d, sizeof bits);
    std::string bytes(1, static_cast<char>(0xcb));
    // The shifts run 56, 48, down to 0, and the cast keeps the low eight bits of each, so the
    // order does not depend on the machine's own byte order.
    for (int i = 0; i < 8; ++i) bytes += static_cast<char>(bits >> (56 - 8 * i));
    return bytes;
}

// The same layout with the 32-bit marker 0xca and four bytes: 1.0f would give ca 3f 80 00 00. It
// lets a NaN reach the decoder at the narrower width too.
std::string float32(float f)
{
    std::uint32_t bits;
    std::memcpy(&bits, &f, sizeof bits);
    std::string bytes(1, static_cast<char>(0xca));
    for (int i = 0; i < 4; ++i) bytes += static_cast<char>(bits >> (24 - 8 * i));
    return bytes;
}

template <class T>
std::string packed(const T& value)
{
    // The library picks the shortest encoding for an integer, so the rows also vary in width: 1 is
    // the single byte 01, while 20000 is cd 4e 20.
    msgpack::sbuffer buffer;
    msgpack::pack(buffer, value);
    return std::string(buffer.data(), buffer.size());
}

// CONNECTED whose maxIdleInterval and connectionStateTtl are both `value` (absent when empty).
std::string connectedFrame(Format format, const std::string& value)
{
    if (format == Format::json) {
        // With "20000" the details end in "maxIdleInterval":20000,"connectionStateTtl":20000. The
        // value goes in unquoted, so a row for text must bring its own quotes.
        std::string timings = value.empty() ? "" : R"(,"maxIdleInterval":)" + value + R"(,"connectionStateTtl":)" + value;
        return R"({"action":4,"connectionId":"c1","connectionDetails":{"connectionKey":"c1!k")" + timings + "}}";
    }
    msgpack::sbuffer buffer;
    msgpack::packer<msgpack::sbuffer> pk(buffer);
    pk.pack_map(3);
    pk.pack(std::string("action"));
    pk.pack(4);
    pk.pack(std::string("connectionId"));
    pk.pack(std::string("c1"));
    pk.pack(std::string("connectionDetails"));
    // A MessagePack map states its number of pairs up front. It must match what follows: the key
    // alone is one pair, the key with both timings is three.
    pk.pack_map(value.empty() ? 1 : 3);
    pk.pack(std::string("connectionKey"));
    pk.pack(std::string("c1!k"));
    if (!value.empty()) {
        for (const char* key : {"maxIdleInterval", "connectionStateTtl"}) {
            pk.pack(std::string(key));
            // The value is already encoded, so its bytes go in raw. Packing them again would wrap
            // them as a string, and every row would then test text.
            buffer.write(value.data(), value.size());
        }
    }
    return std::string(buffer.data(), buffer.size());
}

TEST(ConnectionDetails, TimingsAreDefaultedOrBoundedInBothFormats)
{
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    // The edges are the point here: 0.5 truncates to 0 ms and so counts as no value, while 1 is
    // kept. 86400000 is a valid number but above both upper bounds, and a number inside a string
    // or an object is not dug out.
    const Value values[] = {
        {"absent", "", "", Expect::byDefault},
        {"ordinary", "20000", packed(20000), Expect::exact, 20000ms},
        {"fraction truncated", "20000.9", float64(20000.9), Expect::exact, 20000ms},
        {"one millisecond", "1", packed(1), Expect::exact, 1ms},
        {"NaN", nullptr, float64(nan), Expect::byDefault},
        {"NaN as float32", nullptr, float32(std::numeric_limits<float>::quiet_NaN()), Expect::byDefault},
        {"signalling NaN", nullptr, float64(std::numeric_limits<double>::signaling_NaN()), Expect::byDefault},
        {"infinity", nullptr, float64(inf), Expect::byDefault},
        {"minus infinity", nullptr, float64(-inf), Expect::byDefault},
        {"zero", "0", packed(0), Expect::byDefault},
        {"minus zero", "-0.0", float64(-0.0), Expect::byDefault},
        {"under a millisecond", "0.5", float64(0.5), Expect::byDefault},
        {"negative", "-15000", packed(-15000), Expect::byDefault},
        {"lowest integer", "-9223372036854775808", packed(std::numeric_limits<std::int64_t>::min()), Expect::byDefault},
        {"largest integer", "18446744073709551615", packed(std::numeric_limits<std::uint64_t>::max()), Expect::bound},
        {"largest signed integer", "9223372036854775807", packed(std::numeric_limits<std::int64_t>::max()), Expect::bound},
        {"huge double", "1e300", float64(1e300), Expect::bound},
        {"largest double", "1.7976931348623157e308", float64(std::numeric_limits<double>::max()), Expect::bound},
        {"a day", "86400000", packed(86400000), Expect::bound},
        {"text", R"("15000")", packed(std::string("15000")), Expect::byDefault},
        {"null", "null", packed(msgpack::type::nil_t()), Expect::byDefault},
        {"true", "true", packed(true), Expect::byDefault},
        {"object", R"({"ms":15000})", packed(std::map<std::string, int>{{"ms", 15000}}), Expect::byDefault},
    };
    for (const Value& v : values) {
        for (const Format format : {Format::json, Format::msgpack}) {
            // This also keeps a null pointer from being turned into a std::string below, which is
            // undefined.
            if (format == Format::json && !v.json) continue;
            SCOPED_TRACE(std::string(v.name) + " in " + WireCodec::formatName(format));
            const std::string frame = connectedFrame(format, format == Format::json ? v.json : v.msgpack);
            const auto message = WireCodec::decode(frame, format);
            // The frame itself must decode however odd the timing is; the lines below dereference
            // both results, so a failure has to end the test here.
            ASSERT_TRUE(message && message->connectionDetails);
            const auto details = ConnectionDetails::parse(*message->connectionDetails);
            // A bad timing must not cost the connection its key.
            EXPECT_EQ(details.connectionKey, "c1!k");
            // Both fields carry the same input, yet each has its own default and its own bound. An
            // exact row therefore needs a value inside the range of both.
            switch (v.expect) {
            case Expect::byDefault:
                EXPECT_EQ(details.maxIdleInterval, ConnectionDetails::defaultMaxIdleInterval);
                EXPECT_EQ(details.connectionStateTtl, ConnectionDetails::defaultConnectionStateTtl);
                break;
            case Expect::bound:
                EXPECT_EQ(details.maxIdleInterval, ConnectionDetails::maxMaxIdleInterval);
                EXPECT_EQ(details.connectionStateTtl, ConnectionDetails::maxConnectionStateTtl);
                break;
            case Expect::exact:
                EXPECT_EQ(details.maxIdleInterval, v.exact);
                EXPECT_EQ(details.connectionStateTtl, v.exact);
                break;
            }
            // A value the service sent but we did not take as it stood is named in the log line.
            EXPECT_EQ(details.corrections.empty(), v.expect == Expect::exact || std::string(v.name) == "absent")
                << details.corrections;
        }
    }
}

// Only an object holds details; anything else in its place gives the defaults and no key.
TEST(ConnectionDetails, NotAnObjectGivesTheDefaults)
{
    // The bare number and the one inside the array would be acceptable timings in the right place,
    // so this shows that they are not picked up from the wrong one.
    for (const auto& details : {nlohmann::json(nullptr), nlohmann::json(15000), nlohmann::json::array({15000})}) {
        const auto parsed = ConnectionDetails::parse(details);
        EXPECT_EQ(parsed.connectionKey, "");
        EXPECT_EQ(parsed.maxIdleInterval, ConnectionDetails::defaultMaxIdleInterval);
        EXPECT_EQ(parsed.connectionStateTtl, ConnectionDetails::defaultConnectionStateTtl);
    }
}

} // namespace
} // namespace velmora::ably
