// The helper's service object: answers the eight methods of VelmoraAVAudioHelperProtocol for
// every connection on its listening Unix socket. It writes the audio ring on the app's behalf
// (AudioRingRegistry) and installs and removes the PipeWire module (AudioPluginInstaller).
// Only peers running as the service's own user are served (SO_PEERCRED); others are closed
// unanswered. The service writes no log: results reach clients only through replies. One
// process at a time writes a ring: the first to configure it holds it (and its file lock)
// until its last connection ends.
//
// Threads: run() accepts on the calling thread; each connection is served on a thread of its
// own, one request at a time, so the replies of a connection keep its request order. The
// method calls themselves are safe from any thread (the registry and the installer lock).
// stop() may be called from any thread; once run() has returned no connection thread remains.
//
// A connection that sends nothing for idleTimeout (or stops halfway through a message, or
// does not take its reply) is closed, so idle peers cannot hold every place; a place that
// frees wakes run() at once, so a burst of connections is served as fast as they end.
#pragma once

#include "audio-helper/service/AudioPluginInstaller.h"
#include "audio-helper/service/AudioRingRegistry.h"
#include "audio-helper/service/RunningSessionDevice.h"

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

namespace velmora {

class AudioHelperService {
public:
    /// At most this many connections are served at once; more wait in the listen queue.
    static constexpr std::size_t maxConnections = 32;
    /// A connection quiet this long is closed. The app asks for statistics every 0.5 s.
    static constexpr std::chrono::milliseconds defaultIdleTimeout{10'000};

    /// `session`: makes an installed microphone appear in the running audio server at once
    /// (none: it appears when the server next starts).
    AudioHelperService(std::vector<std::filesystem::path> ringPaths, AudioPluginInstaller::Locations locations,
                       std::shared_ptr<RunningSessionDevice> session = nullptr,
                       std::chrono::milliseconds idleTimeout = defaultIdleTimeout);
    ~AudioHelperService();
    AudioHelperService(const AudioHelperService&) = delete;
    AudioHelperService& operator=(const AudioHelperService&) = delete;

    using Caller = AudioRingRegistry::Ring::Caller;

    // The protocol's methods; `caller` names the writer, the peer process (one writer per ring).
    std::string hello() const;
    bool configureAudio(std::int64_t slot, double sampleRate, std::int64_t channelCount, Caller caller = 0);
    void sendAudioPacket(std::span<const std::byte> packet, std::int64_t slot, std::uint32_t frameCount,
                         std::uint64_t hostTime, std::uint64_t sequenceNumber, Caller caller = 0);
    void resetAudio(std::int64_t slot, Caller caller = 0);
    /// The writer `caller` is gone (its last connection ended): the rings it wrote are free.
    void callerLeft(Caller caller);
    AudioRingRegistry::Stats fetchStats(std::int64_t slot);
    AudioPluginInstaller::Outcome repairAudioRingPermissions();
    AudioPluginInstaller::Outcome installAudioPlugin(const std::string& path);
    AudioPluginInstaller::Outcome uninstallAudioPlugin();

    /// Decodes one request and calls its method. Empty reply body for one-way methods; none
    /// when the request is malformed (the connection is then closed).
    std::optional<std::vector<std::byte>> handle(std::span<const std::byte> request, bool& oneWay, Caller caller = 0);

    /// Serves `listenFd` (a listening Unix stream socket, not closed here) until stop().
    void run(int listenFd);
    /// Ends run(): stops accepting and closes every connection.
    void stop();

private:
    void serve(int fd, Caller caller, std::atomic<bool>& finished);
    void wake();

    AudioRingRegistry registry_;
    AudioPluginInstaller installer_;
    std::mutex sessionLock_; // serialises an install or removal with its step in the running session
    std::shared_ptr<RunningSessionDevice> session_;

    const std::chrono::milliseconds idleTimeout_;
    int wakeFd_ = -1; // an eventfd that wakes run() for stop() and when a connection ends
    struct Connection {
        std::thread thread;
        std::shared_ptr<std::atomic<bool>> finished;
    };
    std::mutex connectionsLock_; // guards connectionFds_, connections_ and callerConnections_
    std::vector<int> connectionFds_;
    std::vector<Connection> connections_;
    std::atomic<bool> stopping_{false};
    std::atomic<std::size_t> active_{0};
    Caller nextCaller_ = Caller(1) << 32; // for a peer without credentials; run() only
    std::map<Caller, int> callerConnections_; // open connections per writer (peer process)
};

} // namespace velmora
