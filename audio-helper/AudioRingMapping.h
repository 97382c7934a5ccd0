// One process's shared mapping of the audio ring file. The helper service, the app's own
// writer and the PipeWire module each hold one; whoever opens the file first creates it.
//
// The file lives in the user's private runtime folder (velmoraAVRuntimeFolder(), 0700) and is
// opened owner-only (0600) without following a link, so no other user can read or inject the
// microphone and a planted link cannot make us truncate or chmod another file. Its size is
// checked with fstat before mapping, so a file cut short by someone else never faults a reader.
#pragma once

#include "audio-helper/AudioRingHeader.h"
#include "base/Error.h"

#include <cstddef>
#include <filesystem>

namespace velmora {

class AudioRingMapping {
public:
    /// The ring file's name in the runtime folder.
    static constexpr const char* fileName = "audio-ring.bin";

    /// $XDG_RUNTIME_DIR/velmora-av/audio-ring.bin, making the private folder when missing.
    static Result<std::filesystem::path> defaultPath();

    /// Opens (creating 0600 when missing) and maps the whole file at `path`, growing a new or
    /// short file to the ring's size. Refuses a link, anything but a regular file, a file of
    /// another owner and a file longer than the ring. Errors use the domain "VelmoraAudioRing".
    static Result<AudioRingMapping> open(const std::filesystem::path& path);

    AudioRingMapping() = default;
    ~AudioRingMapping();
    AudioRingMapping(AudioRingMapping&& other) noexcept;
    AudioRingMapping& operator=(AudioRingMapping&& other) noexcept;
    AudioRingMapping(const AudioRingMapping&) = delete;
    AudioRingMapping& operator=(const AudioRingMapping&) = delete;

    bool isMapped() const { return base_ != nullptr; }
    AudioRingHeader& header() const { return *reinterpret_cast<AudioRingHeader*>(base_); }
    /// The first byte of the file (AudioRingHeader::fileBytes of them).
    std::byte* bytes() const { return base_; }
    /// Slot `k`'s 8 bytes.
    std::byte* slot(std::size_t k) const { return base_ + AudioRingHeader::headerPageBytes + k * AudioRingHeader::frameBytes; }
    int fd() const { return fd_; }

    /// Sets the open file back to owner-only (0600); false with errno when it cannot.
    bool restoreOwnerOnlyMode() const;

private:
    AudioRingMapping(int fd, std::byte* base) : fd_(fd), base_(base) {}
    void release();

    int fd_ = -1;
    std::byte* base_ = nullptr;
};

} // namespace velmora
