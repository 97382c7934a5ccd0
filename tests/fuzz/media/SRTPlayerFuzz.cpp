// libFuzzer target: SRTPlayer::readStreamIDs, which turns a stream path a viewer typed or a
// link carried into the "read:" stream ids the player tries.
//
// Checked: a path with anything but blanks and slashes gives one to four distinct ids, each
// "read:" and a path with no blank or slash at either end, the path as given first.
#include "Velmora/media/SRTPlayer.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view path(reinterpret_cast<const char*>(data), size);
    const auto ids = velmora::SRTPlayer::readStreamIDs(path);
    constexpr std::string_view trimmed = "/ \n\t";
    const bool blank = path.find_first_not_of(trimmed) == std::string_view::npos;
    if (blank != ids.empty() || ids.size() > 4) std::abort();
    for (std::size_t i = 0; i < ids.size(); ++i) {
        const std::string_view id = ids[i];
        if (!id.starts_with("read:") || id.size() == 5) std::abort();
        const std::string_view p = id.substr(5);
        if (trimmed.find(p.front()) != std::string_view::npos || trimmed.find(p.back()) != std::string_view::npos)
            std::abort();
        if (std::count(ids.begin(), ids.end(), ids[i]) != 1) std::abort();
        if (i == 0 && path.find(p) == std::string_view::npos) std::abort();
    }
    return 0;
}
