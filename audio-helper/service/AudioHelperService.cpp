#include "audio-helper/service/AudioHelperService.h"

#include "audio-helper/HelperMessage.h"
#include "audio-helper/VelmoraAVAudioHelperProtocol.h"
#include "base/PeerCredentials.h"

#include <algorithm>
#include <cerrno>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

namespace velmora {

using Method = VelmoraAVAudioHelperProtocol::Method;

AudioHelperService::AudioHelperService(std::vector<std::filesystem::path> ringPaths, AudioPluginInstaller::Locations locations,
                                       std::shared_ptr<RunningSessionDevice> session,
                                       std::chrono::milliseconds idleTimeout)
    : registry_(ringPaths), installer_(std::move(locations)), session_(std::move(session)), idleTimeout_(idleTimeout),
      wakeFd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

AudioHelperService::~AudioHelperService() {
    stop();
    std::lock_guard guard(connectionsLock_);
    for (auto& connection : connections_) {
        if (connection.thread.joinable()) connection.thread.join();
    }
    if (wakeFd_ >= 0) ::close(wakeFd_);
}

std::string AudioHelperService::hello() const { return VelmoraAVAudioHelperProtocol::helloReply; }

bool AudioHelperService::configureAudio(std::int64_t slot, double sampleRate, std::int64_t channelCount, Caller caller) {
    auto* ring = registry_.ring(slot);
    return ring != nullptr && ring->configure(caller, sampleRate, channelCount);
}

void AudioHelperService::sendAudioPacket(std::span<const std::byte> packet, std::int64_t slot, std::uint32_t frameCount,
                                       std::uint64_t /*hostTime*/, std::uint64_t /*sequenceNumber*/, Caller caller) {
    if (auto* ring = registry_.ring(slot)) ring->writePacket(caller, packet, frameCount);
}

void AudioHelperService::resetAudio(std::int64_t slot, Caller caller) {
    if (auto* ring = registry_.ring(slot)) ring->resetCounters(caller);
}

void AudioHelperService::callerLeft(Caller caller) { registry_.releaseAll(caller); }

AudioRingRegistry::Stats AudioHelperService::fetchStats(std::int64_t slot) {
    auto* ring = registry_.ring(slot);
    return ring ? ring->readStats() : AudioRingRegistry::Stats{};
}

AudioPluginInstaller::Outcome AudioHelperService::repairAudioRingPermissions() {
    bool all = true;
    for (std::size_t slot = 0; slot < registry_.size(); ++slot) {
        all = registry_.ring(static_cast<std::int64_t>(slot))->repairPermissions() && all;
    }
    return all ? AudioPluginInstaller::Outcome{true, VelmoraAVAudioHelperProtocol::repairSucceeded}
               : AudioPluginInstaller::Outcome{false, VelmoraAVAudioHelperProtocol::repairFailed};
}

AudioPluginInstaller::Outcome AudioHelperService::installAudioPlugin(const std::string& path) {
    std::lock_guard lock(sessionLock_);
    auto outcome = installer_.installPlugIn(path);
    // The running server read its configuration before the install: the device appears in it
    // now, not at its next start. Where it does not, the install has not given the user a
    // microphone yet, and the reply says so.
    if (!outcome.success || !session_) return outcome;
    if (session_->show(installer_.moduleNameForPipeWire())) return {true, VelmoraAVAudioHelperProtocol::installShownText};
    return {false, VelmoraAVAudioHelperProtocol::installNotShownText};
}

AudioPluginInstaller::Outcome AudioHelperService::uninstallAudioPlugin() {
    std::lock_guard lock(sessionLock_);
    auto outcome = installer_.removePlugIn();
    if (!outcome.success || !session_) return outcome;
    // The files are gone either way; the reply says whether the running server let go too.
    return {true, session_->hide(installer_.moduleNameForPipeWire()) ? VelmoraAVAudioHelperProtocol::removedGoneText : VelmoraAVAudioHelperProtocol::removedStaysText};
}

std::optional<std::vector<std::byte>> AudioHelperService::handle(std::span<const std::byte> request, bool& oneWay,
                                                              Caller caller) {
    HelperMessage::Reader in(request);
    const auto method = VelmoraAVAudioHelperProtocol::methodFromRawValue(in.u32());
    if (!method) return std::nullopt;
    oneWay = VelmoraAVAudioHelperProtocol::isOneWay(*method);
    HelperMessage::Writer out;
    auto outcome = [&](const AudioPluginInstaller::Outcome& result) { out.boolean(result.success).string(result.message); };
    // Arguments are decoded and checked whole before the method runs: a malformed request has no effect.
    switch (*method) {
    case Method::hello:
        if (!in.complete()) return std::nullopt;
        out.string(hello());
        break;
    case Method::configureAudio: {
        const auto slot = in.i64();
        const auto sampleRate = in.f64();
        const auto channelCount = in.i64();
        if (!in.complete()) return std::nullopt;
        out.boolean(configureAudio(slot, sampleRate, channelCount, caller));
        break;
    }
    case Method::sendAudioPacket: {
        const auto packet = in.bytes();
        const auto slot = in.i64();
        const auto frameCount = in.u32();
        const auto hostTime = in.u64();
        const auto sequenceNumber = in.u64();
        if (!in.complete()) return std::nullopt;
        sendAudioPacket(packet, slot, frameCount, hostTime, sequenceNumber, caller);
        break;
    }
    case Method::resetAudio: {
        const auto slot = in.i64();
        if (!in.complete()) return std::nullopt;
        resetAudio(slot, caller);
        break;
    }
    case Method::fetchStats: {
        const auto slot = in.i64();
        if (!in.complete()) return std::nullopt;
        const auto stats = fetchStats(slot);
        out.u64(stats.writtenSamples).u64(stats.underrunCount).u64(stats.overrunCount).u64(stats.skippedFrames).u64(stats.lateFrames);
        break;
    }
    case Method::repairAudioRingPermissions:
        if (!in.complete()) return std::nullopt;
        outcome(repairAudioRingPermissions());
        break;
    case Method::installAudioPlugin: {
        const auto path = in.string();
        if (!in.complete()) return std::nullopt;
        outcome(installAudioPlugin(path));
        break;
    }
    case Method::uninstallAudioPlugin:
        if (!in.complete()) return std::nullopt;
        outcome(uninstallAudioPlugin());
        break;
    }
    return out.body();
}

void AudioHelperService::serve(int fd, Caller caller, std::atomic<bool>& finished) {
    while (!stopping_.load()) {
        auto request = HelperMessage::receive(fd, VelmoraAVAudioHelperProtocol::maxMessageBytes);
        if (!request) break;
        bool oneWay = false;
        auto reply = handle(*request, oneWay, caller);
        if (!reply) break; // malformed: the peer is not speaking this protocol
        if (!oneWay && !HelperMessage::send(fd, *reply)) break;
    }
    std::lock_guard guard(connectionsLock_);
    // The rings the process held are free once its last connection ends.
    if (--callerConnections_[caller] == 0) {
        callerConnections_.erase(caller);
        callerLeft(caller);
    }
    connectionFds_.erase(std::remove(connectionFds_.begin(), connectionFds_.end(), fd), connectionFds_.end());
    ::close(fd);
    --active_;
    finished.store(true);
    wake(); // the freed place is taken at once
}

void AudioHelperService::wake() {
    if (wakeFd_ < 0) return;
    const std::uint64_t one = 1;
    [[maybe_unused]] auto written = ::write(wakeFd_, &one, sizeof(one));
}

void AudioHelperService::run(int listenFd) {
    while (!stopping_.load()) {
        pollfd fds[2] = {{wakeFd_, POLLIN, 0}, {listenFd, POLLIN, 0}};
        // Connections over the limit wait in the listen queue until one ends (which wakes us).
        const nfds_t count = active_.load() < maxConnections ? 2 : 1;
        const int ready = ::poll(fds, count, -1);
        if (ready < 0 && errno != EINTR) break;
        if (stopping_.load()) break;
        if (fds[0].revents & POLLIN) {
            std::uint64_t ends = 0;
            [[maybe_unused]] auto read = ::read(wakeFd_, &ends, sizeof(ends));
        }
        if (count == 1 || !(fds[1].revents & POLLIN)) continue;
        const int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        if (!peerIsSameUser(fd)) {
            ::close(fd);
            continue;
        }
        // Every read and write of the connection waits at most the idle time: a peer that says
        // nothing, stops halfway through a message or takes no reply gives its place up.
        const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(idleTimeout_).count();
        const timeval limit{static_cast<time_t>(micros / 1'000'000), static_cast<suseconds_t>(micros % 1'000'000)};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
        ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof(limit));
        std::lock_guard guard(connectionsLock_);
        // Threads of ended connections are joined as new ones come, so they do not pile up.
        std::erase_if(connections_, [](Connection& connection) {
            if (!connection.finished->load()) return false;
            connection.thread.join();
            return true;
        });
        ++active_;
        connectionFds_.push_back(fd);
        auto finished = std::make_shared<std::atomic<bool>>(false);
        // The writer is the peer process: its connections (a control one and a feed one, or one
        // per thread) share the ring it holds, another process's do not.
        const auto peer = peerCredentials(fd);
        const Caller caller = peer ? Caller(peer->pid) : nextCaller_++;
        ++callerConnections_[caller];
        connections_.push_back({std::thread([this, fd, caller, finished] { serve(fd, caller, *finished); }), finished});
    }
    stop();
    std::vector<Connection> connections;
    {
        std::lock_guard guard(connectionsLock_);
        connections.swap(connections_);
    }
    for (auto& connection : connections) connection.thread.join();
}

void AudioHelperService::stop() {
    stopping_.store(true);
    wake();
    std::lock_guard guard(connectionsLock_);
    // Wakes every connection thread blocked in a read; each closes its own descriptor.
    for (int fd : connectionFds_) ::shutdown(fd, SHUT_RDWR);
}

} // namespace velmora
