// An audio ring for tests: a valid header and indices that a test sets as the
// microphone's reader and the writer would move them.
#pragma once

#include "audio-helper/AudioRingMapping.h"

#include <cstring>
#include <filesystem>

namespace velmora::test {

class AudioRingFile {
public:
    explicit AudioRingFile(std::filesystem::path path) : path_(std::move(path))
    {
        auto opened = AudioRingMapping::open(path_);
        if (!opened) return;
        mapping_ = std::move(*opened);
        base_ = mapping_.bytes();
        header().magic = AudioRingHeader::magicValue;
        header().version = AudioRingHeader::currentVersion;
        header().sampleRate = AudioRingHeader::sampleRateValue;
        header().channelCount = 2;
        header().capacityFrames = AudioRingHeader::capacity;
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
    AudioRingMapping mapping_; // published at path_ as every writer publishes it
    std::byte* base_ = nullptr;
};

} // namespace velmora::test
