// A PipeWire data loop with the camera node's chain loop on it, and no daemon: what the
// service runs the sink's socket and delivery chain on, for tests of either. Include it only
// in tests that link velmora_camera_pipewire.
#pragma once

#include "camera-extension/pipewire/PipeWireChainLoop.h"

#include <pipewire/pipewire.h>

#include <functional>
#include <memory>
#include <string>

namespace velmora::test {

class PipeWireNodeLoop {
public:
    /// `afterSteps` runs after each batch of steps, where the node looks for what they handed it.
    explicit PipeWireNodeLoop(std::function<void()> afterSteps = {}, const std::string& name = "camera-node-test")
    {
        pw_init(nullptr, nullptr);
        const spa_dict_item items[] = {{"loop.name", name.c_str()}};
        const spa_dict props = SPA_DICT_INIT_ARRAY(items);
        loop_ = pw_data_loop_new(&props);
        if (!loop_ || pw_data_loop_start(loop_) < 0) return;
        chain_ = PipeWireChainLoop::make(loop_, std::move(afterSteps));
    }
    ~PipeWireNodeLoop()
    {
        if (!loop_) return;
        close();
        pw_data_loop_stop(loop_);
        pw_data_loop_destroy(loop_);
    }
    PipeWireNodeLoop(const PipeWireNodeLoop&) = delete;
    PipeWireNodeLoop& operator=(const PipeWireNodeLoop&) = delete;

    /// What the node does when it goes: no step or watch runs after this.
    void close()
    {
        if (chain_) chain_->close();
    }

    pw_data_loop* loop() const { return loop_; }
    /// Null when the loop could not be made.
    const std::shared_ptr<PipeWireChainLoop>& chain() const { return chain_; }

private:
    pw_data_loop* loop_ = nullptr;
    std::shared_ptr<PipeWireChainLoop> chain_;
};

} // namespace velmora::test
