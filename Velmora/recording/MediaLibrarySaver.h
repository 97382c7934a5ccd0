// Offers a finished camera recording to the user: a save panel proposes the "Velmora" folder
// of the user's videos and the clip's own name, and the clip is moved where the user says.
//
// The move never puts the user's files at risk: the clip is renamed over the destination
// when both lie on one file system, else copied to a hidden temporary name beside the
// destination and renamed over it, so a failed copy leaves an existing file as it was; a
// destination that is the clip itself is left alone and counts as saved.
//
// Threads: save() and offer() may be called from any thread; the panel runs on the main
// thread, the move (a copy when the destination is on another disk) on the saver's queue
// "io.velmora.clip-save", and the completion is called exactly once, on the main thread. The
// saver's end finishes a move under way and joins its queue (the app's end, before the
// statics go: no thread of it runs at exit); a panel answered after that moves nothing (the
// clip stays, and is offered again at the next start).
#pragma once

#include "Velmora/recording/SavePanel.h"
#include "base/Error.h"

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace velmora {

class DispatchQueue;

class MediaLibrarySaver {
public:
    /// `panel` shows the question; `defaultFolder` is where the panel opens (by default the
    /// "Velmora" folder of the user's videos).
    explicit MediaLibrarySaver(std::shared_ptr<SavePanel> panel,
                               std::function<std::filesystem::path()> defaultFolder = {});

    /// How an offer ended: the clip moved where the user said, the panel cancelled (the clip
    /// stays where it was), or the move failed (likewise).
    enum class Answer { saved, declined, failed };

    /// Offers `clip`; `completion` (optional) gets true once the clip was saved.
    void save(const std::filesystem::path& clip, std::function<void(bool)> completion = {});
    /// Offers `clip` with `note` (a recovered clip's) opening the panel's message;
    /// `completion` gets how it ended.
    void offer(const std::filesystem::path& clip, const std::string& note, std::function<void(Answer)> completion);

    /// The name proposed for `clip`: its own name, or "velmora-" + local yyyyMMdd-HHmmss when
    /// it has none; ".mp4" added unless it already ends so (in any case).
    static std::string defaultFileName(const std::filesystem::path& clip, std::chrono::system_clock::time_point now);
    /// The chosen file, with the extension "mp4" when it has none.
    static std::filesystem::path destination(const std::filesystem::path& chosen);
    /// Moves `clip` to `destination`, replacing what is there only once the clip's bytes are
    /// all in place.
    static Result<void> moveClip(const std::filesystem::path& clip, const std::filesystem::path& destination);

private:
    static void present(const std::shared_ptr<SavePanel>& panel, const std::function<std::filesystem::path()>& defaultFolder,
                        const std::weak_ptr<DispatchQueue>& moves, const std::filesystem::path& clip,
                        const std::string& note, std::function<void(Answer)> completion);

    std::shared_ptr<SavePanel> panel_;
    std::function<std::filesystem::path()> defaultFolder_;
    // Only the saver holds it (the work holds it weakly), so its last release, and the join,
    // come with the saver's on the main thread, never inside a panel's answer.
    std::shared_ptr<DispatchQueue> moves_;
};

} // namespace velmora
