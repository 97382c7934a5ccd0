// The rules shared by the choice menu and the segments: options are (value, label) pairs in
// display order, compared with ==; the caller owns the chosen value.
#pragma once

#include <algorithm>
#include <string>
#include <vector>

namespace velmora {

template <typename Value>
struct MidnightOption {
    Value value;
    std::string label;
};

/// The menu key's text: the first option whose value equals `selection`, else "Unavailable".
template <typename Value>
std::string midnightChoiceLabel(const std::vector<MidnightOption<Value>>& options, const Value& selection)
{
    const auto found =
        std::find_if(options.begin(), options.end(), [&](const auto& option) { return option.value == selection; });
    return found == options.end() ? std::string("Unavailable") : found->label;
}

/// The popover list's height for `count` options: 56 a row plus 40, at most 400 (then it scrolls).
inline double midnightChoicePopoverHeight(std::size_t count)
{
    return std::min(static_cast<double>(count) * 56 + 40, 400.0);
}
inline constexpr double midnightChoicePopoverWidth = 300;

/// Caption text: the title in upper case (ASCII letters; other characters unchanged).
std::string midnightCaption(const std::string& title);

} // namespace velmora
