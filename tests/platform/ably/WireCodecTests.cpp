/*
 * Checks that WireCodec turns protocol messages into JSON or MessagePack frames and back without
 * loss, and that it refuses broken frames. DataEncoding is tested beside it because the two work
 * in layers: DataEncoding turns a payload into text plus an encoding name, and WireCodec then
 * carries both inside a frame. Reading goes the other way, the frame first and then the payload's
 * encoding chain. The cases share two builders, a payload of awkward values and a message that
 * carries it, and otherwise keep no state between them.
 */
#include "Velmora/platform/ably/DataEncoding.h"
#include "Velmora/platform/ably/WireCodec.h"

#include <gtest/gtest.h>
#include <msgpack.hpp>

#include <limits>

namespace velmora::ably {
namespace {

using json = nlohmann::json;
using Format = WireCodec::Format;
using Action = ProtocolMessage::Action;

// Data whose values a careless codec loses: 64-bit integers at both ends, doubles that need
// every digit, null, nesting, non-ASCII text.
json richData()
{
    // The unsigned maximum does not fit a signed 64-bit integer, so a codec with one integer type
    // would change it. 5e-324 is the smallest double above zero, and the text mixes UTF-8
    // sequences of two, three and four bytes.
    return json{
        {"ts", std::numeric_limits<std::int64_t>::max()},
        {"min", std::numeric_limits<std::int64_t>::min()},
        {"big", std::numeric_limits<std::uint64_t>::max()},
        {"tenth", 0.1},
        {"tiny", 5e-324},
        {"whole", 3.0},
        {"none", nullptr},
        {"flag", false},
        {"nested", {{"list", {1, -2, 2.5, nullptr, "x", json::object()}}, {"empty", json::array()}}},
        {"text", "Caf\xc3\xa9 \xe2\x80\x99 \xf0\x9f\x8e\xa5"},
    };
}

// The order of the two items matters to the tests: messages[0] holds the rich data as encoded
// text, messages[1] holds raw bytes with no encoding.
ProtocolMessage sampleMessage()
{
    auto m = ProtocolMessage::of(Action::message, "kivo:camera:acme/cam 2");
    m.id = "conn-1:7";
    m.connectionId = "conn-1";
    m.channelSerial = "abc:12";
    m.msgSerial = 7;
    m.timestamp = 1700000000123;
    // Two flags are combined, so a codec that kept just one of them would fail the comparison.
    m.flags = ProtocolMessage::hasPresence | ProtocolMessage::resumed;
    Message a;
    a.name = "camera:state";
    a.clientId = "kivo-camera-mac-1-1700000000";
    // Data and encoding must be copied as a pair, since the reader needs the encoding's name to
    // turn the text back into the object.
    auto encoded = DataEncoding::encode(richData());
    a.data = encoded.data;
    a.encoding = encoded.encoding;
    m.messages.push_back(a);
    Message b;
    b.name = "bytes";
    b.data = json::binary({0, 1, 2, 255});
    m.messages.push_back(b);
    return m;
}

// Every field survives a round trip in both formats; binary data come back binary in msgpack
// and as base64 text with the encoding saying so in JSON, and decode to the same bytes.
TEST(WireCodec, RoundTripInBothFormats)
{
    auto presence = ProtocolMessage::of(Action::sync, "kivo:watch:123456");
    presence.channelSerial = "sync1:";
    PresenceMessage p;
    p.action = PresenceMessage::Action::present;
    p.clientId = "viewer";
    p.connectionId = "c2";
    p.id = "c2:0:0";
    p.timestamp = 42;
    p.data = DataEncoding::encode(json{{"room", "abc"}, {"streaming", true}}).data;
    // Written by hand because only the data was taken from encode() above; "json" is what encode()
    // reports for an object.
    p.encoding = "json";
    presence.presence.push_back(p);

    auto connected = ProtocolMessage::of(Action::connected);
    connected.connectionId = "c9";
    connected.connectionDetails = json{{"connectionKey", "k!1"}, {"maxIdleInterval", 15000}};
    auto nack = ProtocolMessage::of(Action::nack);
    nack.msgSerial = 3;
    nack.count = 2;
    nack.error = ErrorInfo{40160, 401, "Channel denied"};

    for (const Format format : {Format::json, Format::msgpack}) {
        SCOPED_TRACE(WireCodec::formatName(format));
        for (const auto& original : {sampleMessage(), presence, connected, nack}) {
            auto decoded = WireCodec::decode(WireCodec::encode(original, format), format);
            // Stops the test here on failure, as the lines below dereference the optional.
            ASSERT_TRUE(decoded.has_value());
            if (format == Format::json && original.action == Action::message) {
                // The binary message comes back as base64 text; decoding restores the bytes.
                auto& bytes = decoded->messages[1];
                EXPECT_EQ(bytes.encoding, "base64");
                EXPECT_EQ(DataEncoding::decode(bytes.data, bytes.encoding).data, original.messages[1].data);
                // JSON has no binary type, so this item cannot equal the original as it stands.
                // Once its bytes are checked, the original form is put back, and the comparison
                // below can still cover the rest of the message.
                bytes.data = original.messages[1].data;
                bytes.encoding.clear();
            }
            EXPECT_EQ(*decoded, original);
        }
    }
}

// Message data keep every value and type exactly through either format and back to JSON,
// also when a peer sends them as a MessagePack map rather than JSON text (msgpack-c alone
// would write the double 3.0 as the integer 3).
TEST(WireCodec, ObjectDataSurviveExactly)
{
    auto raw = sampleMessage();
    // Puts the object itself in place of its JSON text and clears the encoding, so the codec has
    // to pack the values one by one rather than carry a string.
    raw.messages[0].data = richData();
    raw.messages[0].encoding.clear();
    auto decodedRaw = WireCodec::decode(WireCodec::encode(raw, Format::msgpack), Format::msgpack);
    ASSERT_TRUE(decodedRaw.has_value());
    // Compared as text because the JSON library's == treats 3 and 3.0 as equal, while dump()
    // writes them differently and so shows a changed number type.
    EXPECT_EQ(decodedRaw->messages[0].data.dump(), richData().dump());

    for (const Format format : {Format::json, Format::msgpack}) {
        auto decoded = WireCodec::decode(WireCodec::encode(sampleMessage(), format), format);
        ASSERT_TRUE(decoded.has_value());
        const auto& m = decoded->messages.at(0);
        const auto data = DataEncoding::decode(m.data, m.encoding);
        // An empty encoding means the whole chain was undone; a step that failed would still be
        // named here.
        EXPECT_EQ(data.encoding, "");
        EXPECT_EQ(data.data.dump(), richData().dump()) << WireCodec::formatName(format);
    }
}

// Frames shaped as the official client and the service write them.
TEST(WireCodec, ReadsPeerFrames)
{
    // The data field is a string that itself holds JSON, hence the escaped quotes. Decoding the
    // frame leaves it as text, and the "json" step then parses it.
    const std::string text =
        R"({"action":15,"id":"x:3","connectionId":"x","timestamp":1700000000000,"channel":"c",)"
        R"("messages":[{"name":"n","clientId":"js","data":"{\"a\":1,\"b\":[null,2.5]}","encoding":"json"}]})";
    auto fromText = WireCodec::decode(text, Format::json);
    ASSERT_TRUE(fromText.has_value());
    EXPECT_EQ(fromText->action, Action::message);
    ASSERT_EQ(fromText->messages.size(), 1u);
    EXPECT_EQ(DataEncoding::decode(fromText->messages[0].data, "json").data, (json{{"a", 1}, {"b", {nullptr, 2.5}}}));

    // MessagePack from JavaScript: large integers as float64, binary as bin, a map as data.
    msgpack::sbuffer buffer;
    msgpack::packer<msgpack::sbuffer> pk(buffer);
    // MessagePack states a map's size before its entries, so each count must match the pairs
    // packed after it: four here, three and two for the presence items. A field added without
    // raising its count would break the frame.
    pk.pack_map(4);
    pk.pack(std::string("action"));
    pk.pack(14);
    pk.pack(std::string("timestamp"));
    pk.pack_double(1700000000123.0);
    pk.pack(std::string("channel"));
    pk.pack(std::string("c"));
    pk.pack(std::string("presence"));
    pk.pack_array(2);
    pk.pack_map(3);
    pk.pack(std::string("action"));
    pk.pack(2);
    pk.pack(std::string("clientId"));
    pk.pack(std::string("js"));
    pk.pack(std::string("data"));
    pk.pack_map(1);
    pk.pack(std::string("k"));
    pk.pack_nil();
    pk.pack_map(2);
    pk.pack(std::string("action"));
    pk.pack(4);
    pk.pack(std::string("data"));
    // The header's length and the body's must agree.
    pk.pack_bin(2);
    pk.pack_bin_body("\x01\x02", 2);
    // The buffer is not null-terminated, so its size is passed along.
    auto fromBinary = WireCodec::decode(std::string_view(buffer.data(), buffer.size()), Format::msgpack);
    ASSERT_TRUE(fromBinary.has_value());
    EXPECT_EQ(fromBinary->timestamp, 1700000000123);
    ASSERT_EQ(fromBinary->presence.size(), 2u);
    EXPECT_EQ(fromBinary->presence[0].action, PresenceMessage::Action::enter);
    // A nil value must keep its key, not make the entry vanish.
    EXPECT_EQ(fromBinary->presence[0].data, (json{{"k", nullptr}}));
    EXPECT_EQ(fromBinary->presence[1].data, json::binary({1, 2}));
}

// For example, a depth of 2 gives "[[]]".
std::string deepJson(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// Hostile or broken frames are refused without throwing.
TEST(WireCodec, RefusesMalformedFrames)
{
    struct Case {
        const char* what;
        std::string frame;
        Format format;
    };
    // The brackets balance and the action is a valid one, so the depth is what is left to refuse.
    const std::string deep = R"({"action":15,"messages":[{"data":)" + deepJson(200) + "}]}";
    std::string truncated = WireCodec::encode(sampleMessage(), Format::msgpack);
    truncated.resize(truncated.size() / 2);
    // The raw MessagePack cases give their length explicitly, because a string built from the
    // literal alone would end at its first zero byte. The action 1e300 is a valid JSON number that
    // no integer type can hold, so its range has to be checked before any conversion.
    const Case cases[] = {
        {"empty", "", Format::json},
        {"not an object", "[1,2]", Format::json},
        {"no action", "{}", Format::json},
        {"action out of range", R"({"action":18})", Format::json},
        {"negative action", R"({"action":-1})", Format::json},
        {"action as text", R"({"action":"4"})", Format::json},
        {"fractional action", R"({"action":4.5})", Format::json},
        {"huge action", R"({"action":1e300})", Format::json},
        {"message not an object", R"({"action":15,"messages":[3]})", Format::json},
        {"unknown presence action", R"({"action":14,"presence":[{"action":9}]})", Format::json},
        {"nesting too deep", deep, Format::json},
        {"truncated text", R"({"action":15,"messages":[)", Format::json},
        {"truncated msgpack", truncated, Format::msgpack},
        {"msgpack extension type", std::string("\xd4\x01\x00", 3), Format::msgpack},
        {"msgpack map with integer key", std::string("\x81\x01\x02", 3), Format::msgpack},
        {"msgpack array claims 2^32-1 items", std::string("\xdd\xff\xff\xff\xff", 5), Format::msgpack},
        {"msgpack trailing bytes", WireCodec::encode(ProtocolMessage::of(Action::heartbeat), Format::msgpack) + "x",
         Format::msgpack},
    };
    for (const auto& c : cases) EXPECT_FALSE(WireCodec::decode(c.frame, c.format).has_value()) << c.what;

    std::string deepPack(200, '\x91'); // 200 nested one-element arrays
    // The innermost value completes the frame, so it cannot be refused as cut short.
    deepPack += '\x01';
    EXPECT_FALSE(WireCodec::decode(deepPack, Format::msgpack).has_value()) << "msgpack nesting too deep";
}

// Encodings are undone from the outermost step in; an unknown step stops and stays visible.
TEST(DataEncoding, DecodesEncodingChains)
{
    struct Case {
        json data;
        std::string encoding;
        json expected;
        std::string remaining;
    };
    // In "json/utf-8/base64" the last name is the outermost step: base64 gives bytes, utf-8 makes
    // them text, json parses the text into {"a":1}. With the cipher chain, json is undone first
    // and the unknown cipher step remains. "!!!" fails at base64, so json is never tried and both
    // data and chain come back unchanged.
    const Case cases[] = {
        {"{\"a\":1}", "json", json{{"a", 1}}, ""},
        {"eyJhIjoxfQ==", "json/utf-8/base64", json{{"a", 1}}, ""},
        {"aGk=", "utf-8/base64", "hi", ""},
        {"AAE=", "base64", json::binary({0, 1}), ""},
        {"{\"a\":1}", "cipher+aes-128-cbc/json", json{{"a", 1}}, "cipher+aes-128-cbc"},
        {"not json", "json", "not json", "json"},
        {"!!!", "json/base64", "!!!", "json/base64"},
        {"plain", "", "plain", ""},
    };
    for (const auto& c : cases) {
        const auto decoded = DataEncoding::decode(c.data, c.encoding);
        // Data and remaining encoding are checked together, since a failed step shows only in the
        // encoding while the data stay as they were.
        EXPECT_EQ(decoded.data, c.expected) << c.encoding;
        EXPECT_EQ(decoded.encoding, c.remaining) << c.encoding;
    }
    EXPECT_EQ(DataEncoding::encode(json{{"a", 1}}).encoding, "json");
    // Plain text needs no step to undo, so it carries no encoding.
    EXPECT_EQ(DataEncoding::encode("text").encoding, "");
}

} // namespace
} // namespace velmora::ably
