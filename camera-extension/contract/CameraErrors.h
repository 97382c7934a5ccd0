// The refusals of the virtual camera's streams, as the camera framework words them: status
// 'unop' (an operation the stream does not support: a format index out of range) and 'nope'
// (an operation not allowed now: a format change while capture runs or against the
// producer's choice), in the domain "NSOSStatusErrorDomain".
#pragma once

#include "base/Error.h"

#include <cstdint>

namespace velmora {

inline constexpr const char* cameraStatusErrorDomain = "NSOSStatusErrorDomain";
inline constexpr std::uint32_t unsupportedOperationStatus = 0x756e6f70; // 'unop'
inline constexpr std::uint32_t illegalOperationStatus = 0x6e6f7065;     // 'nope'

inline constexpr const char* stopCaptureBeforeChangingText = "Stop capture before changing camera orientation.";
inline constexpr const char* producerSelectedFormatText = "The producer selected this session's camera format.";

/// 'unop' without a text of its own: the generic description of the status.
Error unsupportedOperationError();
/// 'nope' with `text`.
Error illegalOperationError(const char* text);

} // namespace velmora
