// The camera clip's way through the app's edges, so that nothing the user records is lost:
// it makes the camera recorder (and tells the camera screen when a recording stopped on its
// own, a full disk), offers each finished clip through the save panel, ends a recording for
// a closing window (finished and offered, or discarded, as the user chose), and offers once,
// at start-up, the clips an earlier run left behind (CameraClipRecovery).
//
// The app makes one and hands its pieces to the capture fan-out (makeRecorder), the camera
// controller (saveClip) and the window's close question (recording, endForClose).
//
// Threads: main thread, but for makeRecorder (wherever the capture fan-out is made) and the
// leftovers' search, which runs on a queue of its own.
#pragma once

#include "Velmora/capture/CaptureRecorder.h"
#include "base/DispatchQueue.h"

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace velmora {

class LocalVideoRecorder;
class MediaLibrarySaver;

class CameraClipKeeper : public std::enable_shared_from_this<CameraClipKeeper> {
public:
    explicit CameraClipKeeper(std::shared_ptr<MediaLibrarySaver> saver);
    ~CameraClipKeeper();

    /// The camera recorder over `configuration` (LocalVideoRecorder), watched by this keeper.
    std::shared_ptr<CaptureRecorder> makeRecorder(const CaptureRecorder::Configuration& configuration);
    /// Told the user-facing reason when a recording stopped on its own.
    std::function<void(const std::string& why)> onInterrupted;

    /// Offers a finished `clip`, or removes it when a close chose to discard it; `done` gets
    /// whether it was saved. A declined offer removes the clip; one whose save failed stays in
    /// the run's folder, offered again at the next start.
    void saveClip(const std::filesystem::path& clip, std::function<void(bool saved)> done);
    /// A recording ended without a clip (it never started, or nothing could be written).
    void recordingFailed();
    /// Whether the camera records a clip (or is finishing one).
    bool recording() const;
    /// Ends the recording for a closing window: `stop` stops it; the finished clip is offered
    /// (`keep`) or removed; `done` runs once that is over (the save panel answered).
    void endForClose(bool keep, const std::function<void()>& stop, std::function<void()> done);

    /// Looks for the clips earlier runs left under `root` on the keeper's queue, then on the
    /// main thread tells `notice` what was recovered and what could not be read (removed once
    /// told) and offers each readable clip once, noting it was recovered; an offer declined
    /// removes it, a failed save keeps it for the next start.
    void offerLeftovers(const std::filesystem::path& root, std::function<void(const std::string&)> notice);

private:
    void settle();

    std::shared_ptr<MediaLibrarySaver> saver_;
    std::weak_ptr<LocalVideoRecorder> recorder_;
    bool discardNext_ = false;
    int offering_ = 0;                             // finished clips whose panel is not yet answered
    std::vector<std::function<void()>> answered_;  // closes waiting for the clip's end
    DispatchQueue queue_{"io.velmora.clip-recovery"};
};

} // namespace velmora
