// The running session's side of an install (RunningSessionDevice) on PipeWire: if the audio
// server has no "Velmora Audio" node yet, the helper loads the installed module into a
// PipeWire context of its own; the module then connects to the server and publishes its node
// from this process, at once and for as long as the helper runs. When the server restarts it
// loads its own copy from the snippet, and this copy, cut off, unloads itself. hide() unloads
// this copy and asks the server to destroy its own (a module global it may remove).
//
// Threads: a PipeWire thread loop of its own, made on the first show(); show() and hide()
// wait for that loop (bounded), never the other way round.
#pragma once

#include "audio-helper/service/RunningSessionDevice.h"

#include <chrono>
#include <memory>
#include <string>

namespace velmora {

class PipeWireSessionDevice final : public RunningSessionDevice {
public:
    /// `nodeName`: the node that stands for the device; `wait`: how long show() waits for the
    /// server's answers.
    PipeWireSessionDevice(std::string nodeName, std::chrono::milliseconds wait = std::chrono::seconds(5));
    ~PipeWireSessionDevice() override;

    bool show(const std::string& moduleName) override;
    bool hide(const std::string& moduleName) override;

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

} // namespace velmora
