// Where camera clips are written while they are recorded and until the user saves them: a
// folder of this run's own under ~/.cache/velmora/camera-clips. On disk, because a clip grows
// by about 100 MB a minute and the runtime folder is memory the login manager caps; private,
// because the clips are the user's pictures (the folders 0700, the clips 0600).
//
// The run holds a lock (flock) on a file in its folder for as long as the process lives, so
// the next start tells the folder of a run that died (its clips to recover) from the folder
// of a run still going. A run that ends normally removes its folder when nothing is left in
// it; a clip still there (an offer the user never answered) makes it an abandoned folder.
//
// Threads: any; thisRun() claims once per process.
#pragma once

#include "base/Error.h"

#include <filesystem>
#include <vector>

namespace velmora {

class CameraClipFolder {
public:
    CameraClipFolder() = delete;

    /// $XDG_CACHE_HOME (when absolute), else ~/.cache, + "velmora/camera-clips"; empty when
    /// neither is known.
    static std::filesystem::path root();
    /// This run's folder under root(), claimed on the first call and kept until the process
    /// ends. Errors use the domain "VelmoraPrivateFiles".
    static Result<std::filesystem::path> thisRun();
    /// Makes a new run folder under `root` (the root made 0700 where missing; refused when it
    /// is a link or another user's) and locks it for as long as the returned descriptor stays
    /// open. Returns the folder; `lockDescriptor` gets the descriptor (close-on-exec).
    static Result<std::filesystem::path> claim(const std::filesystem::path& root, int& lockDescriptor);
    /// Releases a claim: the lock file goes, and the folder with it when it holds nothing else.
    static void release(const std::filesystem::path& folder, int lockDescriptor);
    /// The run folders under `root` no live run holds: what runs that died or left a clip
    /// behind left there. Links and other users' folders are never listed.
    static std::vector<std::filesystem::path> abandoned(const std::filesystem::path& root);
};

} // namespace velmora
