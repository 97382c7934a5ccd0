/*
 * Turns each return-media failure into a fixed error value; isReturnFailure() rebuilds that value
 * and compares.
 */
#include "Velmora/calls/ReturnFailure.h"

namespace velmora {

namespace {
constexpr const char* domain = "ReturnFailure";
}

Error makeError(ReturnFailure failure)
{
    switch (failure) {
    case ReturnFailure::token:
        return {domain, 0, "Return media is unavailable. Please try again."};
    case ReturnFailure::connection:
        // Leaving the switch here lets connection share the final return, so no path ends without
        // an error.
        break;
    }
    return {domain, 1, "Couldn\u2019t connect return media. Please try again."};
}

bool isReturnFailure(const Error& error, ReturnFailure failure) { return error == makeError(failure); }

Error cancellationError() { return {"Cancellation", 0, "The operation was cancelled."}; }

} // namespace velmora
