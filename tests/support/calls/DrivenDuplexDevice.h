// A duplex audio device whose real-time side is the test: start() hands the call audio's
// render and capture callbacks to the test, which calls them with blocks of its choosing.
#pragma once

#include "Velmora/platform/DuplexAudioDevice.h"

#include <memory>
#include <optional>

namespace velmora::test {

class DrivenDuplexDevice final : public DuplexAudioDevice {
public:
    /// What start() hands over; `failure` makes start() fail with it instead.
    struct Driver {
        Callbacks callbacks;
        bool running = false;
        std::optional<Error> failure;
    };

    explicit DrivenDuplexDevice(std::shared_ptr<Driver> driver, int echoDelay = 0)
        : driver_(std::move(driver)), echoDelay_(echoDelay)
    {
    }
    Result<void> start(Callbacks callbacks) override
    {
        if (driver_->failure) return *driver_->failure;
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
