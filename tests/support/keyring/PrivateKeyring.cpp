/*
 * Runs a session bus and a gnome-keyring-daemon in a temporary folder and works the Secret Service
 * on them. The bus comes up first, because startBus() sets busAddress_, which environment() passes
 * on to the daemon and to the programs started by run(). The wait for the daemon and unlock()
 * instead talk to the bus over connections of this process. lock() and unlock() act on the login
 * collection, which the daemon creates with loginPassword when it starts.
 */
#include "tests/support/keyring/PrivateKeyring.h"
#include "tests/support/UnixSocket.h"

#include <csignal>
#include <fstream>
#include <iterator>
#include <functional>
#include <sstream>
#include <thread>

#include <gio/gio.h>

#include <cstdlib>

#include <sys/stat.h>

namespace velmora::test {
namespace {

// The login keyring's password: it creates the keyring, and unlocks it again.
constexpr const char* loginPassword = "velmora-test-password";

// Polls every 20 ms. The last call after the deadline catches a condition that came true during
// the final sleep, and means done() is asked at least once. The deadline does not interrupt a
// done() that is itself slow.
bool waitFor(const std::function<bool()>& done, std::chrono::milliseconds deadline)
{
    const auto end = std::chrono::steady_clock::now() + deadline;
    while (std::chrono::steady_clock::now() < end) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return done();
}

// A connection of this process's own to the bus at `address` (null when it cannot connect).
GDBusConnection* connectTo(const std::string& address)
{
    GError* error = nullptr;
    // Opens a private connection, not the shared one g_bus_get_sync() hands out, so a caller may
    // close it without harm to other users. The message bus flag makes GDBus send the Hello that a
    // bus expects before other calls.
    GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    g_clear_error(&error);
    return bus;
}

} // namespace

// Names the first program that is missing; an empty string means all four were found.
std::string PrivateKeyring::unavailableReason()
{
    for (const char* program : {"dbus-daemon", "gnome-keyring-daemon", "secret-tool", "gdbus"})
        if (!ChildProcess::available(program)) return std::string(program) + " is not installed";
    return {};
}

// The home and XDG folders keep the keyring's files inside the temporary folder, and the empty
// display variables keep the programs off the desktop of whoever runs the tests.
std::vector<std::string> PrivateKeyring::environment() const
{
    return {"DBUS_SESSION_BUS_ADDRESS=" + busAddress_, "HOME=" + (folder_.path() / "home").string(),
            "XDG_RUNTIME_DIR=" + (folder_.path() / "run").string(), "XDG_DATA_HOME=" + (folder_.path() / "home/.local/share").string(),
            "DISPLAY=", "WAYLAND_DISPLAY="};
}

bool PrivateKeyring::startBus()
{
    std::filesystem::create_directories(folder_.path() / "home");
    std::filesystem::create_directories(folder_.path() / "run");
    ::chmod((folder_.path() / "run").c_str(), 0700);
    const auto socket = folder_.path() / "run" / "bus";
    const auto config = folder_.path() / "bus.conf";
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before dbus-daemon reads it.
    std::ofstream(config) << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
                             " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                             "<busconfig><type>session</type><listen>unix:path="
                          << socket.string()
                          << "</listen><auth>EXTERNAL</auth><policy context=\"default\">"
                             "<allow send_destination=\"*\" eavesdrop=\"true\"/><allow eavesdrop=\"true\"/>"
                             "<allow own=\"*\"/></policy></busconfig>\n";
    busAddress_ = "unix:path=" + socket.string();
    ChildProcess::Options options;
    options.diesWithParent = true;
    // With --nofork the daemon stays the process started here, so bus_ watches and stops the bus
    // itself and not a parent that has already exited.
    bus_ = std::make_unique<ChildProcess>(
        std::vector<std::string>{"dbus-daemon", "--nofork", "--nopidfile", "--config-file=" + config.string()}, options);
    // A minute, as every service of the tests starts within: a busy machine is slow, not wrong.
    return bus_->running() && waitFor([&] { return test::unixSocketListens(socket); }, std::chrono::seconds(60));
}

bool PrivateKeyring::startDaemon()
{
    ChildProcess::Options options;
    // With --unlock the daemon reads the password from its standard input up to the end, so the
    // pipe must be closed after writing.
    options.stdinPipe = true;
    options.environment = environment();
    options.diesWithParent = true;
    daemon_ = std::make_unique<ChildProcess>(
        std::vector<std::string>{"gnome-keyring-daemon", "--foreground", "--unlock", "--components=secrets"}, options);
    // The password creates and unlocks the login keyring.
    if (!daemon_->running() || !daemon_->writeAndClose(loginPassword)) return false;
    // Asked on a connection of this process: a gdbus process a question cost 50-60 ms of CPU,
    // asked every 20 ms while the daemon starts (the more, the busier the machine).
    GDBusConnection* bus = connectTo(busAddress_);
    if (!bus) return false;
    const bool owned = waitFor(
        [&] {
            GError* callError = nullptr;
            // The question goes to the bus and not to the secrets service, so it can be answered
            // before the daemon has taken its name. A failed call leaves has at FALSE and counts
            // as not yet.
            GVariant* reply = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                          "org.freedesktop.DBus", "NameHasOwner",
                                                          g_variant_new("(s)", "org.freedesktop.secrets"),
                                                          G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 20000, nullptr,
                                                          &callError);
            g_clear_error(&callError);
            gboolean has = FALSE;
            if (reply) {
                g_variant_get(reply, "(b)", &has);
                g_variant_unref(reply);
            }
            return has == TRUE;
        },
        std::chrono::seconds(60));
    // Reached whether or not the name appeared, so the connection is released in both cases.
    g_dbus_connection_close_sync(bus, nullptr, nullptr);
    g_object_unref(bus);
    return owned;
}

// 0 while there is no daemon, as after startBusOnly().
pid_t PrivateKeyring::daemonPid() const { return daemon_ ? daemon_->pid() : 0; }

std::unique_ptr<PrivateKeyring> PrivateKeyring::start()
{
    std::unique_ptr<PrivateKeyring> keyring(new PrivateKeyring());
    // On failure the half-started keyring is destroyed here, and its destructor stops whichever
    // processes were created.
    if (!keyring->startBus() || !keyring->startDaemon()) return nullptr;
    return keyring;
}

std::unique_ptr<PrivateKeyring> PrivateKeyring::startBusOnly()
{
    std::unique_ptr<PrivateKeyring> keyring(new PrivateKeyring());
    if (!keyring->startBus()) return nullptr;
    return keyring;
}

PrivateKeyring::~PrivateKeyring()
{
    // The daemon goes first, while the bus it is connected to still runs.
    if (daemon_) daemon_->stop(SIGTERM, std::chrono::seconds(10));
    if (bus_) bus_->stop(SIGTERM, std::chrono::seconds(10));
}

std::pair<std::optional<int>, std::string> PrivateKeyring::run(std::vector<std::string> argv, const std::string& input)
{
    ChildProcess::Options options;
    options.environment = environment();
    // The name is the same for every run, so two runs at once on one keyring would write to the
    // same file.
    const auto outFile = folder_.path() / "run-output";
    options.stdoutPath = outFile.string();
    options.stdinPipe = true;
    ChildProcess process(std::move(argv), options);
    process.writeAndClose(input);
    const auto status = process.wait(std::chrono::seconds(20));
    std::ifstream file(outFile);
    const std::string out((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    // The exit code is none when the program did not end within 20 seconds or was ended by a
    // signal; the output so far is returned all the same. An exit with 3 arrives as wait status
    // 0x300, from which WEXITSTATUS takes the 3.
    if (!status || !WIFEXITED(*status)) return {std::nullopt, out};
    return {WEXITSTATUS(*status), out};
}

bool PrivateKeyring::lock()
{
    // The argument is an array of object paths in GVariant text form. The result tells that the
    // call succeeded; the reply's text is not examined.
    auto [code, out] = run({"gdbus", "call", "--session", "--dest", "org.freedesktop.secrets", "--object-path",
                            "/org/freedesktop/secrets", "--method", "org.freedesktop.Secret.Service.Lock",
                            "['/org/freedesktop/secrets/collection/login']"});
    return code == 0;
}

bool PrivateKeyring::unlock()
{
    // A connection of its own: the session the password travels in belongs to it.
    GDBusConnection* bus = connectTo(busAddress_);
    if (!bus) return false;
    GError* error = nullptr;
    bool unlocked = false;
    // The "plain" algorithm exchanges no key, so its input is an empty string and the password
    // later travels unencrypted over this bus.
    GVariant* opened = g_dbus_connection_call_sync(bus, "org.freedesktop.secrets", "/org/freedesktop/secrets",
                                                   "org.freedesktop.Secret.Service", "OpenSession",
                                                   g_variant_new("(sv)", "plain", g_variant_new_string("")),
                                                   G_VARIANT_TYPE("(vo)"), G_DBUS_CALL_FLAGS_NONE, 20000, nullptr, &error);
    if (opened) {
        GVariant* output = nullptr;
        const gchar* session = nullptr;
        // The & makes session point into opened, so opened must outlive its last use; output is a
        // reference of its own and is released separately.
        g_variant_get(opened, "(v&o)", &output, &session);
        const std::string password = loginPassword;
        // A Secret Service secret: session path, cipher parameters (empty for a plain session),
        // value and content type. The value has the password's length, without the terminating
        // zero.
        GVariant* secret = g_variant_new("(o@ay@ays)", session, g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, "", 0, 1),
                                         g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, password.data(), password.size(), 1),
                                         "text/plain");
        // The daemon's own interface takes the password directly. The standard Unlock call may
        // answer with a prompt, which needs somebody at a display.
        GVariant* reply = g_dbus_connection_call_sync(
            bus, "org.freedesktop.secrets", "/org/freedesktop/secrets", "org.gnome.keyring.InternalUnsupportedGuiltRiddenInterface",
            "UnlockWithMasterPassword", g_variant_new("(o@(oayays))", "/org/freedesktop/secrets/collection/login", secret),
            nullptr, G_DBUS_CALL_FLAGS_NONE, 20000, nullptr, &error);
        unlocked = reply != nullptr;
        if (reply) g_variant_unref(reply);
        g_variant_unref(output);
        g_variant_unref(opened);
    }
    // Both calls can share error because the second is made only when the first succeeded and left
    // it null.
    g_clear_error(&error);
    g_dbus_connection_close_sync(bus, nullptr, nullptr);
    g_object_unref(bus);
    return unlocked;
}

} // namespace velmora::test

namespace velmora::test {

// Call it before anything in the process uses the session bus: GIO shares one connection while it
// is in use, and a later change of the variable does not move it.
void PrivateKeyring::useAsSessionBus(const PrivateKeyring& keyring)
{
    ::setenv("DBUS_SESSION_BUS_ADDRESS", keyring.busAddress().c_str(), 1);
    if (GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr)) {
        // A connection from g_bus_get_sync() by default ends the process when the bus goes away,
        // which here happens as soon as the keyring is destroyed.
        g_dbus_connection_set_exit_on_close(bus, FALSE);
        // The reference is kept: GIO hands the same connection to libsecret.
    }
}

} // namespace velmora::test
