/*
 * Turns a desktop entry on disk into an argument list that can be run without a shell.
 * installerCommand walks the folders from applicationFolders, takes the first one that holds the
 * entry file, reads its Exec text with execValue and passes that to desktopEntryCommand. The text
 * is decoded in two passes that must keep their order: unescapeValue undoes the file format's
 * escapes, then the splitter handles quotes and field codes. Missing files, a missing Exec key and
 * broken quoting end as an empty optional.
 */
#include "Velmora/avfeed/InstallerEntry.h"

#include <cstdlib>
#include <fstream>

namespace velmora {
namespace {

std::string environment(const char* name)
{
    // getenv gives null for an unset variable, which std::string cannot take; unset and empty look
    // the same to the callers.
    const char* value = std::getenv(name);
    return value ? value : "";
}

/// A desktop entry value with its escapes (\s \n \t \r \\) undone.
std::string unescapeValue(std::string_view value)
{
    std::string out;
    for (std::size_t i = 0; i < value.size(); ++i) {
        // A backslash at the very end has nothing to escape and stays as text.
        if (value[i] != '\\' || i + 1 == value.size()) {
            out += value[i];
            continue;
        }
        switch (const char next = value[++i]) {
        case 's': out += ' '; break;
        case 'n': out += '\n'; break;
        case 't': out += '\t'; break;
        case 'r': out += '\r'; break;
        case '\\': out += '\\'; break;
        default: out += '\\'; out += next; break; // the Exec quoting's own escapes, for the next step
        }
    }
    return out;
}

/// The Exec value of the [Desktop Entry] group of `file`, or none.
std::optional<std::string> execValue(const std::filesystem::path& file)
{
    // A file that cannot be opened fails the first getline, so it reads as an entry without Exec.
    std::ifstream in(file);
    std::string line;
    bool inEntry = false;
    while (std::getline(in, line)) {
        if (!line.empty() && line.front() == '[') {
            // Other groups, such as those of desktop actions, have Exec keys of their own, which
            // must not be taken for the main one.
            inEntry = line == "[Desktop Entry]";
            continue;
        }
        if (!inEntry) continue;
        const auto equals = line.find('=');
        if (equals == std::string::npos) continue;
        std::string key = line.substr(0, equals);
        while (!key.empty() && key.back() == ' ') key.pop_back();
        if (key != "Exec") continue;
        std::size_t start = equals + 1;
        while (start < line.size() && line[start] == ' ') ++start;
        return line.substr(start);
    }
    return std::nullopt;
}

} // namespace

std::optional<std::vector<std::string>> desktopEntryCommand(std::string_view exec)
{
    // The unescaping comes before the split, so a\sb gives two arguments, and "\\$X" becomes "\$X"
    // here and $X in the quoted branch below.
    const std::string text = unescapeValue(exec);
    std::vector<std::string> arguments;
    std::string current;
    // inArgument tells an empty quoted argument, which is kept, from no argument at all. For
    // example "/opt/my app/run" %u --x=100%% gives two arguments, /opt/my app/run and --x=100%.
    bool inArgument = false, quoted = false, onlyFieldCode = false;
    auto finish = [&] {
        // An argument that was only a field code (%u) goes with it.
        if (inArgument && !(onlyFieldCode && current.empty())) arguments.push_back(current);
        current.clear();
        inArgument = false;
        onlyFieldCode = false;
    };
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (quoted) {
            if (c == '"') {
                quoted = false;
            } else if (c == '\\' && i + 1 < text.size()) {
                const char next = text[i + 1];
                // Inside quotes a backslash is dropped only before these four characters; before
                // others it stays, and the next round adds the character after it.
                if (next == '"' || next == '`' || next == '$' || next == '\\') ++i;
                current += text[i];
            } else {
                current += c;
            }
            continue;
        }
        if (c == ' ' || c == '\t' || c == '\n') {
            finish();
        } else if (c == '"') {
            if (!inArgument) onlyFieldCode = false;
            inArgument = true;
            quoted = true;
        } else if (c == '%' && i + 1 < text.size()) {
            const char code = text[++i];
            if (!inArgument) onlyFieldCode = true;
            inArgument = true;
            if (code == '%') {
                current += '%';
                onlyFieldCode = false;
            }
        } else {
            inArgument = true;
            onlyFieldCode = false;
            current += c;
        }
    }
    if (quoted) return std::nullopt;
    finish();
    // An empty first argument leaves no program to start.
    if (arguments.empty() || arguments.front().empty()) return std::nullopt;
    return arguments;
}

std::vector<std::filesystem::path> applicationFolders(const std::filesystem::path& ownShare)
{
    std::vector<std::filesystem::path> folders;
    // Relative paths in these variables are invalid and are ignored, as the base directory rules say.
    std::string dataHome = environment("XDG_DATA_HOME");
    if (dataHome.empty() || dataHome.front() != '/') {
        const std::string home = environment("HOME");
        if (!home.empty()) dataHome = home + "/.local/share";
    }
    if (!dataHome.empty()) folders.push_back(std::filesystem::path(dataHome) / "applications");
    std::string dataDirs = environment("XDG_DATA_DIRS");
    if (dataDirs.empty()) dataDirs = "/usr/local/share:/usr/share";
    std::size_t start = 0;
    // The <= lets the last piece through: at its end start becomes size + 1 and the loop stops.
    // "/a::b:/c" gives /a and /c, as the empty and the relative piece are skipped.
    while (start <= dataDirs.size()) {
        const auto end = std::min(dataDirs.find(':', start), dataDirs.size());
        const std::string dir = dataDirs.substr(start, end - start);
        if (!dir.empty() && dir.front() == '/') folders.push_back(std::filesystem::path(dir) / "applications");
        start = end + 1;
    }
    // An empty path would become the relative folder "applications", looked up in the working
    // directory.
    if (!ownShare.empty()) folders.push_back(ownShare / "applications");
    return folders;
}

std::optional<std::vector<std::string>> installerCommand()
{
    std::error_code error;
    const auto self = std::filesystem::read_symlink("/proc/self/exe", error);
    // A program at /opt/x/bin/app gives /opt/x/share. If the link cannot be read, the path stays
    // empty and the XDG folders alone are searched.
    const auto ownShare = error ? std::filesystem::path() : self.parent_path().parent_path() / "share";
    for (const auto& folder : applicationFolders(ownShare)) {
        const auto file = folder / installerDesktopEntry;
        // The error_code overload makes a missing or unreadable folder a plain false instead of an
        // exception.
        if (!std::filesystem::is_regular_file(file, error)) continue;
        // The first entry of that name wins, as on the desktop, even when it cannot be run.
        const auto exec = execValue(file);
        return exec ? desktopEntryCommand(*exec) : std::nullopt;
    }
    return std::nullopt;
}

} // namespace velmora
