// What the viewer screen needs of the stream recorder: its published state for the record
// key, its authoritative recording flag (read under the recorder's own lock), start and stop,
// the folder, and the intake of compressed video and Opus packets from the player's threads.
// StreamRecorder is the app's; tests use a stand-in.
#pragma once

#include "mediatypes/SampleBuffer.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>

namespace velmora {

class StreamRecorder;

class WatchRecorder {
public:
    virtual ~WatchRecorder() = default;
    // Published (main thread).
    virtual bool recordingUI() const = 0;
    virtual std::optional<std::chrono::system_clock::time_point> startedAt() const = 0;
    virtual std::optional<std::string> problem() const = 0;
    /// The recorder's own flag, read under its lock: what the key's action decides on.
    virtual bool isRecording() const = 0;
    virtual std::filesystem::path folder() const = 0;
    virtual void start(const std::string& label) = 0;
    virtual void stop() = 0;
    // Any thread.
    virtual void appendVideo(const SampleBufferRef& sample) = 0;
    virtual void appendAudio(std::span<const std::uint8_t> packet, std::int64_t pts) = 0;
    /// After any published value changed (main thread); the screen sets it.
    virtual void setOnChange(std::function<void()> callback) = 0;

    /// The process's stream recorder.
    static std::shared_ptr<WatchRecorder> of(std::shared_ptr<StreamRecorder> recorder);
};

} // namespace velmora
