// mp4box.js, GPAC's MP4 parser in JavaScript, as a reader of our CMAF tracks no one here wrote.
// scripts/install-deps installs it (pinned) into VELMORA_NODE_TOOLS; tools/mp4box-track-times.cjs
// asks it for each track's times. Both paths come from the build (tests/CMakeLists.txt).
#pragma once

#include "tests/support/Processes.h"

#include <nlohmann/json.hpp>

#include <filesystem>
#include <string>
#include <vector>

namespace velmora::test {

/// What mp4box.js (GPAC's MP4 parser in JavaScript, installed by scripts/install-deps) reads
/// from an initialization segment and fragments, in order: null when it cannot read them.
/// {"brands": [...], "fragmented": bool, "tracks": [{"codec", "timescale", "samples",
/// "firstDts", "firstCts"}]}.
inline nlohmann::json mp4boxRead(const std::vector<std::filesystem::path>& files)
{
    std::vector<std::string> args{"node", VELMORA_MP4BOX_SCRIPT};
    for (const auto& f : files) args.push_back(f.string());
    const auto result = runProcess(args, 120, {{"NODE_PATH", std::string(VELMORA_NODE_TOOLS) + "/node_modules"}});
    auto doc = nlohmann::json::parse(result.out, nullptr, false);
    return result.exitCode == 0 && doc.is_object() ? doc : nlohmann::json();
}

/// True when mp4box.js is where scripts/install-deps puts it.
inline bool haveMp4box()
{
    return haveProgram("node") && std::filesystem::exists(std::string(VELMORA_NODE_TOOLS) + "/node_modules/mp4box/package.json");
}

} // namespace velmora::test
