/*
 * Converts orientations to and from their names, and from capture orientations to outgoing ones.
 * The lookup by name tries rawValue on each entry of allCases, so both need a new orientation; an
 * unknown name gives no value.
 */
#include "Velmora/media/VideoOrientation.h"

namespace velmora {

std::string rawValue(VideoOrientation orientation)
{
    switch (orientation) {
    case VideoOrientation::portrait: return "portrait";
    case VideoOrientation::landscapeLeft: return "landscapeLeft";
    case VideoOrientation::landscapeRight: return "landscapeRight";
    }
    return {};
}

std::optional<VideoOrientation> videoOrientationFromRawValue(std::string_view raw)
{
    for (auto o : video_orientation::allCases) {
        if (rawValue(o) == raw) return o;
    }
    return std::nullopt;
}

VideoOrientation videoOrientation(CaptureVideoOrientation captureOrientation)
{
    switch (captureOrientation) {
    case CaptureVideoOrientation::landscapeRight: return VideoOrientation::landscapeRight;
    case CaptureVideoOrientation::landscapeLeft: return VideoOrientation::landscapeLeft;
    // Both share one result, so the upside-down case can't be recovered from the outgoing
    // orientation.
    case CaptureVideoOrientation::portrait:
    case CaptureVideoOrientation::portraitUpsideDown: return VideoOrientation::portrait;
    }
    return VideoOrientation::portrait;
}

} // namespace velmora
