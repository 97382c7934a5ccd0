// Transport presence links in tests: every call of every link made is recorded, and the
// answers stay held until the test gives them.
#pragma once

#include "Velmora/control/TransportPresenceLink.h"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velmora::test {

struct FakeLinks {
    struct Call {
        std::string what; // "enter", "update", "close", "close+leave"
        std::string channel;
        nlohmann::json data;
    };
    struct Link final : TransportPresenceLink {
        Link(FakeLinks& o, std::string c) : owner(o), channel(std::move(c)) {}
        void enter(const nlohmann::json& data, Result done) override { record("enter", data, std::move(done)); }
        void update(const nlohmann::json& data, Result done) override { record("update", data, std::move(done)); }
        void close(bool leave) override { owner.calls.push_back({leave ? "close+leave" : "close", channel, {}}); }
        void onReconnected(std::function<void()> callback) override { owner.reconnected = std::move(callback); }
        void record(const std::string& what, const nlohmann::json& data, Result done)
        {
            owner.calls.push_back({what, channel, data});
            owner.answers.push_back(std::move(done));
        }
        FakeLinks& owner;
        std::string channel;
    };

    TransportPresenceLinkFactory factory()
    {
        return [this](const std::string&, const std::string&, const std::string& channel) {
            ++made;
            return std::make_unique<Link>(*this, channel);
        };
    }
    /// Gives the oldest held answer: success, or a failure.
    void answer(bool ok = true)
    {
        ASSERT_FALSE(answers.empty());
        auto done = std::move(answers.front());
        answers.erase(answers.begin());
        done(ok ? std::nullopt : std::optional<Error>(Error{"io.ably", 40160, "refused"}));
    }
    std::vector<std::string> names() const
    {
        std::vector<std::string> out;
        for (const auto& c : calls) out.push_back(c.what);
        return out;
    }

    std::vector<Call> calls;
    std::vector<TransportPresenceLink::Result> answers;
    /// The link's channel attached again (presence the service lost it enters again itself).
    void reconnect()
    {
        ASSERT_TRUE(reconnected);
        reconnected();
    }
    std::function<void()> reconnected;
    int made = 0;
};

} // namespace velmora::test
