// The room client of the desktop: the return-media service's own client core (LiveKitCore)
// behind the RoomClient interface. Audio never touches a device here: the published audio
// track is a native audio source fed by pushAppAudio(), and remote audio leaves as PCM
// through the renderers added to remote tracks.
//
// The core takes some connect options and not others: it is given automatic subscription
// off, no ICE servers with every candidate type, the socket connect timeout, and one peer
// connection to publish and one to subscribe (the service's classic signalling); the
// reconnect attempts and delays, the transport timeouts, DSCP, the signalling protocol
// version and the process-wide audio switches are the core's own and cannot be set.
//
// Threads: as RoomClient. The core's events arrive on its threads; room events are posted to
// the main queue, audio and video frames go to renderers and handlers from the core's thread.
#pragma once

#include "Velmora/platform/RoomClient.h"

#include <memory>
#include <string>

namespace velmora {

/// A room client over the client core; null, with the reason in `problem`, when the core
/// cannot be loaded.
std::shared_ptr<RoomClient> makeLiveKitRoomClient(std::string* problem = nullptr);

} // namespace velmora
