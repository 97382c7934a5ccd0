/*
 * Puts the module file and a configuration snippet that names it into the user's folders, and
 * takes both away again. A Locations value, built from the environment or from a prefix, fixes the
 * paths that install and removal work on. Install copies the module first and writes the snippet
 * second, while removal goes the other way, so a snippet is not left naming a module that is not
 * in place. Helpers report trouble by throwing, and installPlugIn turns that into a failed
 * Outcome; removePlugIn builds its failed Outcome directly from errno. Both hold lock_ from start
 * to end.
 */
#include "audio-helper/service/AudioPluginInstaller.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <stdexcept>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>
#include <vector>

#ifndef VELMORA_PIPEWIRE_MODULE_DIR
// Used when the build defines no folder; an absolute PIPEWIRE_MODULE_DIR in the environment
// overrides it at run time.
#define VELMORA_PIPEWIRE_MODULE_DIR "/usr/lib/x86_64-linux-gnu/pipewire-0.3"
#endif

namespace velmora {
namespace fs = std::filesystem;
namespace {

std::string homeFolder() {
    const char* home = std::getenv("HOME");
    return home ? home : "";
}

// The system's text for `error` is appended to `what`, and that whole string ends up in the
// Outcome message.
[[noreturn]] void fail(const std::string& what, int error) {
    throw std::system_error(error, std::generic_category(), what);
}

/// Writes `size` bytes from `source` (a descriptor, read to its end) or `text` to a fresh
/// temporary file in `destination`'s folder, syncs it and renames it over `destination`.
void replaceAtomically(const fs::path& destination, int sourceFd, const std::string& text, mode_t mode) {
    // The temporary file sits in the destination's own folder because rename() cannot cross file
    // systems. mkostemp fills in the XXXXXX in this string, so it afterwards holds the real name.
    std::string pattern = (destination.parent_path() / ("." + destination.filename().string() + ".XXXXXX")).string();
    const int fd = ::mkostemp(pattern.data(), O_CLOEXEC);
    if (fd < 0) fail("Could not create a file in " + destination.parent_path().string(), errno);
    // Does not return, since fail() throws. Callers pass errno by value, so close() and unlink()
    // here cannot overwrite the reported error.
    auto abandon = [&](const std::string& what, int error) {
        ::close(fd);
        ::unlink(pattern.c_str());
        fail(what, error);
    };
    auto writeAll = [&](const char* data, size_t size) {
        while (size > 0) {
            // write() may take less than asked: if 40000 of 65536 bytes go out, the next round
            // sends the remaining 25536.
            const ssize_t written = ::write(fd, data, size);
            if (written < 0 && errno == EINTR) continue;
            if (written <= 0) abandon("Could not write " + destination.string(), errno);
            data += written;
            size -= static_cast<size_t>(written);
        }
    };
    if (sourceFd >= 0) {
        std::vector<char> buffer(1 << 16);
        for (;;) {
            const ssize_t got = ::read(sourceFd, buffer.data(), buffer.size());
            if (got < 0 && errno == EINTR) continue;
            if (got < 0) abandon("Could not read the shipped module", errno);
            if (got == 0) break;
            writeAll(buffer.data(), static_cast<size_t>(got));
        }
    } else {
        writeAll(text.data(), text.size());
    }
    // mkostemp creates the file with mode 0600; fchmod sets the wanted mode exactly, regardless of
    // the umask.
    if (::fchmod(fd, mode) != 0) abandon("Could not set the mode of " + destination.string(), errno);
    // Syncing before the rename keeps a crash from leaving the final name on a file whose data
    // never reached the disk.
    if (::fsync(fd) != 0) abandon("Could not write " + destination.string(), errno);
    if (::close(fd) != 0) {
        ::unlink(pattern.c_str());
        fail("Could not write " + destination.string(), errno);
    }
    // The rename swaps the name in one step, so a process that has the old module mapped keeps the
    // old file intact.
    if (::rename(pattern.c_str(), destination.c_str()) != 0) {
        const int error = errno;
        ::unlink(pattern.c_str());
        fail("Could not put " + destination.string() + " in place", error);
    }
}

void makeFolder(const fs::path& folder) {
    std::error_code error;
    fs::create_directories(folder, error);
    if (error) fail("Could not create " + folder.string(), error.value());
}

} // namespace

AudioPluginInstaller::Locations AudioPluginInstaller::Locations::userDefaults(const fs::path& moduleSource) {
    Locations locations;
    locations.moduleSource = moduleSource;
    locations.libraryFolder = fs::path(homeFolder()) / ".local" / "lib" / "velmora-av";
    const char* config = std::getenv("XDG_CONFIG_HOME");
    // A relative XDG_CONFIG_HOME is ignored, as the XDG base directory specification asks, and
    // .config in the home folder is used.
    const fs::path configHome = (config && config[0] == '/') ? fs::path(config) : fs::path(homeFolder()) / ".config";
    locations.configFolder = configHome / "pipewire" / "pipewire.conf.d";
    std::string moduleDir = VELMORA_PIPEWIRE_MODULE_DIR;
    if (const char* fromEnvironment = std::getenv("PIPEWIRE_MODULE_DIR"); fromEnvironment && fromEnvironment[0] == '/') {
        moduleDir = fromEnvironment;
        // "/a:/b" becomes "/a"; without a colon find() gives npos and the whole value stays.
        moduleDir = moduleDir.substr(0, moduleDir.find(':')); // the first folder is searched first
    }
    locations.pipewireModuleDir = moduleDir;
    return locations;
}

AudioPluginInstaller::Locations AudioPluginInstaller::Locations::underPrefix(const fs::path& prefix,
                                                                             const fs::path& moduleSource) {
    // Only the two install folders move under the prefix; the module source and PipeWire's module
    // folder stay as userDefaults set them.
    Locations locations = userDefaults(moduleSource);
    locations.libraryFolder = prefix / "lib" / "velmora-av";
    locations.configFolder = prefix / "pipewire" / "pipewire.conf.d";
    return locations;
}

// Takes no lock itself, because installPlugIn calls it with lock_ already held.
std::string AudioPluginInstaller::moduleNameForPipeWire() const {
    // PipeWire 0.3 looks a module up as "<module folder>/<name>.so" and takes no absolute name,
    // so the snippet names ours relative to that folder.
    const fs::path installed = fs::weakly_canonical(locations_.libraryFolder / moduleFileName);
    // Both paths have their links resolved first, as ".." steps counted through a link would lead
    // elsewhere. From /usr/lib/x86_64-linux-gnu/pipewire-0.3 to /home/u/.local/lib/velmora-av the
    // result starts with ../../../../home/u. The extension is dropped next because PipeWire adds
    // ".so" itself.
    fs::path relative = installed.lexically_relative(fs::weakly_canonical(locations_.pipewireModuleDir));
    relative.replace_extension();
    return relative.string();
}

// The flags let the audio server start even when the module file is missing or fails to load.
std::string AudioPluginInstaller::snippetText(const std::string& moduleName) {
    return "# Velmora Audio, the virtual microphone: loads its module into the audio server.\n"
           "# Installed and removed by velmora-av-audio-helper.\n"
           "context.modules = [\n"
           "    { name = \"" + moduleName + "\"\n"
           "      flags = [ ifexists nofail ]\n"
           "    }\n"
           "]\n";
}

AudioPluginInstaller::Outcome AudioPluginInstaller::installPlugIn(const std::string& from) {
    std::lock_guard guard(lock_);
    try {
        // An empty path means the shipped module. Any other is only compared, never opened, and
        // resolving both sides lets a different spelling or a link to the same file match.
        if (!from.empty() && fs::weakly_canonical(from) != fs::weakly_canonical(locations_.moduleSource)) {
            throw std::runtime_error("only the module shipped with Velmora AV is installed, not " + from);
        }
        // O_NOFOLLOW is not used here: the shipped module may well be reached through a link
        // of the package; what matters is that the path is ours, not the caller's.
        const int source = ::open(locations_.moduleSource.c_str(), O_RDONLY | O_CLOEXEC);
        if (source < 0) fail("Could not open " + locations_.moduleSource.string(), errno);
        struct stat info{};
        if (::fstat(source, &info) != 0 || !S_ISREG(info.st_mode)) {
            ::close(source);
            fail(locations_.moduleSource.string() + " is not a module", EINVAL);
        }
        // The inner try exists to close `source` on failure; the rethrow then reaches the outer
        // catch, which makes the Outcome.
        try {
            makeFolder(locations_.libraryFolder);
            makeFolder(locations_.configFolder);
            replaceAtomically(locations_.libraryFolder / moduleFileName, source, {}, 0644);
        } catch (...) {
            ::close(source);
            throw;
        }
        ::close(source);
        replaceAtomically(locations_.configFolder / snippetFileName, -1, snippetText(moduleNameForPipeWire()), 0644);
        return {true, installedText};
    } catch (const std::exception& error) {
        return {false, std::string(installFailedPrefix) + error.what()};
    }
}

AudioPluginInstaller::Outcome AudioPluginInstaller::removePlugIn() {
    std::lock_guard guard(lock_);
    // The snippet first: without it the audio server no longer asks for the module.
    for (const auto& path : {locations_.configFolder / snippetFileName, locations_.libraryFolder / moduleFileName}) {
        // A file that is already gone counts as removed, so removal can be repeated. Any other
        // error returns at once, so a snippet that cannot be deleted keeps its module.
        if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
            return {false, std::string(removalFailedPrefix) + "Could not remove " + path.string() + ": " + std::strerror(errno)};
        }
    }
    return {true, removedText};
}

} // namespace velmora
