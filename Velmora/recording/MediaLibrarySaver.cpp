/*
 * Asks the user where a recorded clip should go and moves it there. offer() posts to the main
 * queue, where present() fills in the request and shows the panel; the panel's answer queues
 * moveClip() on the saver's own queue, and the outcome is posted back to the main queue for the
 * caller. save() is the same path with the three answers reduced to a bool. The completion travels
 * through these steps in a shared pointer, while the work queue is held only weakly.
 */
#include "Velmora/recording/MediaLibrarySaver.h"

#include "Velmora/recording/RecordingFolders.h"
#include "base/DispatchQueue.h"
#include "base/Log.h"
#include "base/MainQueue.h"

#include <algorithm>
#include <cctype>
#include <ctime>
#include <random>
#include <system_error>

namespace velmora {
namespace {

constexpr const char* saverTag = "[MediaLibrarySaver] ";

Error fileError(const std::error_code& error, const std::string& what)
{
    return Error{"FileSystem", error.value(), what + ": " + error.message()};
}

// The length check comes first because `size() - 4` would wrap on a shorter name and make substr()
// throw. The lambda takes unsigned char since tolower() is undefined for negative values.
// "clip.MP4" counts as a match.
bool endsWithMp4(const std::string& name)
{
    if (name.size() < 4) return false;
    std::string tail = name.substr(name.size() - 4);
    std::transform(tail.begin(), tail.end(), tail.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    return tail == ".mp4";
}

} // namespace

MediaLibrarySaver::MediaLibrarySaver(std::shared_ptr<SavePanel> panel, std::function<std::filesystem::path()> defaultFolder)
    : panel_(std::move(panel)), defaultFolder_(std::move(defaultFolder)),
      moves_(std::make_shared<DispatchQueue>("io.velmora.clip-save"))
{
    // present() calls the folder function without checking it, and calling an empty std::function
    // throws.
    if (!defaultFolder_) defaultFolder_ = [] { return userRecordingsFolder(); };
}

std::string MediaLibrarySaver::defaultFileName(const std::filesystem::path& clip, std::chrono::system_clock::time_point now)
{
    std::string name = clip.filename().string();
    // A path that is empty or ends in a slash has no file name.
    if (name.empty()) {
        const std::time_t t = std::chrono::system_clock::to_time_t(now);
        std::tm local{};
        localtime_r(&t, &local);
        char stamp[32];
        std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &local);
        name = std::string("velmora-") + stamp + ".mp4";
    }
    // Another extension is kept and added to: "clip.mov" becomes "clip.mov.mp4". destination()
    // differs, leaving a chosen "clip.mov" as it is.
    if (!endsWithMp4(name)) name += ".mp4";
    return name;
}

std::filesystem::path MediaLibrarySaver::destination(const std::filesystem::path& chosen)
{
    auto out = chosen;
    // Whatever follows the last dot counts as an extension: "holiday" becomes "holiday.mp4", but
    // "trip.2024" stays unchanged.
    if (!out.has_extension()) out.replace_extension("mp4");
    return out;
}

Result<void> MediaLibrarySaver::moveClip(const std::filesystem::path& clip, const std::filesystem::path& destination)
{
    std::error_code error;
    // Choosing the clip itself: nothing to move, and nothing may be removed.
    if (std::filesystem::equivalent(clip, destination, error) && !error) return {};
    // A destination that does not exist yet can make the comparison report an error, which says
    // nothing about the move.
    error.clear();
    // One file system: the rename replaces the destination in one step.
    std::filesystem::rename(clip, destination, error);
    if (!error) return {};
    // Only a rename across file systems falls through to the copy; for other errors the clip is
    // still in its old place.
    if (error != std::errc::cross_device_link) return fileError(error, "cannot move the clip");

    // Another file system: the bytes go to a temporary name beside the destination first.
    std::random_device random;
    auto temporary = destination;
    // Staying in the destination's folder keeps the second rename on one file system. The random
    // number keeps saves to the same target apart: "a.mp4" may be copied as ".a.mp4.123.saving".
    temporary.replace_filename("." + destination.filename().string() + "." + std::to_string(random()) + ".saving");
    error.clear();
    std::filesystem::copy_file(clip, temporary, std::filesystem::copy_options::overwrite_existing, error);
    if (error) {
        // The cleanup has its own error code, so that `error` still holds the cause of the failed
        // copy when it is returned.
        std::error_code ignored;
        std::filesystem::remove(temporary, ignored);
        return fileError(error, "cannot copy the clip");
    }
    std::filesystem::rename(temporary, destination, error);
    if (error) {
        std::error_code ignored;
        std::filesystem::remove(temporary, ignored);
        return fileError(error, "cannot replace " + destination.string());
    }
    std::filesystem::remove(clip, error); // a clip left behind only costs space: the save stands
    return {};
}

void MediaLibrarySaver::save(const std::filesystem::path& clip, std::function<void(bool)> completion)
{
    offer(clip, {}, [completion = std::move(completion)](Answer answer) {
        // A cancelled panel and a failed move both give false; a caller who must tell them apart
        // uses offer().
        if (completion) completion(answer == Answer::saved);
    });
}

void MediaLibrarySaver::offer(const std::filesystem::path& clip, const std::string& note, std::function<void(Answer)> completion)
{
    // The panel and the folder travel by value: the work may run after this object is gone.
    MainQueue::post([panel = panel_, folder = defaultFolder_, moves = std::weak_ptr<DispatchQueue>(moves_), clip, note,
                     completion = std::move(completion)]() mutable {
        present(panel, folder, moves, clip, note, std::move(completion));
    });
}

void MediaLibrarySaver::present(const std::shared_ptr<SavePanel>& panel,
                                const std::function<std::filesystem::path()>& defaultFolder,
                                const std::weak_ptr<DispatchQueue>& moves, const std::filesystem::path& clip,
                                const std::string& note, std::function<void(Answer)> completion)
{
    SavePanel::Request request;
    request.title = "Save Recording";
    request.message = "Choose where to save the recorded clip.";
    if (!note.empty()) request.message = note + " " + request.message;
    request.canCreateDirectories = true;
    request.allowedContentType = "mp4";
    const auto folder = defaultFolder();
    std::error_code error;
    std::filesystem::create_directories(folder, error);
    // The panel gets the folder only if it exists by now; otherwise the request goes out without
    // one and the offer still proceeds.
    if (!error && std::filesystem::is_directory(folder)) request.directory = folder;
    request.nameFieldValue = defaultFileName(clip, std::chrono::system_clock::now());

    // `finish` is copied into the panel's callback, the queued move and the final post. Sharing
    // one completion means that clearing it through one copy clears it for the others too.
    auto done = std::make_shared<std::function<void(Answer)>>(std::move(completion));
    const auto finish = [done](Answer answer) {
        if (*done) (*done)(answer);
        *done = nullptr; // once
    };
    panel->present(request, [clip, finish, moves](std::optional<std::filesystem::path> chosen) {
        // An empty path is treated like a cancelled panel, so it never reaches moveClip().
        if (!chosen || chosen->empty()) {
            log::line(std::string(saverTag) + "video save cancelled");
            return finish(Answer::declined);
        }
        // The move may copy the clip to another disk: on the saver's queue, never the GUI
        // thread; the answer comes back on the main thread.
        const auto queue = moves.lock();
        // The weak reference no longer locks once the saver has gone. The answer is then `failed`,
        // not `declined`, because the user did choose a place.
        if (!queue) {
            log::line(std::string(saverTag) + "video save dropped: the app is ending; the clip stays");
            return finish(Answer::failed);
        }
        queue->async([clip, target = destination(*chosen), finish] {
            Answer answer = Answer::saved;
            if (auto moved = moveClip(clip, target); moved) {
                log::line(std::string(saverTag) + "video saved -> " + target.string());
            } else {
                log::line(std::string(saverTag) + "video save failed: " + moved.error().localizedDescription());
                answer = Answer::failed;
            }
            // `finish` reads and clears the shared completion without a lock, so it is posted to
            // the main thread instead of being called on this queue.
            MainQueue::post([finish, answer] { finish(answer); });
        });
    });
}

} // namespace velmora
