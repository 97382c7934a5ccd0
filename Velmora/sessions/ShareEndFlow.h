// Ends this computer's camera share once sharing was stopped on the camera screen: closes it
// on the service, tells the messaging controller that sharing ended, and returns the app to
// where a new share can start. The user is never held at a failing service: when closing
// fails the app finishes at once and keeps trying in the background (after 5, 15, 30 and 60
// seconds), and the share stays among the device session's shares to close, in the keyring,
// so that it is tried again after a restart until the service confirms.
//
// The camera screen owns it and its values (twoWayStarted, shareEndError,
// onSharedSessionEnded); it calls endSharedSession() when shown and each time its share-end
// attempt changes, and cancel() when the attempt changes or the screen goes away.
//
// Threads: main thread only. Background attempts outlive the flow and the screen.
#pragma once
#include "Velmora/sessions/CameraShareClient.h"
#include "Velmora/sessions/CameraSharingState.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace velmora {

class DeviceSession;
class SharingEndedMarker;
class Timer;

class ShareEndFlow {
public:
    struct Dependencies {
        DeviceSession* session = nullptr;
        SharingEndedMarker* controller = nullptr;
        /// The controller's sharing state.
        std::function<std::optional<CameraSharingState>()> sharingState;
        std::function<CameraShareClient()> makeClient;
        Clock* clock = &Clock::system();
    };
    /// Seconds before each background attempt.
    static constexpr int backgroundSchedule[] = {5, 15, 30, 60};
    /// shareEndError when a run was cut off before the service answered (not by cancel()).
    static constexpr const char* interruptedText = "Ending the share was interrupted. Try again.";

    explicit ShareEndFlow(Dependencies dependencies);
    ~ShareEndFlow();

    bool twoWayStarted = false;
    std::optional<std::string> shareEndError;
    std::function<void()> onSharedSessionEnded;

    /// One run: does nothing unless sharing is ending and a record exists. A run in progress
    /// is cancelled first.
    void endSharedSession();
    /// Cancels the run in progress (the background attempts go on).
    void cancel();

private:
    struct Run;
    void finish();
    void closeShareInBackground(const RedeemedDeviceRecord& record);

    Dependencies deps_;
    std::shared_ptr<Run> run_;
};

} // namespace velmora
