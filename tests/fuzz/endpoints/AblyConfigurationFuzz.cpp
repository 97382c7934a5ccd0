// libFuzzer target: the name handling of AblyConfiguration, which makes channel names and
// stream paths out of names users give (a source's name, the machine's name) and reads the
// session code out of a channel name and a typed watch code.
//
// The input is split at NUL bytes into a name, a child name and the machine's name. Checked:
// a slug is never empty and holds only [a-z0-9._~-], with no "-" at either end and no "--";
// a stream path is three slugs joined by "/" (the last empty for no child); a session channel
// gives back its code; a valid watch code is six ASCII digits once blanks are trimmed.
#include "Velmora/endpoints/AblyConfiguration.h"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace {

using velmora::AblyConfiguration;

void checkSlug(std::string_view s)
{
    if (s.empty() || s.front() == '-' || s.back() == '-' || s.find("--") != std::string_view::npos) std::abort();
    for (char c : s) {
        const bool allowed = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '~' || c == '-';
        if (!allowed) std::abort();
    }
}

std::vector<std::string> fields(std::string_view text)
{
    std::vector<std::string> out;
    for (;;) {
        const auto nul = text.find('\0');
        out.emplace_back(text.substr(0, nul));
        if (nul == std::string_view::npos) return out;
        text.remove_prefix(nul + 1);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    auto parts = fields(input);
    parts.resize(3);
    const std::string& name = parts[0];
    const std::string& child = parts[1];
    AblyConfiguration::setHostNameForTesting(parts[2]);

    checkSlug(AblyConfiguration::slug(input));
    if (!name.empty()) { // an empty name reads the stored channel name
        const std::string path = AblyConfiguration::streamPath(name, child);
        const auto first = path.find('/');
        const auto second = path.find('/', first + 1);
        if (first == std::string::npos || second == std::string::npos || path.find('/', second + 1) != std::string::npos)
            std::abort();
        checkSlug(std::string_view(path).substr(0, first));
        checkSlug(std::string_view(path).substr(first + 1, second - first - 1));
        if (child.empty() != (second + 1 == path.size())) std::abort();
        if (!child.empty()) checkSlug(std::string_view(path).substr(second + 1));
    }

    if (AblyConfiguration::code(AblyConfiguration::sessionChannel(name)) != name) std::abort();
    if (const auto code = AblyConfiguration::code(std::string(input)))
        if (AblyConfiguration::sessionChannel(*code) != input) std::abort();

    if (AblyConfiguration::isValidWatchCode(input)) {
        std::string_view t = input;
        while (!t.empty() && (t.front() == ' ' || t.front() == '\t')) t.remove_prefix(1);
        while (!t.empty() && (t.back() == ' ' || t.back() == '\t')) t.remove_suffix(1);
        if (t.size() != 6 || t.find_first_not_of("0123456789") != std::string_view::npos) std::abort();
    }
    return 0;
}
