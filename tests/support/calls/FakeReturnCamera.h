// A return camera for the open-voice tests: counts the starts and stops that really run and
// the cameras still alive, and can hold its start on the calling thread (the sender's queue)
// as a desktop camera opening through PipeWire does, until the test lets it go.
#pragma once

#include "Velmora/calls/ReturnCamera.h"
#include "tests/support/HeldGate.h"

#include <atomic>
#include <memory>

namespace velmora::test {

/// What every camera of a test did; shared by the cameras and the test.
struct ReturnCameraLog {
    std::atomic<int> made{0}, destroyed{0}, starts{0}, stops{0}, running{0};
    int alive() const { return made - destroyed; }
};

class FakeReturnCamera final : public ReturnCamera {
public:
    /// `gate`: when given, start() holds its thread on it.
    FakeReturnCamera(std::shared_ptr<ReturnCameraLog> log, std::shared_ptr<HeldGate> gate = nullptr)
        : log_(std::move(log)), gate_(std::move(gate))
    {
        ++log_->made;
    }
    ~FakeReturnCamera() override
    {
        stop();
        ++log_->destroyed;
    }
    Result<void> start(std::function<void(const RoomVideoFrame&)>) override
    {
        if (gate_) gate_->task()();
        ++log_->starts;
        if (!running_) ++log_->running;
        running_ = true;
        return {};
    }
    void stop() override
    {
        if (!running_) return;
        running_ = false;
        ++log_->stops;
        --log_->running;
    }

private:
    std::shared_ptr<ReturnCameraLog> log_;
    std::shared_ptr<HeldGate> gate_;
    bool running_ = false; // on the thread calling start() and stop()
};

} // namespace velmora::test
