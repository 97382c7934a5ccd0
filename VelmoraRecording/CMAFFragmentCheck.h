// Whether a staged media fragment (moof + mdat, as our CMAF writers make them) holds every
// sample its run tables announce, and if not, the fragment cut back to the samples that are
// whole. A fragment cut inside its data (a damaged disk, a crash of the device between sync
// and rename) must never pass as whole: the local copy and the recovery check every fragment
// here before they use it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace velmora::cmaf {

struct FragmentCheck {
    /// The fragment as it can be used: the input when whole, else a fragment announcing only
    /// the whole samples (empty when none is whole or the fragment cannot be read).
    std::string usable;
    /// Samples the run tables announce (0 when the fragment cannot be read).
    std::int64_t announced = 0;
    /// Samples whose bytes are all there.
    std::int64_t whole = 0;
    /// False when the boxes themselves are cut or malformed (nothing of it is usable).
    bool readable = true;
    /// True when the bytes begin as a media fragment does (a moof or styp box), whole or not.
    bool isFragment = false;
    bool isWhole() const { return readable && whole == announced; }
};

FragmentCheck checkFragment(std::string_view bytes);

} // namespace velmora::cmaf
