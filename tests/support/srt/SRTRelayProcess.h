// The relay stand-in run as its own process (velmora-srt-relay), for tests that kill it.
#pragma once

#include "tests/support/ChildProcess.h"

#include <cstdint>
#include <memory>

namespace velmora::test {

class SRTRelayProcess {
public:
    /// Starts the program on loopback; none when it does not report its ports in time.
    static std::unique_ptr<SRTRelayProcess> launch(std::uint16_t srtPort = 0, std::uint16_t apiPort = 0);

    std::uint16_t srtPort() const { return srtPort_; }
    std::uint16_t apiPort() const { return apiPort_; }
    /// SIGKILL: the relay vanishes without closing its connections.
    void kill();
    /// SIGTERM: the relay closes its connections and exits.
    void terminate();

private:
    explicit SRTRelayProcess(std::unique_ptr<ChildProcess> process) : process_(std::move(process)) {}

    std::unique_ptr<ChildProcess> process_;
    std::uint16_t srtPort_ = 0;
    std::uint16_t apiPort_ = 0;
};

} // namespace velmora::test
