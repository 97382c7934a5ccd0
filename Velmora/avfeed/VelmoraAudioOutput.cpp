/*
 * Feeds 16-bit PCM to a virtual microphone's shared ring, through a helper service when one
 * accepts the configuration, otherwise by writing the ring directly under an exclusive file lock.
 * Its state belongs to one queue: public calls hop onto it, synchronously for start, stop and the
 * getters, asynchronously for send. A block is converted to stereo floats, measured against the
 * ring's fill, then admitted or dropped, and its caller is told when the sound should leave. On
 * the helper path a timer polls statistics, and a lost helper leads to delayed reconnects while
 * the output still counts as running.
 */
#include "Velmora/avfeed/VelmoraAudioOutput.h"

#include "audio-helper/AudioRingWriter.h"
#include "base/Log.h"

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <time.h>
#include <unistd.h>

namespace velmora {
namespace {

std::uint64_t hostTimeNanoseconds()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return std::uint64_t(now.tv_sec) * 1'000'000'000u + std::uint64_t(now.tv_nsec);
}

} // namespace

std::shared_ptr<VelmoraAudioOutput> VelmoraAudioOutput::make(VelmoraCameraDestination destination)
{
    return make(destination, Environment{});
}

std::shared_ptr<VelmoraAudioOutput> VelmoraAudioOutput::make(VelmoraCameraDestination destination,
                                                             Environment environment)
{
    return std::shared_ptr<VelmoraAudioOutput>(new VelmoraAudioOutput(destination, std::move(environment)));
}

// Only environment members left empty get the default service. The lambdas capture the destination
// by value rather than this, so they hold no pointer to the output.
VelmoraAudioOutput::VelmoraAudioOutput(VelmoraCameraDestination destination, Environment environment)
    : destination_(destination),
      environment_(std::move(environment)),
      clock_(environment_.clock ? *environment_.clock : Clock::system()),
      queue_("io.velmora.router.audio-output." + rawValue(destination))
{
    if (!environment_.connector) environment_.connector = audioHelperServiceConnector();
    if (!environment_.ringPath) {
        environment_.ringPath = [destination]() -> std::optional<std::filesystem::path> {
            auto path = audioRingFilePath(destination);
            return path ? std::optional(*path) : std::nullopt;
        };
    }
    if (!environment_.isDeviceRunning) {
        environment_.isDeviceRunning = [destination] { return isAudioDeviceRunning(destination); };
    }
}

VelmoraAudioOutput::~VelmoraAudioOutput()
{
    // Queue blocks lock a weak pointer, so the last reference can go away on queue_ itself.
    // Waiting there for the same serial queue would never finish, hence the direct call.
    if (queue_.isCurrent()) {
        stopOnQueue();
        return;
    }
    stop();
}

void VelmoraAudioOutput::setOnStatusChange(StatusHandler handler)
{
    // Swapped on queue_, where setStatus reads it, so the handler cannot change in the middle of a
    // report.
    queue_.sync([&] { onStatusChange_ = std::move(handler); });
}

void VelmoraAudioOutput::setStatus(std::optional<std::string> status)
{
    // An unchanged status is neither logged nor reported, so repeated failures with the same text
    // reach the handler once.
    if (status_ == status) return;
    status_ = std::move(status);
    if (status_) log::line("[VelmoraAudioOutput:" + rawValue(destination_) + "] " + *status_);
    if (onStatusChange_) onStatusChange_(status_);
}

Result<void> VelmoraAudioOutput::start()
{
    return queue_.sync([this] { return startOnQueue(); });
}

Result<void> VelmoraAudioOutput::startOnQueue()
{
    if (running_) return {};
    if (!audioDeviceID(destination_)) {
        return VelmoraOutputError("Velmora AV Audio is missing (expected UID " + microphoneDeviceUID(destination_) +
                                  "). Install and activate Velmora AV.");
    }
    // One writer per ring: the transport chosen holds the ring file's lock (the helper takes it
    // when it accepts the configuration, the direct writer here).
    Transport chosen = Transport::helper;
    // The ring is opened and locked only after the helper has failed. If both fail, the caller
    // sees the ring's error, not the helper's.
    if (auto helper = connectHelper()) {
        helper_ = std::move(*helper);
    } else if (auto locked = lockRing(); !locked) {
        return locked.error();
    } else {
        // The counters are cleared only once the lock is held; before that, another writer may be
        // using them.
        AudioRingWriter::resetCounters(mapping_);
        chosen = Transport::directRing;
    }
    transport_ = chosen;
    sequenceNumber_ = 0;
    expectedRingEnd_.reset();
    running_ = true;
    reconnectDelay_ = firstReconnectDelay;
    setStatus(std::nullopt);
    // Comes after transport_ is set, because the timer is created only for the helper transport.
    startStatsTimer();
    return {};
}

Result<void> VelmoraAudioOutput::lockRing()
{
    if (auto opened = openRing(); !opened) return opened.error();
    // The helper holds this lock while it writes for some app, so a held lock means another
    // writer either way. Taken on a descriptor of our own, so it excludes every other one.
    const int fd = ::dup(mapping_.fd());
    if (fd < 0) return VelmoraOutputError("Could not open Velmora Audio ring.");
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        ::close(fd);
        // Lets go of the mapping so that a later start opens the ring path afresh.
        mapping_ = AudioRingMapping();
        return VelmoraOutputError("Velmora Audio is already fed by another app. Stop it there first.");
    }
    lockFd_ = fd;
    return {};
}

// Returns a helper only after the greeting, the configuration at 48 kHz stereo and a reset of the
// slot have all succeeded. A configuration call that fails and one that answers false are treated
// alike, and the local helper is dropped on each error return.
Result<std::unique_ptr<AudioHelperTransport>> VelmoraAudioOutput::connectHelper()
{
    auto connected = environment_.connector();
    if (!connected) return connected.error();
    auto helper = std::move(*connected);
    if (!helper->hello()) return VelmoraOutputError("Velmora Audio helper unavailable.");
    const std::int64_t slot = index(destination_);
    auto configured = helper->configureAudio(slot, 48000.0, 2);
    if (!configured || !*configured) return VelmoraOutputError("Velmora Audio helper unavailable.");
    if (!helper->resetAudio(slot)) return VelmoraOutputError("Velmora Audio helper unavailable.");
    return helper;
}

// Returns the frames still ahead of the next block, or nothing when the ring cannot be read. It
// also updates ringEnd_, lastReadIndex_ and readerSeenAt_, which sendOnQueue uses right
// afterwards.
std::optional<std::uint64_t> VelmoraAudioOutput::ringFill()
{
    auto path = environment_.ringPath();
    if (!path) return std::nullopt;
    // A ring whose creator has gone is read by nobody: follow the path to the current one.
    if (ringReadFd_ >= 0 && !AudioRingMapping::isPublishedAt(ringReadFd_, *path)) {
        ::close(ringReadFd_);
        ringReadFd_ = -1;
        // The new ring has its own indices; comparing them with the old one's would look like a
        // reader moving.
        lastReadIndex_.reset();
    }
    if (ringReadFd_ < 0) {
        ringReadFd_ = AudioRingMapping::openDescriptor(*path, O_RDONLY);
        if (ringReadFd_ < 0) return std::nullopt;
    }
    std::uint64_t writeIndex = 0, readIndex = 0;
    if (::pread(ringReadFd_, &writeIndex, sizeof(writeIndex), off_t(offsetof(AudioRingHeader, writeIndex))) !=
            ssize_t(sizeof(writeIndex)) ||
        ::pread(ringReadFd_, &readIndex, sizeof(readIndex), off_t(offsetof(AudioRingHeader, readIndex))) !=
            ssize_t(sizeof(readIndex))) {
        return std::nullopt;
    }
    // The first look only sets a baseline. The reader counts as seen once a later look finds its
    // index changed.
    if (lastReadIndex_ && readIndex != *lastReadIndex_) readerSeenAt_ = now();
    lastReadIndex_ = readIndex;
    // Packets handed to the helper a moment ago may not be in the ring yet; they are ahead of
    // the next one all the same. (Further ahead than the latency limit, the helper lost some.)
    ringEnd_ = writeIndex;
    if (expectedRingEnd_ && *expectedRingEnd_ > writeIndex &&
        *expectedRingEnd_ - writeIndex <= AudioRingWriter::latencyLimitFrames) {
        ringEnd_ = *expectedRingEnd_;
    }
    // The two indices are read one after the other, so the read index may already have passed the
    // older write index. The unsigned difference would then wrap to a huge fill; zero is returned
    // instead.
    return ringEnd_ >= readIndex ? ringEnd_ - readIndex : 0;
}

Result<void> VelmoraAudioOutput::openRing()
{
    if (mapping_.isMapped()) return {};
    auto path = environment_.ringPath();
    if (!path) return VelmoraOutputError("Could not open Velmora Audio ring.");
    auto mapping = AudioRingMapping::open(*path);
    if (!mapping) return VelmoraOutputError("Could not open Velmora Audio ring.");
    mapping_ = std::move(*mapping);
    AudioRingWriter::validateHeader(mapping_, AudioRingWriter::OnInvalidHeader::keepData);
    return {};
}

// Converts interleaved 16-bit PCM to stereo floats: mono is doubled, channels beyond the second
// are ignored, and a trailing partial frame is cut off. For example, 3840 bytes of stereo are 960
// frames and give 1920 floats.
std::optional<std::vector<float>> VelmoraAudioOutput::makePacket(std::span<const std::byte> pcm, std::int32_t sampleRate,
                                                                 std::int32_t channels)
{
    if (sampleRate != 48000 || channels < 1) return std::nullopt;
    const std::size_t bytesPerFrame = 2 * std::size_t(channels);
    if (pcm.size() < bytesPerFrame) return std::nullopt;
    const std::size_t frames = pcm.size() / bytesPerFrame;
    std::vector<float> packet(frames * 2);
    auto sampleAt = [&](std::size_t index) {
        std::int16_t value;
        std::memcpy(&value, pcm.data() + index * 2, 2);
        // The lowest sample, -32768, divides to slightly below -1, so the clamp is needed.
        return std::clamp(float(value) / 32767.0f, -1.0f, 1.0f);
    };
    for (std::size_t i = 0; i < frames; ++i) {
        const float left = sampleAt(i * std::size_t(channels));
        packet[2 * i] = left;
        packet[2 * i + 1] = channels >= 2 ? sampleAt(i * std::size_t(channels) + 1) : left;
    }
    return packet;
}

// Returns at once; conversion and admission happen later on queue_. onQueued runs there too, and
// not at all for a block that is dropped or while no reader is seen consuming.
void VelmoraAudioOutput::send(std::vector<std::byte> pcm, std::int32_t sampleRate, std::int32_t channels,
                              LeaveHandler onQueued, bool continuesUnit)
{
    if (pcm.empty()) return;
    std::weak_ptr<VelmoraAudioOutput> weak = weak_from_this();
    queue_.async([weak, pcm = std::move(pcm), sampleRate, channels, onQueued = std::move(onQueued), continuesUnit] {
        auto self = weak.lock();
        if (!self || !self->running_) return;
        auto packet = makePacket(pcm, sampleRate, channels);
        if (!packet) return;
        self->sendOnQueue(*packet, onQueued, continuesUnit);
    });
}

double VelmoraAudioOutput::now() const
{
    return std::chrono::duration<double>(clock_.now().time_since_epoch()).count();
}

void VelmoraAudioOutput::sendOnQueue(const std::vector<float>& packet, const LeaveHandler& onQueued, bool continuesUnit)
{
    const auto bytes = std::as_bytes(std::span(packet));
    const auto frames = std::uint32_t(packet.size() / 2);
    // The rest of a unit follows its first block in or out; only the ring's size bounds it.
    if (continuesUnit && !unitAdmitted_) return;
    // Only the first block of a unit meets the latency limit. Later ones may fill the ring up to
    // its capacity, so a unit is not cut in the middle by that limit.
    const std::uint64_t fillLimit = continuesUnit ? AudioRingHeader::capacity : AudioRingWriter::latencyLimitFrames;
    // Cleared before the attempt, so every early return below also rejects the rest of this unit.
    unitAdmitted_ = false;
    // The frames ahead of this block leave first, one per 1/48000 s, while the microphone's
    // reader consumes the ring (before it starts, and while it primes, nothing leaves).
    const auto fill = ringFill();
    auto tellQueued = [&] {
        const double t = now();
        // Without a recently moving reader the fill says nothing about time, so no leave time is
        // given.
        if (onQueued && fill && readerSeenAt_ && t - *readerSeenAt_ <= readerIdleLimit) {
            // The fill was taken before this block was added. With 4800 frames ahead at t = 10.0
            // s, the block leaves at 10.0 + 4800 / 48000 = 10.1 s.
            onQueued(t + double(*fill) / AudioRingHeader::sampleRateValue);
        }
    };
    if (transport_ == Transport::directRing) {
        if (!mapping_.isMapped()) return;
        AudioRingWriter::validateHeader(mapping_, AudioRingWriter::OnInvalidHeader::keepData);
        if (AudioRingWriter::write(mapping_, bytes.data(), std::min(frames, AudioRingHeader::capacity), fillLimit)) {
            unitAdmitted_ = true;
            tellQueued();
        }
        return;
    }
    if (!helper_) return; // reconnecting: the sound of the gap is lost, as the status says
    // The same latency limit as the direct writer's, by the ring's own indices (read-only).
    if (fill && *fill + frames > fillLimit) return;
    // Also reached when the fill is unknown: the limit cannot be checked then, and the block is
    // sent anyway.
    unitAdmitted_ = true;
    tellQueued();
    // Remembers where the ring will end once the helper has written this packet. If it ended at
    // 10000 and 960 frames are sent, the next ringFill may count up to 10960 even though the write
    // index still reads 10000.
    if (fill) expectedRingEnd_ = ringEnd_ + frames;
    ++sequenceNumber_;
    if (!helper_->sendAudioPacket(bytes, index(destination_), frames, hostTimeNanoseconds(), sequenceNumber_)) {
        helperLost("the audio helper went away");
    }
}

void VelmoraAudioOutput::startStatsTimer()
{
    statsTimer_.reset();
    if (transport_ != Transport::helper) return;
    std::weak_ptr<VelmoraAudioOutput> weak = weak_from_this();
    statsTimer_ = Timer::onQueue(queue_, seconds(statsInterval), true, [weak] {
        if (auto self = weak.lock()) self->fetchStats();
    }, clock_);
}

void VelmoraAudioOutput::fetchStats()
{
    if (!running_ || transport_ != Transport::helper || !helper_) return;
    const std::int64_t slot = index(destination_);
    auto stats = helper_->fetchStats(slot);
    if (!stats) {
        helperLost("the audio helper stopped answering");
        return;
    }
    if (stats->overrunCount > lastOverrunCount_ && !environment_.isDeviceRunning()) {
        // Nobody records from the microphone: the ring filled up; start it afresh.
        if (!helper_->resetAudio(slot)) {
            helperLost("the audio helper went away");
            return;
        }
        sequenceNumber_ = 0;
        // The old expected end would count frames that the reset has discarded.
        expectedRingEnd_.reset();
    }
    // Stored after a reset as well, so the same overruns do not trigger another one: a count going
    // from 3 to 5 resets once, and a further 5 does nothing.
    lastOverrunCount_ = stats->overrunCount;
}

// Keeps running_ and transport_ as they are: blocks are dropped until reconnect succeeds, and the
// output does not switch to the direct ring.
void VelmoraAudioOutput::helperLost(const std::string& why)
{
    helper_.reset();
    statsTimer_.reset();
    setStatus("Velmora AV Audio: " + why + "; reconnecting.");
    scheduleReconnect();
}

void VelmoraAudioOutput::scheduleReconnect()
{
    std::weak_ptr<VelmoraAudioOutput> weak = weak_from_this();
    reconnectTimer_ = Timer::onQueue(queue_, seconds(reconnectDelay_), false, [weak] {
        if (auto self = weak.lock()) self->reconnect();
    }, clock_);
    // Doubled after the timer is armed, so from a first delay d the tries wait d, 2d, 4d and so on
    // up to the maximum.
    reconnectDelay_ = std::min(reconnectDelay_ * 2, maxReconnectDelay);
}

void VelmoraAudioOutput::reconnect()
{
    reconnectTimer_.reset();
    // The output may have been stopped, or have a helper again, by the time the timer's block
    // runs.
    if (!running_ || transport_ != Transport::helper || helper_) return;
    auto helper = connectHelper();
    if (!helper) {
        scheduleReconnect();
        return;
    }
    helper_ = std::move(*helper);
    sequenceNumber_ = 0;
    expectedRingEnd_.reset();
    lastOverrunCount_ = 0;
    reconnectDelay_ = firstReconnectDelay;
    log::line("[VelmoraAudioOutput:" + rawValue(destination_) + "] audio helper reconnected");
    setStatus(std::nullopt);
    startStatsTimer();
}

void VelmoraAudioOutput::stop()
{
    queue_.sync([this] { stopOnQueue(); });
}

void VelmoraAudioOutput::stopOnQueue()
{
    statsTimer_.reset();
    reconnectTimer_.reset();
    if (helper_) helper_->resetAudio(index(destination_));
    helper_.reset();
    // Must precede closing lockFd_: once the lock is gone, another writer may own these counters.
    if (mapping_.isMapped()) AudioRingWriter::resetCounters(mapping_);
    running_ = false;
    transport_.reset();
    sequenceNumber_ = 0;
    expectedRingEnd_.reset();
    lastOverrunCount_ = 0;
    // The lock belongs to the open file description shared by the mapping's descriptor and its
    // duplicate lockFd_, and lasts until both are closed. Both are therefore given up here.
    mapping_ = AudioRingMapping();
    if (lockFd_ >= 0) ::close(lockFd_);
    lockFd_ = -1;
    if (ringReadFd_ >= 0) ::close(ringReadFd_);
    ringReadFd_ = -1;
    lastReadIndex_.reset();
    readerSeenAt_.reset();
    // Cleared directly rather than through setStatus, so stopping does not call the handler.
    status_.reset();
}

std::optional<VelmoraAudioOutput::Transport> VelmoraAudioOutput::transport()
{
    return queue_.sync([this] { return transport_; });
}

bool VelmoraAudioOutput::helperConnected()
{
    return queue_.sync([this] { return helper_ != nullptr; });
}

} // namespace velmora
