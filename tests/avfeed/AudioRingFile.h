// An audio ring file for tests: a valid header and indices that a test sets as the
// microphone's reader and the writer would move them.
#pragma once

#include "audio-helper/AudioRingHeader.h"

#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <sys/mman.h>
#include <unistd.h>

namespace velmora::test {

class AudioRingFile {
public:
    explicit AudioRingFile(std::filesystem::path path) : path_(std::move(path))
    {
        fd_ = ::open(path_.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (fd_ < 0 || ::ftruncate(fd_, off_t(AudioRingHeader::fileBytes)) != 0) return;
        void* base = ::mmap(nullptr, AudioRingHeader::fileBytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd_, 0);
        if (base == MAP_FAILED) return;
        base_ = static_cast<std::byte*>(base);
        header().magic = AudioRingHeader::magicValue;
        header().version = AudioRingHeader::currentVersion;
        header().sampleRate = AudioRingHeader::sampleRateValue;
        header().channelCount = 2;
        header().capacityFrames = AudioRingHeader::capacity;
    }
    ~AudioRingFile()
    {
        if (base_) ::munmap(base_, AudioRingHeader::fileBytes);
        if (fd_ >= 0) ::close(fd_);
    }
    AudioRingFile(const AudioRingFile&) = delete;
    AudioRingFile& operator=(const AudioRingFile&) = delete;

    bool ok() const { return base_ != nullptr; }
    AudioRingHeader& header() { return *reinterpret_cast<AudioRingHeader*>(base_); }
    const std::filesystem::path& path() const { return path_; }
    /// Sets the write and read indices.
    void setIndices(std::uint64_t write, std::uint64_t read)
    {
        header().writeIndex = write;
        header().readIndex = read;
    }
    /// The interleaved float frame in slot k.
    std::pair<float, float> slot(std::size_t k) const
    {
        float lr[2];
        std::memcpy(lr, base_ + AudioRingHeader::headerPageBytes + k * AudioRingHeader::frameBytes, 8);
        return {lr[0], lr[1]};
    }

private:
    std::filesystem::path path_;
    int fd_ = -1;
    std::byte* base_ = nullptr;
};

} // namespace velmora::test
