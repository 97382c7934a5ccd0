// FragmentTransport over Qt Network's TCP and TLS sockets (HTTPFilePut: each PUT streamed from
// its file, connections kept for the next request). One thread of its own runs a Qt event loop
// for them, so uploads never need the main thread. Certificates are always checked; the
// extra-CA setting adds a private CA (tests, private deployments).
//
// Threads: put() may be called from any thread; the request is made on the transport's
// thread and `done` runs there. end() (and the destructor) aborts what is in flight (their
// `done` still runs, with an error) and joins the thread; a put() after it is answered at once
// with an error. The shared transport ends with the application, before exit destroys what
// Qt's threads use: uploads cut there resume from the staging journal at the next start.
#pragma once

#include "VelmoraRecording/FragmentTransport.h"

#include <memory>

namespace velmora {

class QtFragmentTransport final : public FragmentTransport {
public:
    QtFragmentTransport();
    ~QtFragmentTransport() override;
    /// The transport every uploader of this process shares.
    static std::shared_ptr<FragmentTransport> shared();

    void put(Request request, std::function<void(Outcome)> done) override;
    /// Aborts the requests in flight and joins the thread. Idempotent; any thread but the
    /// transport's own.
    void end();

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

} // namespace velmora
