// Starts velmora-synthetic-devices on the private PipeWire: cameras that burn their frame
// number into each picture and microphones that play a 440 Hz tone.
#pragma once

#include "tests/support/ChildProcess.h"

#include <memory>
#include <string>
#include <vector>

namespace velmora::test {

/// Publishes synthetic devices ("--camera name:description[:location[:first[:flag...]]]" with the
/// flags "plain", no frame number burned in, and "torch"; "--microphone name:description") on the
/// private daemon; null when the program does not say it is ready.
std::unique_ptr<ChildProcess> publishSyntheticDevices(const std::vector<std::string>& arguments);

} // namespace velmora::test
