/*
 * Reads versions out of unit files, compares them, and puts unit files in place or removes them.
 * Failures of the file operations come back as an error naming the action, the path and the
 * system's reason.
 */
#include "installer/model/UnitFiles.h"

#include <fstream>
#include <sstream>
#include <unistd.h>

namespace velmora::unitfiles {
namespace {

Error fileError(const std::string& what, const std::filesystem::path& path, const std::error_code& error)
{
    return Error{"io.velmora.av.installer", 10, "Cannot " + what + " " + path.string() + ": " + error.message()};
}

} // namespace

std::optional<std::string> versionOf(const std::filesystem::path& unitFile)
{
    std::ifstream in(unitFile);
    std::string line;
    const std::string key = "X-Velmora-Version=";
    while (std::getline(in, line)) {
        // The key must start the line; an indented or commented line does not count.
        if (line.rfind(key, 0) == 0) {
            auto value = line.substr(key.size());
            while (!value.empty() && (value.back() == ' ' || value.back() == '\r')) value.pop_back();
            // An empty value does not end the search; a later line may still name a version.
            if (!value.empty()) return value;
        }
    }
    return std::nullopt;
}

int compareVersions(const std::string& a, const std::string& b)
{
    std::istringstream left(a), right(b);
    // "0.10.0" against "0.9.3": 0 equals 0, then 10 against 9 gives 1. As text, "10" would sort
    // before "9".
    while (left || right) {
        std::string x, y;
        std::getline(left, x, '.');
        std::getline(right, y, '.');
        // A missing part counts as 0, so "1.2" equals "1.2.0". strtol stops at the first
        // non-digit, so "3-beta" counts as 3.
        const long nx = x.empty() ? 0 : std::strtol(x.c_str(), nullptr, 10);
        const long ny = y.empty() ? 0 : std::strtol(y.c_str(), nullptr, 10);
        if (nx != ny) return nx < ny ? -1 : 1;
        if (!left && !right) break;
    }
    return 0;
}

Result<void> install(const std::filesystem::path& source, const std::filesystem::path& destination)
{
    std::error_code error;
    std::filesystem::create_directories(destination.parent_path(), error);
    if (error) return fileError("create", destination.parent_path(), error);
    auto temporary = destination;
    // The temporary file sits in the destination's folder, so the rename stays within one file
    // system; the process id keeps two installers from sharing a name.
    temporary += ".velmora-new-" + std::to_string(::getpid());
    std::filesystem::copy_file(source, temporary, std::filesystem::copy_options::overwrite_existing, error);
    if (error) {
        std::filesystem::remove(temporary);
        return fileError("copy", source, error);
    }
    std::filesystem::permissions(temporary, std::filesystem::perms(0644), error);
    std::filesystem::rename(temporary, destination, error);
    if (error) {
        std::filesystem::remove(temporary);
        return fileError("install", destination, error);
    }
    return {};
}

Result<void> remove(const std::filesystem::path& file)
{
    std::error_code error;
    // A missing file makes this return false without setting the error, so it counts as success.
    std::filesystem::remove(file, error);
    if (error) return fileError("remove", file, error);
    return {};
}

} // namespace velmora::unitfiles
