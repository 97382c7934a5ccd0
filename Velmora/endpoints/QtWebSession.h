// The app's HTTP(S) session on Qt Network. Certificates are always checked; a test (or a
// private deployment) can add one CA through the extra-CA setting, never switch checks off.
//
// Main thread only (it runs on the thread's Qt event loop); replies arrive there. Requests
// made before Qt's TLS set-up has loaded (off the GUI thread, TlsWarmUp) go out once it has;
// the extra CA file is read off the GUI thread too, from construction on, and requests wait
// for it the same way.
#pragma once
#include "Velmora/endpoints/WebSession.h"

#include <memory>
#include <optional>
#include <string>

namespace velmora {

class QtWebSession final : public WebSession {
public:
    /// Trusts the system's CAs plus those in the PEM file `extraCAFile` (none: the setting).
    explicit QtWebSession(std::optional<std::string> extraCAFile = std::nullopt);
    ~QtWebSession() override;

    /// The process's shared session (created on first use, on the main thread).
    static QtWebSession& shared();

    std::shared_ptr<WebTask> send(WebRequest request, std::function<void(WebResult)> done) override;

    struct Impl;

private:
    std::shared_ptr<WebTask> sendNow(WebRequest request, std::function<void(WebResult)> done);

    std::unique_ptr<Impl> impl_;
};

} // namespace velmora
