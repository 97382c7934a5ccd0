// The stored record and the service's replies decode strictly (a required key absent, null or
// mistyped fails the whole record) except for the capability flags, and a stored record reads
// back equal to what was written.
#include "Velmora/sessions/SessionRecordCoding.h"

#include <gtest/gtest.h>

namespace velmora {
namespace {

// Code, sharing and the endpoints are all filled in, so a value lost while writing or reading
// makes the records unequal. Tests needing less clear parts of their own copy.
RedeemedDeviceRecord fullRecord()
{
    RedeemedDeviceRecord r;
    r.deviceToken = "tok-1";
    r.tenant = "acme";
    r.capabilities = {true, false, true};
    r.endpoints = {"srt://live.example:8890?streamid=publish:acme/cam", "acme/cam", "srt://rec", "https://ctl",
                   "https://clean", 4, 2};
    // The quotes and the non-ASCII letter force the encoder to escape or carry them correctly and
    // the decoder to restore them.
    r.label = "Studio \"A\" \u00e9";
    // The long fraction checks that the time is written with enough digits to read back equal; a
    // rounded print would break the comparison.
    r.redeemedAt = 787654321.123456789;
    r.code = "123456";
    r.sharing = CameraShareIdentity{CameraSessionMode::openShare, CameraSessionRole::source, "123456",
                                    "https://web.example.com/s/123456"};
    return r;
}

TEST(SessionRecordCoding, StoredRecordsReadBackEqual)
{
    RedeemedDeviceRecord minimal = fullRecord();
    minimal.code.reset();
    minimal.sharing.reset();
    // Only srtUrl stays, the one endpoint a record cannot do without; the other six are empty.
    minimal.endpoints = {"srt://h?streamid=x", {}, {}, {}, {}, {}, {}};
    for (const auto& record : {fullRecord(), minimal}) {
        const std::string text = encodeDeviceRecord(record);
        auto back = decodeDeviceRecord(text);
        // Has to be an ASSERT, since value() below is meaningful only after a successful decode.
        ASSERT_TRUE(back.ok()) << back.error().message << "\n" << text;
        EXPECT_EQ(back.value(), record);
    }
    // Absent optionals leave their keys out.
    const std::string text = encodeDeviceRecord(minimal);
    // The quotes are part of the search, so a key is matched and not similar text inside a value,
    // such as "streamid" in the SRT URL.
    for (const char* key : {"\"code\"", "\"sharing\"", "\"streamId\"", "\"maxDevices\""})
        EXPECT_EQ(text.find(key), std::string::npos) << key;
}

// Apart from the last two rows, which are not records at all, each refused row has a single field
// missing or wrong, so that field alone explains the refusal.
TEST(SessionRecordCoding, StoredRecordShapes)
{
    const std::string endpoints = R"("endpoints":{"srtUrl":"srt://h?streamid=x"})";
    // Leaves the object open after a comma: each row using it adds the remaining keys and the
    // closing brace.
    const std::string head = R"({"deviceToken":"t","tenant":"acme","label":"L","redeemedAt":1.5,)";
    struct Case {
        const char* name;
        std::string json;
        bool decodes;
    };
    // For an optional key, null counts as absent: maxDevices null decodes, while "4" and 1.5 are
    // refused instead of being converted. Mode and role must match their stored spelling exactly,
    // so "open_share" and "Source" fail. The sharing code "1" is accepted, so decoding does not
    // demand six digits there.
    const Case cases[] = {
        {"minimal", head + R"("capabilities":{},)" + endpoints + "}", true},
        {"capabilities as an array", head + R"("capabilities":[],)" + endpoints + "}", false},
        {"no capabilities", head + endpoints + "}", false},
        {"endpoints without srtUrl", head + R"("capabilities":{},"endpoints":{}})", false},
        {"maxDevices as a string", head + R"("capabilities":{},"endpoints":{"srtUrl":"s","maxDevices":"4"}})", false},
        {"maxDevices null", head + R"("capabilities":{},"endpoints":{"srtUrl":"s","maxDevices":null}})", true},
        {"maxDevices fractional", head + R"("capabilities":{},"endpoints":{"srtUrl":"s","maxDevices":1.5}})", false},
        {"token null", R"({"deviceToken":null,"tenant":"a","label":"L","redeemedAt":1,"capabilities":{},)" + endpoints + "}",
         false},
        {"date as text", R"({"deviceToken":"t","tenant":"a","label":"L","redeemedAt":"2024","capabilities":{},)" + endpoints +
                             "}",
         false},
        {"code as a number", head + R"("capabilities":{},"code":123456,)" + endpoints + "}", false},
        {"sharing mode with underscore",
         head + R"("capabilities":{},"sharing":{"mode":"open_share","role":"source","code":"1","shareURL":"https://h/s"},)" +
             endpoints + "}",
         false},
        {"sharing unknown role",
         head + R"("capabilities":{},"sharing":{"mode":"open-share","role":"Source","code":"1","shareURL":"https://h/s"},)" +
             endpoints + "}",
         false},
        {"sharing URL not a URL",
         head + R"("capabilities":{},"sharing":{"mode":"open-share","role":"source","code":"1","shareURL":"http://[::1"},)" +
             endpoints + "}",
         false},
        {"sharing well formed",
         head + R"("capabilities":{},"sharing":{"mode":"closed-request","role":"viewer","code":"1","shareURL":"https://h/s"},)" +
             endpoints + "}",
         true},
        {"not an object", "[1,2]", false},
        {"not JSON", "{deviceToken", false},
    };
    for (const auto& c : cases) EXPECT_EQ(decodeDeviceRecord(c.json).ok(), c.decodes) << c.name;
}

TEST(SessionRecordCoding, CapabilityFlagsAreLenient)
{
    // The expected flags stand in the order srt, record, atem. Only a JSON true sets one: "true"
    // as text, 1, null and a missing key all read as false, and unknown keys are ignored.
    const std::pair<const char*, RedeemCapabilities> cases[] = {
        {R"({"srt":true})", {true, false, false}},
        {R"({"srt":"true","record":1,"atem":null})", {false, false, false}},
        {R"({"srt":true,"record":true,"atem":true,"extra":[]})", {true, true, true}},
    };
    for (const auto& [text, expected] : cases) {
        auto caps = decodeCapabilities(text);
        ASSERT_TRUE(caps.ok()) << text;
        EXPECT_EQ(caps.value(), expected) << text;
    }
    // The leniency covers the flags, not their container, which must be an object.
    EXPECT_FALSE(decodeCapabilities("[]").ok());
}

TEST(SessionRecordCoding, SuccessReplyTakesTheTransportBlock)
{
    auto reply = decodeRedeemSuccessResponse(
        R"({"ok":true,"deviceToken":"t","tenant":"a","capabilities":{"srt":true},
            "transport":{"srtUrl":"srt://h?streamid=publish:p","recordUrl":"r"},"maxDevices":3,"controlUrl":null})");
    ASSERT_TRUE(reply.ok()) << reply.error().message;
    EXPECT_EQ(reply->transport.srtUrl, "srt://h?streamid=publish:p");
    // The decoder does not fill streamId from the streamid inside srtUrl; it stays empty unless
    // the reply has the key.
    EXPECT_FALSE(reply->transport.streamId);
    EXPECT_EQ(reply->transport.recordUrl, "r");
    EXPECT_EQ(reply->maxDevices, 3);
    // An explicit null reads as no value, like a missing key.
    EXPECT_FALSE(reply->controlUrl);
    EXPECT_FALSE(decodeRedeemSuccessResponse(R"({"ok":true,"deviceToken":"t","tenant":"a","capabilities":{}})").ok());
    // Here ok is text and the reply fails, unlike a capability flag, which would just read as
    // false.
    EXPECT_FALSE(decodeRedeemSuccessResponse(
                     R"({"ok":"yes","deviceToken":"t","tenant":"a","capabilities":{},"transport":{"srtUrl":"s"}})")
                     .ok());
}

TEST(SessionRecordCoding, PendingClosureListsRoundTrip)
{
    auto second = fullRecord();
    // A different token makes the two entries distinguishable, so the comparison of the second one
    // below also checks their order.
    second.deviceToken = "tok-2";
    const auto text = encodeDeviceRecordList({fullRecord(), second});
    auto back = decodeDeviceRecordList(text);
    ASSERT_TRUE(back.ok());
    // Stops the test before the index below could run past a shorter list.
    ASSERT_EQ(back->size(), 2u);
    EXPECT_EQ((*back)[1], second);
    // One incomplete entry fails the whole list; it is not skipped.
    EXPECT_FALSE(decodeDeviceRecordList(R"([{"deviceToken":"t"}])").ok());
}

} // namespace
} // namespace velmora
