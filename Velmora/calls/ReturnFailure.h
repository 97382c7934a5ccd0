// The two errors of the return media (the room that carries viewers' voices to the camera).
#pragma once

#include "base/Error.h"

namespace velmora {

enum class ReturnFailure { token, connection };

/// token: "Return media is unavailable. Please try again."
/// connection: "Couldn’t connect return media. Please try again."
Error makeError(ReturnFailure failure);
/// Whether `error` is `failure`'s.
bool isReturnFailure(const Error& error, ReturnFailure failure);

/// The error of work abandoned because its session was closed or replaced.
Error cancellationError();

} // namespace velmora
