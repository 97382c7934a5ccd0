// A duplex audio device whose real-time side is the test: start() hands the call audio's
// render and capture callbacks to the test, which calls them with blocks of its choosing. The
// device may be opened on another thread than the test's: what it tells the test is atomic.
#pragma once

#include "Velmora/platform/DuplexAudioDevice.h"

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

namespace velmora::test {

class DrivenDuplexDevice final : public DuplexAudioDevice {
public:
    /// What start() hands over; `failure` makes start() fail with it instead. `beforeStart`
    /// runs (once) on the opening thread first, as a device opening through PipeWire waits.
    struct Driver {
        Callbacks callbacks;
        std::atomic<bool> running{false};
        std::atomic<int> starts{0};
        std::optional<Error> failure;
        std::function<void()> beforeStart;
    };

    explicit DrivenDuplexDevice(std::shared_ptr<Driver> driver, int echoDelay = 0)
        : driver_(std::move(driver)), echoDelay_(echoDelay)
    {
    }
    Result<void> start(Callbacks callbacks) override
    {
        if (auto before = std::exchange(driver_->beforeStart, nullptr)) before();
        if (driver_->failure) return *driver_->failure;
        ++driver_->starts;
        driver_->callbacks = std::move(callbacks);
        driver_->running = true;
        return {};
    }
    void stop() override { driver_->running = false; }
    int echoDelayMilliseconds() const override { return echoDelay_; }

private:
    std::shared_ptr<Driver> driver_;
    int echoDelay_;
};

} // namespace velmora::test
