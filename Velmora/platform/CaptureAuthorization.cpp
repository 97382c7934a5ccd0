#include "Velmora/platform/CaptureAuthorization.h"

#include <mutex>

namespace velmora {
namespace {

// Outside a sandbox nothing on a Linux desktop gates capture devices beyond file and
// PipeWire access, which the session itself meets: access is granted.
class DesktopAuthorization final : public CaptureAuthorization {
public:
    Status status(CaptureMediaType) override { return Status::authorized; }
    void requestAccess(CaptureMediaType, std::function<void(bool)> answer) override { answer(true); }
};

std::mutex sharedAuthorizationMutex; // guards sharedAuthorization
std::shared_ptr<CaptureAuthorization> sharedAuthorization;

} // namespace

std::shared_ptr<CaptureAuthorization> CaptureAuthorization::shared()
{
    std::lock_guard lock(sharedAuthorizationMutex);
    if (!sharedAuthorization) sharedAuthorization = std::make_shared<DesktopAuthorization>();
    return sharedAuthorization;
}

void CaptureAuthorization::setShared(std::shared_ptr<CaptureAuthorization> authorization)
{
    std::lock_guard lock(sharedAuthorizationMutex);
    sharedAuthorization = std::move(authorization);
}

} // namespace velmora
