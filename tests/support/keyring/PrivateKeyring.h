// The desktop's keyring for integration tests: a private D-Bus session bus (without service
// activation, so nothing else gets started on it) and the real gnome-keyring-daemon serving
// the Secret Service on it, with an unlocked login keyring in a private home folder. Both are
// stopped by their process ids at the end.
#pragma once
#include "tests/support/ChildProcess.h"
#include "tests/support/TemporaryDirectory.h"

#include <memory>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace velmora::test {

class PrivateKeyring {
public:
    /// Why the keyring cannot run here (a missing program); empty when it can.
    static std::string unavailableReason();

    /// A bus and a running, unlocked keyring; none when they did not come up in time.
    static std::unique_ptr<PrivateKeyring> start();
    /// A bus on which no keyring answers.
    static std::unique_ptr<PrivateKeyring> startBusOnly();
    ~PrivateKeyring();

    const std::string& busAddress() const { return busAddress_; }
    /// The keyring daemon's process id (to freeze it with SIGSTOP); 0 without one.
    pid_t daemonPid() const;
    /// "NAME=value" entries for programs run against this keyring (secret-tool, gdbus).
    std::vector<std::string> environment() const;
    /// Runs a program against the keyring; its exit code and standard output.
    std::pair<std::optional<int>, std::string> run(std::vector<std::string> argv, const std::string& input = {});
    /// Locks the login keyring (the Secret Service's Lock call, as a screen lock does).
    bool lock();
    /// Unlocks the login keyring with its password, as the desktop's unlock dialog does (through
    /// gnome-keyring's own unlock call, which takes the password without a prompt).
    bool unlock();

    /// Points this process's session bus at `keyring` (before anything in it opens the bus),
    /// and keeps the process alive when that bus goes away at the end of the test program
    /// (the session bus connection would otherwise exit the process when it closes).
    static void useAsSessionBus(const PrivateKeyring& keyring);

private:
    PrivateKeyring() = default;
    bool startBus();
    bool startDaemon();

    TemporaryDirectory folder_;
    std::string busAddress_;
    std::unique_ptr<ChildProcess> bus_;
    std::unique_ptr<ChildProcess> daemon_;
};

} // namespace velmora::test
