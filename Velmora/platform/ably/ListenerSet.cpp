/*
 * Holds the non-template parts behind listeners and completions: process-wide ids, error values
 * and posting a result to the main queue.
 */
#include "Velmora/platform/ably/ListenerSet.h"

#include "Velmora/platform/ably/Completion.h"

#include <atomic>

namespace velmora::ably {

ListenerId nextListenerId()
{
    static std::atomic<ListenerId> last{0};
    // Ids start at 1.
    return ++last;
}

Error makeError(long code, std::string message) { return Error{errorDomain, code, std::move(message)}; }

Error toError(const ErrorInfo& info) { return makeError(info.code, info.message); }

void complete(const std::weak_ptr<void>& alive, const Completion& completion, std::optional<Error> error)
{
    if (!completion) return;
    MainQueue::post([alive, completion, error = std::move(error)] {
        // The temporary from lock() is released before the call, so the completion itself may
        // destroy the client.
        if (alive.lock()) completion(error);
    });
}

} // namespace velmora::ably
