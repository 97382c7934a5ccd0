#include "audio-helper/service/AudioRingRegistry.h"

#include "audio-helper/AudioRingWriter.h"
#include "base/PrivateRuntimeFolder.h"

namespace velmora {

AudioRingRegistry::Ring::Ring(const std::filesystem::path& path) : path_(path) {
    if (path.empty()) return;
    auto mapping = AudioRingMapping::open(path);
    if (!mapping) return; // the helper writes no log: an unusable ring answers zeros and false
    mapping_ = std::move(*mapping);
    std::lock_guard guard(lock_);
    validateHeader();
}

void AudioRingRegistry::Ring::validateHeader() {
    if (mapping_.isMapped()) AudioRingWriter::validateHeader(mapping_, AudioRingWriter::OnInvalidHeader::wipeFile);
}

bool AudioRingRegistry::Ring::configure(double sampleRate, std::int64_t channelCount) {
    if (sampleRate != AudioRingHeader::sampleRateValue || channelCount != AudioRingHeader::channelCountValue) return false;
    std::lock_guard guard(lock_);
    validateHeader();
    if (!mapping_.isMapped()) return false;
    AudioRingWriter::writeFormat(mapping_);
    return true;
}

void AudioRingRegistry::Ring::writePacket(std::span<const std::byte> packet, std::uint32_t frameCount) {
    std::lock_guard guard(lock_);
    validateHeader();
    if (!mapping_.isMapped() || frameCount == 0) return;
    if (packet.size() / AudioRingHeader::frameBytes < frameCount) return;
    AudioRingWriter::write(mapping_, packet.data(), frameCount);
}

void AudioRingRegistry::Ring::resetCounters() {
    std::lock_guard guard(lock_);
    validateHeader();
    if (mapping_.isMapped()) AudioRingWriter::resetCounters(mapping_);
}

AudioRingRegistry::Stats AudioRingRegistry::Ring::readStats() {
    std::lock_guard guard(lock_);
    validateHeader();
    if (!mapping_.isMapped()) return {};
    auto& header = mapping_.header();
    return {ringLoad(header.writtenSamples), ringLoad(header.underrunCount), ringLoad(header.overrunCount)};
}

bool AudioRingRegistry::Ring::repairPermissions() {
    std::lock_guard guard(lock_);
    validateHeader();
    if (!mapping_.isMapped()) return false;
    const bool folderPrivate = ensurePrivateFolder(path_.parent_path()).ok();
    return mapping_.restoreOwnerOnlyMode() && folderPrivate;
}

AudioRingRegistry::AudioRingRegistry(const std::vector<std::filesystem::path>& paths) {
    for (const auto& path : paths) rings_.push_back(std::make_unique<Ring>(path));
}

std::vector<std::filesystem::path> AudioRingRegistry::defaultPaths() {
    auto path = AudioRingMapping::defaultPath();
    return {path ? *path : std::filesystem::path()};
}

AudioRingRegistry::Ring* AudioRingRegistry::ring(std::int64_t slot) {
    if (slot < 0 || static_cast<std::uint64_t>(slot) >= rings_.size()) return nullptr;
    return rings_[static_cast<std::size_t>(slot)].get();
}

} // namespace velmora
