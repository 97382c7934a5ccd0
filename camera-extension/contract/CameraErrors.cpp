#include "camera-extension/contract/CameraErrors.h"

#include <string>

namespace velmora {

Error unsupportedOperationError()
{
    // What the platform shows for a status error that carries no description of its own.
    return Error{cameraStatusErrorDomain, long(unsupportedOperationStatus),
                 "The operation couldn’t be completed. (OSStatus error " + std::to_string(unsupportedOperationStatus) + ".)"};
}

Error illegalOperationError(const char* text)
{
    return Error{cameraStatusErrorDomain, long(illegalOperationStatus), text};
}

} // namespace velmora
