// Qt's default TLS configuration, loaded once off the GUI thread.
//
// The first QSslConfiguration::defaultConfiguration() of a process (a QWebSocket's constructor
// makes one, and so does an HTTPS session) loads the TLS library and the system's CA store:
// 130-375 ms on a busy machine. The program starts the load on a queue of its own at start
// (start(), which starts no thread on the caller's); what needs the configuration asks
// whenReady() and runs once it has loaded, on the main queue, so the GUI thread never waits
// for the load.
//
// Threads: start(), isReady() and whenReady() from any thread; the work runs on the main queue
// (at once, on the calling thread, when already loaded). No loading thread outlives the
// process's QCoreApplication (its end waits for the load, before the TLS library's own atexit
// clean-up can run under it) nor, without one, the warm-up itself.
#pragma once

#include <functional>
#include <memory>

namespace velmora::ably {

class TlsWarmUp {
public:
    /// `load` does the slow first use (the default: Qt's default configuration).
    explicit TlsWarmUp(std::function<void()> load);
    /// Waits for a load under way.
    ~TlsWarmUp();
    TlsWarmUp(const TlsWarmUp&) = delete;
    TlsWarmUp& operator=(const TlsWarmUp&) = delete;

    /// The process's, loading Qt's default configuration.
    static TlsWarmUp& shared();

    /// Starts the load on a queue of its own, once; returns at once. The queue's worker is
    /// started by the process's queue starter, not by the calling thread.
    void start();
    bool isReady() const;
    /// Runs `work` once loaded: at once when it has, else posted to the main queue after the
    /// load (which this starts when nobody has).
    void whenReady(std::function<void()> work);

    struct State;

private:
    std::shared_ptr<State> state_;
};

} // namespace velmora::ably
