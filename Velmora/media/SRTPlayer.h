// The playback chain of one received stream: SRT receiver, MPEG-TS demuxer, video to the
// display, Opus to the audio decoder.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace velmora {

class SRTPlayer {
public:
    /// The "read:" stream ids tried for a stream path, in order: the path, its "/live"
    /// form, then both under "kivo-camera/". Blanks and slashes around the path are ignored.
    static std::vector<std::string> readStreamIDs(std::string_view path);
};

} // namespace velmora
