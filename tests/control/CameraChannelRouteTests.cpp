/*
 * Checks how an inbound channel message is sorted into a route from its name, sender and data.
 * Each row is built into a message and routed with "cam" as the camera's own client id, which is
 * why rows sent by "cam" expect a drop. No state is kept between rows.
 */
#include "Velmora/control/CameraChannelRoute.h"

#include "Velmora/platform/ably/Message.h"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

namespace velmora {
namespace {

using nlohmann::json;
using R = CameraChannelRoute;

TEST(CameraChannelRoute, InboundMessages)
{
    // The text in what is printed on a failure, as all rows share one check.
    struct Case {
        const char* what;
        std::string name;
        std::string clientId;
        json data;
        R route;
    };
    // An empty sender does not stop a control request, and a status request needs neither lease
    // nor time stamp. A command must have an object with a text type: the number 3 or a bare
    // string is dropped. Chat made of white space alone is dropped too.
    const std::vector<Case> cases = {
        {"status request, no lease, no ts", "producer:command", "anyone", {{"type", "camera:requestStatus"}},
         R::statusRequest},
        {"stream start", "producer:command", "op", {{"type", "camera:startStream"}}, R::gatedCommand},
        {"zoom goes to the gate, which drops it", "producer:command", "op", {{"type", "camera:setZoom"}},
         R::gatedCommand},
        {"own echo", "producer:command", "cam", {{"type", "camera:requestStatus"}}, R::drop},
        {"command without type", "producer:command", "op", json::object(), R::drop},
        {"type not text", "producer:command", "op", {{"type", 3}}, R::drop},
        {"data not an object", "producer:command", "op", json("camera:startStream"), R::drop},
        {"no name", "", "op", {{"type", "camera:requestStatus"}}, R::drop},
        {"control request", "controller:controlRequest", "", json::object(), R::controlRequest},
        {"heartbeat", "controller:heartbeat", "op", json::object(), R::leaseMessage},
        {"release", "controller:release", "op", json::object(), R::leaseMessage},
        {"chat line", "camera:viewerMessage", "v", {{"message", "hi"}}, R::viewerMessage},
        {"blank chat line", "camera:viewerMessage", "v", {{"message", " \n"}}, R::drop},
        {"talkback is another component's", "camera:talkback", "v", json::object(), R::drop},
        {"own state echo", "camera:state", "cam", json::object(), R::drop},
    };
    for (const auto& c : cases) {
        ably::Message m;
        m.name = c.name;
        m.clientId = c.clientId;
        m.data = c.data;
        EXPECT_EQ(cameraChannelRoute(m, "cam"), c.route) << c.what;
    }
}

} // namespace
} // namespace velmora
