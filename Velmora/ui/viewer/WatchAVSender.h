// What the viewer screen needs of the virtual-device sender: its published state for the
// send and HDR keys, start/stop/HDR, whether the virtual camera and microphone are installed,
// opening the installer, and the intake of the player's video
// (its pictures while it decodes them for the screen, its compressed samples otherwise) and
// sound. The sound goes as the player's decoded blocks with their packets' stream times (the
// speakers' decoder serves the microphone too): only with those times can the sender release
// each picture when the sound of the same stream time leaves the microphone. VelmoraAVSend
// with the system's devices is the app's; tests use a stand-in.
#pragma once

#include "base/Clock.h"
#include "mediatypes/SampleBuffer.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace velmora {

class VelmoraAVSend;

class WatchAVSender {
public:
    virtual ~WatchAVSender() = default;
    // Published (main thread).
    virtual bool active() const = 0;
    virtual std::optional<std::string> problem() const = 0;
    virtual bool hdr() const = 0;
    /// Switches sending on; called with the answer of checkDevices() just given.
    virtual void start() = 0;
    virtual void stop() = 0;
    virtual void setHDR(bool hdr) = 0;
    /// The virtual camera, then the virtual microphone, are installed: answered at once (the
    /// app's sender answers from its last look-up, and looks again off the GUI thread; a
    /// changed answer comes as a change).
    virtual bool devicesPresent() const = 0;
    /// `done` gets whether the devices are installed now, on the main queue (the app's sender
    /// looks them up off the GUI thread first); by default at once, with devicesPresent().
    virtual void checkDevices(std::function<void(bool)> done) { done(devicesPresent()); }
    /// Opens the installer of the virtual devices through its desktop entry (fire and forget).
    virtual void openInstaller() = 0;
    // Any thread.
    virtual void sendVideo(const SampleBufferRef& sample) = 0;
    /// A picture the player decoded for the screen, in place of its compressed sample.
    virtual void sendPicture(const SampleBufferRef& picture) = 0;
    /// The player's decoder failed on a sample (`status`: the decoder's), in place of its picture.
    virtual void sendDecodeFailure(int status) = 0;
    /// One block of 48 kHz PCM the player decoded, with its packet's stream time and arrival.
    virtual void sendDecodedAudio(const std::vector<std::int16_t>& samples, int channels, MediaTime presentationTime,
                                  Clock::TimePoint arrival) = 0;
    /// After any published value changed (main thread); the screen sets it.
    virtual void setOnChange(std::function<void()> callback) = 0;

    /// The process's sender on the system's devices; `run` starts the installer's command
    /// (a program and its arguments, from its desktop entry).
    static std::shared_ptr<WatchAVSender> of(VelmoraAVSend& sender,
                                             std::function<void(const std::vector<std::string>&)> run);
};

} // namespace velmora
