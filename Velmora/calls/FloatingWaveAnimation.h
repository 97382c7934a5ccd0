// The call wave's displayed state: a loudness and 35 bar heights, eased toward their targets.
#pragma once

#include <array>

namespace velmora {

struct FloatingWaveAnimation {
    double level = 0;               // displayed loudness, 0 to 1
    std::array<float, 35> bands{}; // displayed bar heights, 0 to 1
};

} // namespace velmora
