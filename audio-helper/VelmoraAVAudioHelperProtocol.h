// The helper service's protocol: eight methods, called by the app (to write the audio ring
// without mapping it) and by the installer (to install, remove and repair). Carried on the
// Unix socket $XDG_RUNTIME_DIR/velmora-av/audio-helper.socket as length-prefixed messages
// (HelperMessage.h): a request is the method's number and its arguments in order; a method
// with a reply gets exactly one reply message, in request order; one-way methods get none.
#pragma once

#include "base/Error.h"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace velmora {

struct VelmoraAVAudioHelperProtocol {
    /// The methods, numbered in their order of declaration.
    enum class Method : std::uint32_t {
        hello = 1,                      // () -> string
        configureAudio = 2,             // (slot i64, sampleRate f64, channelCount i64) -> bool
        sendAudioPacket = 3,            // (packet bytes, slot i64, frameCount u32, hostTime u64, sequenceNumber u64), one-way
        resetAudio = 4,                 // (slot i64), one-way
        fetchStats = 5,                 // (slot i64) -> (writtenSamples u64, underrunCount u64, overrunCount u64, skippedFrames u64, lateFrames u64)
        repairAudioRingPermissions = 6, // () -> (bool, string)
        installAudioPlugin = 7,         // (path string) -> (bool, string)
        uninstallAudioPlugin = 8,       // () -> (bool, string)
    };

    /// The reply of fetchStats: the ring's counters.
    struct Stats {
        std::uint64_t writtenSamples = 0;
        std::uint64_t underrunCount = 0;
        std::uint64_t overrunCount = 0;
        std::uint64_t skippedFrames = 0; // the reader passed them over unplayed
        std::uint64_t lateFrames = 0;    // the reader served silence for them
        bool operator==(const Stats&) const = default;
    };
    /// The reply of repair, install and uninstall: a success flag and the text for the user.
    struct Outcome {
        bool success = false;
        std::string message;
    };

    static std::optional<Method> methodFromRawValue(std::uint32_t value) {
        if (value < 1 || value > 8) return std::nullopt;
        return static_cast<Method>(value);
    }
    static bool isOneWay(Method method) { return method == Method::sendAudioPacket || method == Method::resetAudio; }

    /// The socket's name in the runtime folder.
    static constexpr const char* socketName = "audio-helper.socket";
    /// $XDG_RUNTIME_DIR/velmora-av/audio-helper.socket (the private folder is made when missing).
    static Result<std::filesystem::path> defaultSocketPath();

    /// A message body larger than this ends the connection (a full packet is 192000 bytes).
    static constexpr std::size_t maxMessageBytes = 1 << 20;

    static constexpr const char* helloReply = "Velmora audio helper ready";
    static constexpr const char* repairSucceeded = "All Velmora Audio ring permissions repaired.";
    static constexpr const char* repairFailed = "Could not repair all Velmora Audio ring permissions.";
    /// What an install or a removal did in the running session (with a session to ask).
    static constexpr const char* installShownText = "Audio plugin installed. Velmora Audio is available now.";
    static constexpr const char* installNotShownText =
        "Audio plugin installed, but Velmora Audio did not appear: PipeWire did not load it. Restart PipeWire to load it.";
    static constexpr const char* removedGoneText = "Audio plugin removed. Velmora Audio is gone.";
    static constexpr const char* removedStaysText =
        "Audio plugin removed, but PipeWire still runs Velmora Audio. Restart PipeWire to unload it.";
};

} // namespace velmora
