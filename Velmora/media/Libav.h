// Small helpers shared by the codecs built on FFmpeg's libraries.
#pragma once

#include <string>

namespace velmora::libav {

/// FFmpeg's own text for an error code (what av_err2str gives in C).
std::string errorText(int code);

/// Keeps FFmpeg's informational chatter off standard error (warnings and errors still
/// show). Called by every codec before it opens a codec context; cheap after the first call.
void quietLogging();

} // namespace velmora::libav
