// libFuzzer target: the grammar of links that open the app on a code.
//
// The input is split at the first NUL byte into a link and the web host. Checked: a link that
// parses carries six ASCII digits, and the canonical link of that code and kind parses back to
// the same result.
#include "Velmora/sessions/IncomingLink.h"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    using velmora::IncomingLink;
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const auto nul = input.find('\0');
    const std::string_view url = input.substr(0, nul);
    const std::string_view host = nul == std::string_view::npos ? std::string_view("web.example.com") : input.substr(nul + 1);

    const auto link = IncomingLink::parse(url, host);
    if (!link) return 0;
    if (link->code.size() != 6 || link->code.find_first_not_of("0123456789") != std::string::npos) std::abort();
    std::string canonical = link->shareLink ? "velmora-camera://watch/" : "velmora-camera://join/";
    canonical += link->code;
    if (IncomingLink::parse(canonical, host) != link) std::abort();
    return 0;
}
