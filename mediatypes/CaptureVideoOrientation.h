// The orientation a capture connection delivers pictures in (the platform's four cases).
#pragma once

namespace velmora {

enum class CaptureVideoOrientation { portrait = 1, portraitUpsideDown = 2, landscapeRight = 3, landscapeLeft = 4 };

} // namespace velmora
