#include "Velmora/media/SRTPlayer.h"

#include <algorithm>

namespace velmora {

std::vector<std::string> SRTPlayer::readStreamIDs(std::string_view path)
{
    constexpr std::string_view trimmed = "/ \n\t";
    const auto first = path.find_first_not_of(trimmed);
    if (first == std::string_view::npos) return {};
    const std::string p(path.substr(first, path.find_last_not_of(trimmed) - first + 1));

    const auto endsWithLive = p.ends_with("/live");
    std::vector<std::string> paths;
    auto add = [&](std::string candidate) {
        if (std::find(paths.begin(), paths.end(), candidate) == paths.end()) paths.push_back(std::move(candidate));
    };
    add(p);
    if (!endsWithLive) add(p + "/live");
    if (!p.starts_with("kivo-camera/")) {
        add("kivo-camera/" + p);
        if (!endsWithLive) add("kivo-camera/" + p + "/live");
    }

    std::vector<std::string> ids;
    ids.reserve(paths.size());
    for (const auto& candidate : paths) ids.push_back("read:" + candidate);
    return ids;
}

} // namespace velmora
