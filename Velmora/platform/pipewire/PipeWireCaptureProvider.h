// Cameras and microphones as PipeWire nodes: Video/Source and Audio/Source nodes (on a
// desktop these cover V4L2 and libcamera cameras and every sound card). A device's unique
// id is its node name, its formats come from the node's enumerated formats, and its streams
// are PipeWire capture streams linked to the node.
//
// Runs on the process's PipeWire owner (its connection, loop and cache); every call is
// thread-safe. Device lists are read from the owner's cache and never wait for the daemon; a
// node appears in them once the daemon has told the owner its formats. A camera whose node offers its flash LED mode
// among its controls (as PipeWire presents a V4L2 camera's controls) has a torch; PipeWire
// offers no flash and no focus point, so those are reported unavailable. The registry's
// announcements of source nodes appearing and going are the devices-changed reports, made
// on the owner's loop thread.
//
// A restart of PipeWire (or of the daemon alone) drops the owner's connection: the provider
// then follows the process's installed owner to its new connection, on a thread of its own
// with a growing pause between tries (never the caller's), and reports both device lists
// changed once it is there, so the lists match the restarted daemon's graph. Devices and
// streams of the lost connection stay as they are (the streams failed with it); new ones are
// made on the new connection. A stream asked for while it is being made (a camera started
// right after the restart) waits for it and for its device, bounded, off the GUI thread; on
// the GUI thread it fails at once and the log says why.
#pragma once

#include "Velmora/platform/CaptureDeviceProvider.h"

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace velmora {

class PipeWireOwner;

class PipeWireCaptureProvider final : public CaptureDeviceProvider {
public:
    /// Connects to the daemon ($PIPEWIRE_REMOTE / $XDG_RUNTIME_DIR, as every PipeWire client).
    /// Fails with the library's text when no daemon answers.
    static Result<std::shared_ptr<PipeWireCaptureProvider>> connect();
    /// On `owner`'s connection: devices are read from its cache, streams made on its core; an
    /// owner already enumerated is first asked (bounded) for what the daemon published before.
    static Result<std::shared_ptr<PipeWireCaptureProvider>> connect(std::shared_ptr<PipeWireOwner> owner);
    /// The same at once, never waiting for the daemon (a program's start-up, on its GUI
    /// thread): nodes not yet in the owner's cache arrive as devices plugged in.
    static Result<std::shared_ptr<PipeWireCaptureProvider>> attach(std::shared_ptr<PipeWireOwner> owner);
    ~PipeWireCaptureProvider() override;

    std::vector<CaptureDeviceRef> discoverDevices(const std::vector<CaptureDeviceType>& types, CaptureMediaType mediaType,
                                                  CaptureDevicePosition position) override;
    std::vector<CaptureDeviceRef> allDevices(CaptureMediaType mediaType) override;
    std::optional<std::string> defaultAudioDeviceID() override;
    Result<void> checkInput(const CaptureDevice& device) override;
    std::unique_ptr<CaptureStream> openVideo(const CaptureDeviceRef& device, const CaptureDeviceFormat& format,
                                             MediaTime frameDuration, Sink sink) override;
    std::unique_ptr<CaptureStream> openAudio(const CaptureDeviceRef& device, Sink sink) override;

    /// How long a stream asked for off the GUI thread while the connection is being made
    /// again waits for it and for its device to be back.
    static constexpr std::chrono::seconds reconnectionWait{10};

    struct Core;

private:
    explicit PipeWireCaptureProvider(std::shared_ptr<Core> core);
    /// The core on the current connection.
    std::shared_ptr<Core> core() const;
    /// The core to open `device`'s stream on: the current one, or while the connection is
    /// being made again the next one once the device is in its graph (waiting at most
    /// reconnectionWait, never on the GUI thread); null, said in the log, when there is none.
    std::shared_ptr<Core> coreForStream(const CaptureDevice& device);
    /// Listens to `core`'s owner: sources coming and going, and the connection's loss.
    void follow(const std::shared_ptr<Core>& core);
    /// The follower thread: waits for a loss, then moves to the replacing connection.
    void followReconnections();

    mutable std::mutex coreMutex_; // guards core_
    std::shared_ptr<Core> core_;

    std::mutex followMutex_; // guards lost_ and stopping_
    std::condition_variable followWake_;
    bool lost_ = false;
    bool stopping_ = false;
    std::thread follower_;
};

} // namespace velmora
