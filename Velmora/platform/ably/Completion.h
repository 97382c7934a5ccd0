// Results of asynchronous operations of the client (publish, attach, presence calls).
#pragma once

#include "Velmora/platform/ably/ProtocolMessage.h"
#include "base/Error.h"

#include <functional>
#include <memory>
#include <optional>

namespace velmora::ably {

/// Called once on the main thread: no error on success.
using Completion = std::function<void(const std::optional<Error>&)>;

/// The error domain of everything the client reports.
inline constexpr const char* errorDomain = "io.ably";

/// An error of this client's domain.
Error makeError(long code, std::string message);
/// The protocol's error as an error value.
Error toError(const ErrorInfo& info);

/// Posts `completion(error)` to the main queue; dropped if `alive` has expired by then (the
/// client was destroyed) or when the completion is empty.
void complete(const std::weak_ptr<void>& alive, const Completion& completion, std::optional<Error> error);

} // namespace velmora::ably
