// One process's shared mapping of the audio ring. The helper service, the app's own writer and
// the PipeWire module each hold one; the helper or the app, whichever comes first, creates it.
//
// The ring is a sealed shared-memory file (memfd, F_SEAL_SHRINK and F_SEAL_GROW): no process
// can cut it short under a mapping, which would kill every reader (PipeWire among them) with
// SIGBUS. Its creator publishes it at the ring path, in the user's private runtime folder
// (velmoraAVRuntimeFolder(), 0700), as a link to its own descriptor ("/proc/<pid>/fd/<n>"),
// and the others open it through that link. Only such a link is followed, and only a sealed,
// owner-only file of the ring's exact size is mapped; anything else at the path (a plain file
// of older versions, a link whose process has gone) is replaced by the next creator. Writers
// look and create under an exclusive lock on the folder, so two starting at once share one
// ring rather than each keeping one of its own.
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

    /// Maps the ring published at `path`, or creates, publishes and maps a new one when none is
    /// (the writers' way). Errors use the domain "VelmoraAudioRing".
    static Result<AudioRingMapping> open(const std::filesystem::path& path);
    /// Maps the ring published at `path`; never creates one (the reader's way).
    static Result<AudioRingMapping> openPublished(const std::filesystem::path& path);
    /// A descriptor of the ring published at `path` opened with `flags` (O_RDONLY, O_RDWR), for
    /// reading its header without a mapping; -1 with errno when there is none.
    static int openDescriptor(const std::filesystem::path& path, int flags);

    /// Whether `path` still leads to this ring (its creator may have gone and another taken over).
    bool isPublishedAt(const std::filesystem::path& path) const { return isPublishedAt(fd_, path); }
    /// The same for a descriptor from openDescriptor(): a reader reopens when this turns false.
    static bool isPublishedAt(int fd, const std::filesystem::path& path);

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
    static Result<AudioRingMapping> create(const std::filesystem::path& path);
    static Result<AudioRingMapping> map(int fd, const std::filesystem::path& path);
    void release();

    int fd_ = -1;
    std::byte* base_ = nullptr;
};

} // namespace velmora
