#include "tests/support/portal/PrivateDesktopPortal.h"

#include "tests/support/Processes.h"

#include <csignal>
#include <signal.h>
#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace velmora::test {
namespace {

constexpr const char* portalProgram = "/usr/libexec/xdg-desktop-portal";
constexpr const char* promptBusName = "org.velmora.test.PortalAccess";
constexpr const char* chooserBusName = "org.velmora.test.PortalScreenCast";
constexpr const char* settingsBusName = "org.velmora.test.PortalSettings";
constexpr const char* inhibitBusName = "org.velmora.test.PortalInhibit";
// Written as UseIn in the .portal files and passed as XDG_CURRENT_DESKTOP; the match is what
// selects these backends.
constexpr const char* desktopName = "velmora-test";

} // namespace

PrivateDesktopPortal::PrivateDesktopPortal(const PrivatePipeWire& pipewire, const std::string& answer, bool screenCast,
                                           const std::string& animations, bool inhibit)
    : pipewire_(pipewire)
{
    // Sets missingPrograms_ as well as the reason, so a caller can tell a machine without the
    // programs from a portal that failed to start.
    if (!std::filesystem::exists(portalProgram) || !haveProgram("dbus-send")) {
        failure_ = "xdg-desktop-portal or dbus-send is not installed";
        missingPrograms_ = true;
        return;
    }
    // The portal picks its backends from the .portal files of this folder that name our desktop.
    const auto portals = folder_ / "portals";
    std::filesystem::create_directories(portals);
    if (answer != "none") {
        std::ofstream(portals / "velmora-test.portal") << "[portal]\nDBusName=" << promptBusName
                                                        << "\nInterfaces=org.freedesktop.impl.portal.Access;\nUseIn="
                                                        << desktopName << "\n";
    }
    // With "absent" the file above still announces the backend but no process takes its name; with
    // "none" there is neither file nor process.
    if (answer != "none" && answer != "absent") {
        ChildProcess::Options options;
        options.stdoutPipe = true;
        options.diesWithParent = true;
        prompt_ = std::make_unique<ChildProcess>(
            std::vector<std::string>{VELMORA_PORTAL_ACCESS, "--name", promptBusName, "--answer", answer}, options);
        // Taking "ready" off the pipe here also shows that the prompt owns its bus name before the
        // portal starts.
        const auto line = prompt_->readLine();
        if (!line || *line != "ready") {
            failure_ = "the stand-in prompt did not start";
            return;
        }
    }
    if (screenCast) {
        std::ofstream(portals / "velmora-test-screencast.portal")
            << "[portal]\nDBusName=" << chooserBusName
            << "\nInterfaces=org.freedesktop.impl.portal.ScreenCast;\nUseIn=" << desktopName << "\n";
        ChildProcess::Options options;
        options.stdoutPipe = true;
        options.stdinPipe = true;
        options.diesWithParent = true;
        chooser_ = std::make_unique<ChildProcess>(
            std::vector<std::string>{VELMORA_PORTAL_SCREENCAST, "--name", chooserBusName}, options);
        const auto line = chooser_->readLine();
        if (!line || *line != "ready") {
            failure_ = "the stand-in screen-sharing chooser did not start";
            return;
        }
    }
    // Unlike the prompt's "none", the value "none" here does start a backend, which is told to
    // offer no such setting; only an empty string leaves it out.
    if (!animations.empty()) {
        std::ofstream(portals / "velmora-test-settings.portal")
            << "[portal]\nDBusName=" << settingsBusName
            << "\nInterfaces=org.freedesktop.impl.portal.Settings;\nUseIn=" << desktopName << "\n";
        ChildProcess::Options options;
        options.stdoutPipe = true;
        options.stdinPipe = true;
        options.diesWithParent = true;
        settings_ = std::make_unique<ChildProcess>(
            std::vector<std::string>{VELMORA_PORTAL_SETTINGS, "--name", settingsBusName, "--animations", animations},
            options);
        // This line must be consumed now: settingsCommand reads just one line per command and
        // would take a leftover "ready" for a wrong answer.
        const auto line = settings_->readLine();
        if (!line || *line != "ready") {
            failure_ = "the stand-in settings backend did not start";
            return;
        }
    }
    if (inhibit) {
        std::ofstream(portals / "velmora-test-inhibit.portal")
            << "[portal]\nDBusName=" << inhibitBusName << "\nInterfaces=org.freedesktop.impl.portal.Inhibit;\nUseIn="
            << desktopName << "\n";
        ChildProcess::Options options;
        options.stdoutPipe = true;
        options.stdinPipe = true;
        options.diesWithParent = true;
        inhibit_ = std::make_unique<ChildProcess>(std::vector<std::string>{VELMORA_PORTAL_INHIBIT, "--name", inhibitBusName},
                                                  options);
        // inhibitReport passes lines on unfiltered, so "ready" must not be left for it.
        const auto line = inhibit_->readLine();
        if (!line || *line != "ready") {
            failure_ = "the stand-in inhibit backend did not start";
            return;
        }
    }
    ChildProcess::Options options;
    options.diesWithParent = true;
    options.environment = {"XDG_DESKTOP_PORTAL_DIR=" + portals.string(), std::string("XDG_CURRENT_DESKTOP=") + desktopName};
    // VELMORA_PORTAL_VERBOSE=1 shows the portal's own log (-v) on the test's standard error.
    std::vector<std::string> argv{portalProgram, "--replace"};
    // Only the variable's presence counts, so setting it to 0 also turns the log on.
    if (std::getenv("VELMORA_PORTAL_VERBOSE")) {
        argv.push_back("-v");
        options.quiet = false;
    }
    portal_ = std::make_unique<ChildProcess>(argv, options);
    // Asking whether the name has an owner does not start the system's portal on demand.
    if (!pipewire_.waitUntil({"dbus-send", "--session", "--print-reply", "--dest=org.freedesktop.DBus",
                              "/org/freedesktop/DBus", "org.freedesktop.DBus.NameHasOwner",
                              "string:org.freedesktop.portal.Desktop"},
                             "boolean true", 60)) {
        failure_ = "xdg-desktop-portal did not take its bus name";
    }
}

PrivateDesktopPortal::~PrivateDesktopPortal()
{
    freezePortal(false); // a stopped process would not see the SIGTERM
    if (portal_) portal_->stop(SIGTERM);
    if (prompt_) prompt_->stop(SIGTERM);
    if (chooser_) chooser_->stop(SIGTERM);
    if (settings_) settings_->stop(SIGTERM);
    if (inhibit_) inhibit_->stop(SIGTERM);
}

// An empty result means either that no inhibit backend was started or that no line came in time.
std::optional<std::string> PrivateDesktopPortal::inhibitReport(std::chrono::milliseconds wait)
{
    if (!inhibit_) return std::nullopt;
    return inhibit_->readLine(wait);
}

// Only the very next line counts as the answer; a missing backend, a failed write, a timeout or
// any other text gives false.
bool PrivateDesktopPortal::settingsCommand(const std::string& line, std::chrono::milliseconds wait)
{
    if (!settings_ || !settings_->writeLine(line)) return false;
    const auto answer = settings_->readLine(wait);
    return answer && *answer == "changed";
}

// True says only that the line was written; what the chooser did with it has to be read through
// screenCastReport.
bool PrivateDesktopPortal::screenCastCommand(const std::string& line)
{
    return chooser_ && chooser_->writeLine(line);
}

std::optional<std::string> PrivateDesktopPortal::screenCastReport(const std::string& prefix,
                                                                  std::chrono::milliseconds wait)
{
    if (!chooser_) return std::nullopt;
    // One deadline covers the whole search, so skipped lines do not extend it: with a 10 s wait, a
    // non-matching line after 4 s leaves 6 s. Skipped lines are consumed and no later call sees
    // them.
    const auto deadline = std::chrono::steady_clock::now() + wait;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        // The time left turns negative once the deadline has passed, hence the floor of zero.
        auto line = chooser_->readLine(std::max(left, std::chrono::milliseconds(0)));
        if (!line) return std::nullopt;
        if (line->starts_with(prefix)) return line;
    }
}

int PrivateDesktopPortal::promptsShown(std::chrono::milliseconds wait)
{
    if (!prompt_) return 0;
    while (auto line = prompt_->readLine(wait)) {
        if (line->starts_with("asked")) ++prompts_;
        // Only the first read may wait; once a line has come, the rest of the loop just drains
        // what is already there.
        wait = std::chrono::milliseconds(0);
    }
    return prompts_;
}

void PrivateDesktopPortal::freezePortal(bool frozen)
{
    // The pid check matters because kill() with 0 or a negative pid signals a process group or
    // every process it may reach, the test itself included. Repeating the current state does
    // nothing, which lets the destructor thaw unconditionally.
    if (!portal_ || portal_->pid() <= 0 || frozen == frozen_) return;
    ::kill(portal_->pid(), frozen ? SIGSTOP : SIGCONT);
    frozen_ = frozen;
}

void PrivateDesktopPortal::killPortal()
{
    // SIGKILL also ends a process held by SIGSTOP, so a frozen portal need not be thawed first.
    // The backends keep running.
    if (portal_) portal_->stop(SIGKILL);
}

} // namespace velmora::test
