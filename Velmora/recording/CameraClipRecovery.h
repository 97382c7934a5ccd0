// Gives back the camera clips an earlier run left behind: a run killed or crashed while it
// recorded (its clip is a fragmented movie, readable up to its last fragment), or one that
// ended before the user answered a clip's save panel. Found at start-up in the abandoned run
// folders of CameraClipFolder; each clip is made an ordinary movie where it can be, then the
// app offers it once through the save panel. A leftover that cannot be read is removed only
// once the user was told.
//
// Threads: find() reads and rewrites files: a worker's thread, never the GUI's. forget() and
// remove() are quick file removals, called from the offers' answers.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace velmora {

class CameraClipRecovery {
public:
    CameraClipRecovery() = delete;

    struct Found {
        std::vector<std::filesystem::path> clips;      // readable, to offer
        std::vector<std::filesystem::path> unreadable; // to tell about, then remove
    };

    /// What the abandoned run folders under `root` hold. Each clip that can be read is
    /// rewritten as an ordinary movie in its place; work files of the dead run (its lock, a
    /// half-made copy) go.
    static Found find(const std::filesystem::path& root);

    /// Removes `clip` (when still there: an offer declined) and its run folder once empty.
    static void remove(const std::filesystem::path& clip);

    /// Said with each recovered clip's offer.
    static constexpr const char* recoveredMessage = "A recording from an earlier run was recovered.";
    /// Said when leftovers could not be read (before they are removed).
    static std::string unreadableNotice(std::size_t count);
};

} // namespace velmora
