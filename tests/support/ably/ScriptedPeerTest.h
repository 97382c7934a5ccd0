// A test fixture with the official JavaScript client as participants on the messaging stand-in:
// it installs the pinned client (skipping the test when it cannot be had), starts the stand-in
// on loopback and runs tests/support/ably/js/scripted-peer.cjs as peers on one channel, each
// with the presence data it enters with. Header-only: it uses the test program's
// VELMORA_SOURCE_DIR.
//
// Threads: main thread; the stand-in and the peers' lines are served while the test runs the
// Qt event loop (waitFor).
#pragma once

#include "tests/support/ably/AblyJs.h"
#include "tests/support/ably/AblyStandIn.h"
#include "tests/support/qt/QtTestLoop.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <string>

namespace velmora::testing {

class ScriptedPeerTest : public ::testing::Test {
protected:
    /// Peers join `channel`.
    explicit ScriptedPeerTest(std::string channel) : peerChannel_(std::move(channel)) {}

    /// Skips the test without the JavaScript client; a fatal failure when the stand-in cannot
    /// start. A subclass's SetUp calls this first and returns when IsSkipped() or HasFatalFailure().
    void SetUp() override
    {
        js_ = fetchedAblyJs();
        if (js_.folder.empty()) GTEST_SKIP() << "official JavaScript client unavailable: " << js_.problem;
        QtTestLoop::install();
        ASSERT_TRUE(server_.start());
    }

    /// A JavaScript client on the channel that entered its presence with `presence`, ready to
    /// publish (a failure of the test when it does not start).
    std::unique_ptr<AblyJsScript> peer(const std::string& clientId, const nlohmann::json& presence)
    {
        auto script = std::make_unique<AblyJsScript>(
            std::string(VELMORA_SOURCE_DIR) + "/tests/support/ably/js/scripted-peer.cjs",
            std::vector<std::string>{js_.folder, std::to_string(server_.port()), peerChannel_, clientId,
                                     AblyStandIn::testKey, presence.dump()});
        const bool ready = waitFor([&] { return script->find(isEvent("ready")) || script->finished(); });
        EXPECT_TRUE(ready && script->find(isEvent("ready"))) << clientId << " did not start";
        return script;
    }

    /// Matches the event lines of kind `kind` ("ready", "message", "presence", ...).
    static std::function<bool(const nlohmann::json&)> isEvent(const std::string& kind)
    {
        return [kind](const nlohmann::json& e) { return e.value("event", "") == kind; };
    }
    /// The data of an event line, or an empty object.
    static nlohmann::json dataOf(const nlohmann::json& event)
    {
        auto it = event.find("data");
        return it != event.end() && it->is_object() ? *it : nlohmann::json::object();
    }
    /// Runs the Qt event loop until `done` holds, for a minute at most (starting node clients on
    /// a busy machine is slow); returns whether it held.
    static bool waitFor(const std::function<bool()>& done) { return QtTestLoop::runUntil(done, std::chrono::seconds(60)); }

    const std::string peerChannel_;
    AblyJsInstallation js_;
    AblyStandIn server_;
};

} // namespace velmora::testing
