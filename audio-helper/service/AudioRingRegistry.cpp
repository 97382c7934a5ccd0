/*
 * Shares the helper's mapped rings among several callers while letting one at a time write. Before
 * a ring's contents are used, its lock is taken and validateHeader() follows the path to the
 * current file and checks the header; writing operations must then pass claim(). A claim is kept
 * twice: in holder_ against callers in this process, and as a flock on the file against other
 * processes.
 */
#include "audio-helper/service/AudioRingRegistry.h"

#include "audio-helper/AudioRingWriter.h"
#include "base/PrivateRuntimeFolder.h"

#include <sys/file.h>

namespace velmora {

AudioRingRegistry::Ring::Ring(const std::filesystem::path& path) : path_(path) {
    if (path.empty()) return;
    auto mapping = AudioRingMapping::open(path);
    if (!mapping) return; // the helper writes no log: an unusable ring answers zeros and false
    mapping_ = std::move(*mapping);
    std::lock_guard guard(lock_);
    validateHeader();
}

void AudioRingRegistry::Ring::follow() {
    if (path_.empty() || (mapping_.isMapped() && mapping_.isPublishedAt(path_))) return;
    // The ring's creator has gone (or it was never there): join or make the one the path leads
    // to now, so that the helper writes what the module reads.
    auto mapping = AudioRingMapping::open(path_);
    if (!mapping) return;
    // A claim has to move with the mapping: its flock sits on the old file, so the new one is
    // locked before the swap. If another writer holds that lock, the claim is dropped and must be
    // won again through claim().
    if (holder_ && ::flock(mapping->fd(), LOCK_EX | LOCK_NB) != 0) holder_.reset();
    mapping_ = std::move(*mapping);
}

void AudioRingRegistry::Ring::validateHeader() {
    follow();
    if (mapping_.isMapped()) AudioRingWriter::validateHeader(mapping_, AudioRingWriter::OnInvalidHeader::wipeFile);
}

bool AudioRingRegistry::Ring::claim(Caller caller) {
    // Callers share one descriptor, on which a second flock would succeed, so holder_ has to tell
    // them apart.
    if (holder_) return *holder_ == caller;
    if (!mapping_.isMapped()) return false;
    // The app's direct writer holds the same lock while it writes the ring itself.
    if (::flock(mapping_.fd(), LOCK_EX | LOCK_NB) != 0) return false;
    holder_ = caller;
    return true;
}

void AudioRingRegistry::Ring::release(Caller caller) {
    std::lock_guard guard(lock_);
    if (!holder_ || *holder_ != caller) return;
    holder_.reset();
    ::flock(mapping_.fd(), LOCK_UN);
}

bool AudioRingRegistry::Ring::configure(Caller caller, double sampleRate, std::int64_t channelCount) {
    // Tested first, so a refused format neither claims the ring nor touches its file.
    if (sampleRate != AudioRingHeader::sampleRateValue || channelCount != AudioRingHeader::channelCountValue) return false;
    std::lock_guard guard(lock_);
    validateHeader();
    if (!mapping_.isMapped() || !claim(caller)) return false;
    AudioRingWriter::writeFormat(mapping_);
    return true;
}

void AudioRingRegistry::Ring::writePacket(Caller caller, std::span<const std::byte> packet, std::uint32_t frameCount) {
    std::lock_guard guard(lock_);
    validateHeader();
    if (!mapping_.isMapped() || frameCount == 0) return;
    // Dividing cannot overflow and drops a partial frame: with 8-byte frames, 4095 bytes hold 511,
    // so a frameCount of 512 is ignored.
    if (packet.size() / AudioRingHeader::frameBytes < frameCount) return;
    if (!claim(caller)) return;
    AudioRingWriter::write(mapping_, packet.data(), frameCount);
}

void AudioRingRegistry::Ring::resetCounters(Caller caller) {
    std::lock_guard guard(lock_);
    validateHeader();
    if (mapping_.isMapped() && claim(caller)) AudioRingWriter::resetCounters(mapping_);
}

AudioRingRegistry::Stats AudioRingRegistry::Ring::readStats() {
    std::lock_guard guard(lock_);
    validateHeader();
    if (!mapping_.isMapped()) return {};
    auto& header = mapping_.header();
    return {ringLoad(header.writtenSamples), ringLoad(header.underrunCount), ringLoad(header.overrunCount),
            ringLoad(header.skippedFrames), ringLoad(header.lateFrames)};
}

bool AudioRingRegistry::Ring::repairPermissions() {
    std::lock_guard guard(lock_);
    validateHeader();
    if (!mapping_.isMapped()) return false;
    const bool folderPrivate = ensurePrivateFolder(path_.parent_path()).ok();
    // The file's mode is set on the left of &&, so a folder that could not be made private does
    // not skip it.
    return mapping_.restoreOwnerOnlyMode() && folderPrivate;
}

AudioRingRegistry::AudioRingRegistry(const std::vector<std::filesystem::path>& paths) {
    for (const auto& path : paths) rings_.push_back(std::make_unique<Ring>(path));
}

std::vector<std::filesystem::path> AudioRingRegistry::defaultPaths() {
    auto path = AudioRingMapping::defaultPath();
    // With no default path the list still holds one empty path, so slot 0 exists but its ring
    // stays unmapped.
    return {path ? *path : std::filesystem::path()};
}

void AudioRingRegistry::releaseAll(Ring::Caller caller) {
    for (auto& ring : rings_) ring->release(caller);
}

AudioRingRegistry::Ring* AudioRingRegistry::ring(std::int64_t slot) {
    if (slot < 0 || static_cast<std::uint64_t>(slot) >= rings_.size()) return nullptr;
    return rings_[static_cast<std::size_t>(slot)].get();
}

} // namespace velmora
