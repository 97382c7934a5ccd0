// How a picture is fitted into a view's bounds.
#pragma once

namespace velmora {

enum class VideoGravity {
    resizeAspect,     // the whole picture, aspect kept, bars on two sides
    resizeAspectFill, // the whole view, aspect kept, picture cropped on two sides
    resize,           // the whole view, picture stretched
};

/// A rectangle in view coordinates; may reach past the bounds (resizeAspectFill).
struct VideoRect {
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
    bool operator==(const VideoRect&) const = default;
};

/// Where a picture of `imageWidth` x `imageHeight` is drawn in bounds of `boundsWidth` x
/// `boundsHeight`, centred. Empty for an empty picture or empty bounds.
VideoRect videoRect(VideoGravity gravity, int imageWidth, int imageHeight, int boundsWidth, int boundsHeight);

} // namespace velmora
