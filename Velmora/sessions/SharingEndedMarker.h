// What the share-end flow tells the camera's messaging controller: sharing has ended. The
// controller implements it; tests use a fake.
#pragma once

namespace velmora {

class SharingEndedMarker {
public:
    virtual ~SharingEndedMarker() = default;
    virtual void markSharingEnded() = 0;
};

} // namespace velmora
