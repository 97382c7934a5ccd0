// Our realtime client and the official JavaScript client (the `ably` npm package, a pinned
// version installed by this test into the build folder) in one channel of the stand-in: each
// sees the other's messages and presence with the same names, client ids and data, and the
// official client's member list follows a member of ours through each way of going.
#include "Velmora/platform/ably/DataEncoding.h"
#include "Velmora/platform/ably/Realtime.h"
#include "tests/support/ably/AblyJs.h"
#include "tests/support/ably/AblyStandIn.h"
#include "tests/support/qt/QtTestLoop.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <optional>

namespace velmora::ably {
namespace {

using json = nlohmann::json;
using testing::AblyJsScript;
using testing::AblyStandIn;
using testing::fetchedAblyJs;
using testing::QtTestLoop;

// The JavaScript peer process and the JSON lines it writes.
class JsPeer : public AblyJsScript {
public:
    JsPeer(const std::string& moduleFolder, int port, bool binary, const std::string& channel)
        : AblyJsScript(std::string(VELMORA_SOURCE_DIR) + "/tests/support/ably/js/peer.cjs",
                       {moduleFolder, std::to_string(port), binary ? "msgpack" : "json", channel, "js-peer",
                        AblyStandIn::testKey})
    {
    }
    const json* event(const std::string& kind, const std::string& name = {}) const
    {
        return find([&](const json& e) { return e.value("event", "") == kind && (name.empty() || e.value("name", "") == name); });
    }
};

bool waitForPeer(const std::function<bool()>& done) { return QtTestLoop::runUntil(done, std::chrono::seconds(30)); }

struct Formats {
    bool ours;
    bool theirs;
};

class AblyJsInterop : public ::testing::TestWithParam<Formats> {};

INSTANTIATE_TEST_SUITE_P(Formats, AblyJsInterop,
                         ::testing::Values(Formats{false, false}, Formats{true, true}, Formats{true, false}),
                         [](const auto& p) {
                             return std::string(p.param.ours ? "msgpack" : "json") + "_with_js_" +
                                    (p.param.theirs ? "msgpack" : "json");
                         });

TEST_P(AblyJsInterop, MessagesAndPresenceCrossBothWays)
{
    const auto ablyJs = fetchedAblyJs();
    if (ablyJs.folder.empty()) GTEST_SKIP() << "official JavaScript client unavailable: " << ablyJs.problem;
    QtTestLoop::install();
    AblyStandIn server;
    ASSERT_TRUE(server.start());
    const std::string name = "kivo:camera:interop room";

    ClientOptions options = server.clientOptions("ours");
    options.useBinaryProtocol = GetParam().ours;
    Realtime ours(options);
    auto channel = ours.channel(name);
    std::vector<Message> received;
    std::vector<PresenceMessage> presence;
    channel->subscribe([&](const Message& m) { received.push_back(m); });
    channel->presence().subscribe([&](const PresenceMessage& p) { presence.push_back(p); });
    const json ourPresence = {{"role", "ours"}, {"safe", 9007199254740991LL}, {"neg", -5}, {"pi", 3.14159},
                              {"none", nullptr}, {"nested", {{"list", {1, "two", false}}}}};
    channel->presence().enter(ourPresence);
    ASSERT_TRUE(waitForPeer([&] { return server.members(name).size() == 1; }));

    JsPeer js(ablyJs.folder, server.port(), GetParam().theirs, name);
    ASSERT_TRUE(waitForPeer([&] { return js.event("ready") || js.finished(); })) << "the JavaScript peer did not start";
    ASSERT_TRUE(js.event("ready")) << (js.events.empty() ? std::string("no output") : js.events.back().dump());

    // Their presence reaches us, with their client id, connection and data.
    const json theirPresence = {{"role", "js"}, {"n", 7}, {"nested", {{"x", {true, nullptr}}, {"s", "\xc3\xa9"}}}};
    auto theirEvent = [&]() -> const PresenceMessage* {
        for (const auto& p : presence)
            if (p.clientId == "js-peer") return &p;
        return nullptr;
    };
    ASSERT_TRUE(waitForPeer([&] { return theirEvent() != nullptr; }));
    EXPECT_EQ(theirEvent()->action, PresenceMessage::Action::enter);
    EXPECT_EQ(theirEvent()->connectionId, js.event("ready")->value("connectionId", ""));
    EXPECT_EQ(theirEvent()->data, theirPresence);

    // Our message reaches them with our name, client id and data.
    const json hello = {{"text", "hello"}, {"safe", -9007199254740991LL}, {"ratio", 0.1}, {"none", nullptr},
                        {"nested", {{"deep", {{"deeper", {1, 2.5, {{"k", "v"}}}}}}}}};
    channel->publish("ours:hello", hello);
    ASSERT_TRUE(waitForPeer([&] { return js.event("message", "ours:hello") != nullptr; }));
    const json& seen = *js.event("message", "ours:hello");
    EXPECT_EQ(seen["clientId"], "ours");
    EXPECT_EQ(seen["connectionId"], ours.connection().id());
    EXPECT_EQ(seen["data"], hello);

    // Their reply reaches us, echoing our data.
    ASSERT_TRUE(waitForPeer([&] {
        return std::any_of(received.begin(), received.end(), [](const Message& m) { return m.name == "js:reply"; });
    }));
    const Message& reply = *std::find_if(received.begin(), received.end(), [](const Message& m) { return m.name == "js:reply"; });
    EXPECT_EQ(reply.clientId, "js-peer");
    EXPECT_EQ(reply.data["echo"], hello);
    EXPECT_EQ(reply.data["n"], 42);
    EXPECT_EQ(reply.data["f"], 0.25);
    EXPECT_TRUE(reply.data["z"].is_null());
    EXPECT_EQ(reply.data["nested"], (json{{"a", {1, 2, {{"b", "c"}}}}}));

    // Each side's member list holds the other as it entered.
    std::optional<std::vector<PresenceMessage>> members;
    channel->presence().get([&](const std::vector<PresenceMessage>& list, const std::optional<Error>&) { members = list; });
    channel->publish("ours:members", json::object());
    ASSERT_TRUE(waitForPeer([&] { return members.has_value() && js.event("members"); }));
    ASSERT_EQ(members->size(), 2u);
    for (const auto& m : *members) {
        EXPECT_EQ(m.action, PresenceMessage::Action::present);
        EXPECT_EQ(m.data, m.clientId == "ours" ? ourPresence : theirPresence) << m.clientId;
    }
    const json& theirMembers = (*js.event("members"))["members"];
    ASSERT_EQ(theirMembers.size(), 2u);
    for (const auto& m : theirMembers) {
        EXPECT_EQ(m["action"], "present");
        if (m["clientId"] == "ours") {
            EXPECT_EQ(m["connectionId"], ours.connection().id());
            EXPECT_EQ(m["data"], ourPresence);
        }
    }
    const json* theirViewOfUs = js.find([](const json& e) { return e.value("event", "") == "presence" && e.value("clientId", "") == "ours"; });
    ASSERT_NE(theirViewOfUs, nullptr) << "the JavaScript peer never saw our presence";
    EXPECT_EQ((*theirViewOfUs)["data"], ourPresence);

    // They leave and close cleanly; we see the leave.
    channel->publish("ours:bye", json::object());
    ASSERT_TRUE(waitForPeer([&] { return js.finished() && presence.back().action == PresenceMessage::Action::leave; }));
    EXPECT_EQ(js.exitCode(), 0);
    EXPECT_EQ(presence.back().action, PresenceMessage::Action::leave);
    EXPECT_EQ(presence.back().clientId, "js-peer");
}

// How a member of ours stops being present.
enum class Going { leave, close, networkFault };

struct Departure {
    Going going;
    bool theirs; // the official client speaks MessagePack
    const char* name;
};

class AblyJsSeesMembersGo : public ::testing::TestWithParam<Departure> {};

INSTANTIATE_TEST_SUITE_P(Departures, AblyJsSeesMembersGo,
                         ::testing::Values(Departure{Going::leave, false, "explicit_leave_json"},
                                           Departure{Going::leave, true, "explicit_leave_msgpack"},
                                           Departure{Going::close, false, "connection_closed_json"},
                                           Departure{Going::close, true, "connection_closed_msgpack"},
                                           Departure{Going::networkFault, false, "connection_lost_json"},
                                           Departure{Going::networkFault, true, "connection_lost_msgpack"}),
                         [](const auto& p) { return std::string(p.param.name); });

// The official client orders a member's presence by its ids (and a leave the service makes for
// a gone connection by its time): the PRESENT of a SYNC, each UPDATE after it and the LEAVE must
// each be newer than the last, or it keeps a stale state, or keeps the member for ever.
TEST_P(AblyJsSeesMembersGo, MemberListFollowsEveryChangeToTheEnd)
{
    const auto ablyJs = fetchedAblyJs();
    if (ablyJs.folder.empty()) GTEST_SKIP() << "official JavaScript client unavailable: " << ablyJs.problem;
    QtTestLoop::install();
    AblyStandIn::Options serverOptions;
    serverOptions.presenceGrace = std::chrono::milliseconds(200);
    AblyStandIn server(serverOptions);
    ASSERT_TRUE(server.start());
    const std::string name = "kivo:camera:members";
    auto optionsFor = [&](const std::string& clientId, const std::string& key) {
        ClientOptions options;
        options.key = key;
        options.clientId = clientId;
        options.endpoint = server.endpoint();
        return options;
    };
    auto dataAtServer = [&]() -> std::optional<json> {
        for (const auto& m : server.members(name))
            if (m.clientId == "member") return DataEncoding::decode(m.data, m.encoding).data;
        return std::nullopt;
    };

    // The member has a key of its own, so that the stand-in can refuse its resume after a fault.
    const std::string memberKey = "vStand.kMembr:" + std::string(43, 'm');
    auto member = std::make_unique<Realtime>(optionsFor("member", memberKey));
    auto memberChannel = member->channel(name);
    memberChannel->presence().enter({{"v", 1}});
    ASSERT_TRUE(waitForPeer([&] { return dataAtServer() == json{{"v", 1}}; }));

    // The official client joins late: the member reaches it as PRESENT in the SYNC.
    JsPeer js(ablyJs.folder, server.port(), GetParam().theirs, name);
    ASSERT_TRUE(waitForPeer([&] { return js.event("ready") || js.finished(); })) << "the JavaScript peer did not start";
    ASSERT_TRUE(js.event("ready")) << (js.events.empty() ? std::string("no output") : js.events.back().dump());
    auto seen = [&](const std::string& action) {
        return js.find([&](const json& e) {
            return e.value("event", "") == "presence" && e.value("clientId", "") == "member" &&
                   e.value("action", "") == action;
        });
    };
    ASSERT_TRUE(waitForPeer([&] { return seen("present") != nullptr; }));

    // Our observer asks for the official client's member list; its request travels behind every
    // presence event the stand-in has sent before it.
    Realtime ours(optionsFor("ours", AblyStandIn::testKey));
    auto channel = ours.channel(name);
    auto membersSeen = [&](const std::string& tag) -> std::optional<json> {
        channel->publish("ours:members", {{"tag", tag}});
        auto answer = [&] {
            return js.find([&](const json& e) { return e.value("event", "") == "members" && e.value("tag", "") == tag; });
        };
        if (!waitForPeer([&] { return answer() != nullptr; })) return std::nullopt;
        return (*answer())["members"];
    };
    auto dataOf = [](const json& list, const std::string& clientId) -> std::optional<json> {
        for (const auto& m : list)
            if (m["clientId"] == clientId) return m["data"];
        return std::nullopt;
    };

    memberChannel->presence().update({{"v", 2}});
    memberChannel->presence().update({{"v", 3}});
    ASSERT_TRUE(waitForPeer([&] { return dataAtServer() == json{{"v", 3}}; }));
    const auto before = membersSeen("before");
    ASSERT_TRUE(before) << "the JavaScript peer did not list its members";
    EXPECT_EQ(dataOf(*before, "member"), (json{{"v", 3}})) << before->dump();
    EXPECT_TRUE(dataOf(*before, "js-peer")) << before->dump();

    switch (GetParam().going) {
    case Going::leave: memberChannel->presence().leave(nullptr); break;
    case Going::close: member->close(); break;
    case Going::networkFault:
        server.refuseKey(memberKey);
        server.dropConnections("member");
        break;
    }
    ASSERT_TRUE(waitForPeer([&] { return !dataAtServer(); })) << "the stand-in kept the member";
    const auto after = membersSeen("after");
    ASSERT_TRUE(after) << "the JavaScript peer did not list its members";
    EXPECT_FALSE(dataOf(*after, "member")) << after->dump();
    EXPECT_TRUE(dataOf(*after, "js-peer")) << after->dump();
    const json* leave = seen("leave");
    ASSERT_NE(leave, nullptr) << "the JavaScript peer saw no leave";
    EXPECT_EQ((*leave)["data"], (json{{"v", 3}}));

    channel->publish("ours:bye", json::object());
    ASSERT_TRUE(waitForPeer([&] { return js.finished(); }));
    EXPECT_EQ(js.exitCode(), 0);
}

} // namespace
} // namespace velmora::ably
