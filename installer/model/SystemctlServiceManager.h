// The service-manager port over `systemctl --user`: each call runs the program once with a
// deadline; a failure carries systemctl's own words (or says it timed out).
#pragma once

#include "installer/model/ServiceManager.h"

#include <chrono>
#include <string>
#include <vector>

namespace velmora {

class SystemctlServiceManager final : public ServiceManager {
public:
    /// `program` is "systemctl" or, in tests, a stand-in taking the same arguments.
    explicit SystemctlServiceManager(std::string program = "systemctl",
                                     std::chrono::milliseconds deadline = std::chrono::seconds(30));

    DaemonStatus status(const std::string& unit) override;
    Result<void> reload() override;
    Result<void> restart(const std::vector<std::string>& units) override;
    Result<void> enableNow(const std::string& unit) override;
    Result<void> disableNow(const std::string& unit) override;

private:
    Result<void> run(const std::vector<std::string>& arguments);

    std::string program_;
    std::chrono::milliseconds deadline_;
};

} // namespace velmora
