// A web session for the sessions tests: replies come from a script in order (the last one
// repeats), every request is recorded, and replies arrive through the main queue as the real
// session's do.
#pragma once
#include "Velmora/endpoints/WebSession.h"
#include "base/MainQueue.h"

#include <deque>
#include <memory>

namespace velmora::test {

class ScriptedWebSession final : public WebSession {
public:
    struct Task final : WebTask {
        void cancel() override { cancelled = true; }
        bool cancelled = false;
    };

    std::shared_ptr<WebTask> send(WebRequest request, std::function<void(WebResult)> done) override
    {
        requests.push_back(request);
        auto task = std::make_shared<Task>();
        WebResult result = WebResponse{500, ""};
        if (!script.empty()) {
            result = script.front();
            if (script.size() > 1) script.pop_front();
        }
        if (hold) {
            held.push_back([task, result, done] { done(task->cancelled ? WebResult(WebTransportError{WebTransportError::Kind::cancelled, "cancelled"}) : result); });
        } else {
            MainQueue::post([task, result, done] {
                done(task->cancelled ? WebResult(WebTransportError{WebTransportError::Kind::cancelled, "cancelled"}) : result);
            });
        }
        return task;
    }

    /// Replies to the held requests.
    void release()
    {
        auto pending = std::move(held);
        held.clear();
        for (auto& reply : pending) MainQueue::post(std::move(reply));
    }

    static WebResult reply(int status, std::string body = {}) { return WebResponse{status, std::move(body)}; }
    static WebResult failure(WebTransportError::Kind kind) { return WebTransportError{kind, "scripted"}; }

    std::deque<WebResult> script;
    std::vector<WebRequest> requests;
    bool hold = false; // keep replies until release()
    std::vector<std::function<void()>> held;
};

} // namespace velmora::test
