// One app per user session: the first launch listens on a private local socket,
// $XDG_RUNTIME_DIR/kivo-camera/instance (folder 0700, socket owner-only, peers checked to be
// the same user); a later launch hands its link (or nothing: come forward) to it and exits,
// since the app has one window.
//
// The message is the link's text and a line feed, at most maxLinkBytes; longer input, another
// user's connection or a silent peer is dropped. At most maxHandOvers are read at once; more
// wait in the listen queue, so a flood of idle connections cannot exhaust the descriptors
// (a failed accept makes Qt close the server and remove its socket: the next launch would
// start a second app).
//
// The instance is claimed first, with an exclusive lock (flock) on a file beside the socket
// that the running app holds for its life: of launches however close together, exactly one
// holds it; the others hand over (waiting a bounded time for the holder to listen) and exit.
// The holder may then replace whatever socket file it finds: nobody else listens there.
//
// Threads: main thread (Qt's event loop).
#pragma once

#include "base/Error.h"

#include <QObject>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>

class QLocalServer;

namespace velmora {

class SingleInstance : public QObject {
public:
    static constexpr std::size_t maxLinkBytes = 4096;
    static constexpr int maxHandOvers = 8;

    /// $XDG_RUNTIME_DIR/kivo-camera/instance, its folder made private; an error when the
    /// runtime folder is unusable.
    static Result<std::filesystem::path> socketPath();

    /// Hands `link` (empty: only come forward) to the app listening at `path`. True when one
    /// received it; false when none listens (a stale socket file is left for listen()).
    static bool handOver(const std::filesystem::path& path, const std::string& link,
                         std::chrono::milliseconds timeout = std::chrono::seconds(3));

    /// handOver() again and again until the app holding the instance listens and takes the
    /// link, or `timeout` has passed (a launch that lost the claim to one just starting).
    static bool handOverWhenListening(const std::filesystem::path& path, const std::string& link,
                                      std::chrono::milliseconds timeout = std::chrono::seconds(20));

    explicit SingleInstance(QObject* parent = nullptr);
    ~SingleInstance() override;

    /// Takes the instance at `path` for this object's life: an error (code 2, "another instance
    /// is running") when another holds it, also when it does not listen yet.
    Result<void> claim(const std::filesystem::path& path);
    /// Claims the instance (unless claimed already) and listens at `path`, replacing a socket
    /// file left by an app that ended without closing.
    Result<void> listen(const std::filesystem::path& path);
    bool isListening() const;

    /// A later launch's link; empty when it only asked the window to come forward.
    std::function<void(const std::string& link)> onLink;

private:
    void acceptPending();

    QLocalServer* server_;
    int lockFd_ = -1; // the claim's lock file, held while this object lives
    int handOvers_ = 0; // connections taken and not yet gone
};

} // namespace velmora
