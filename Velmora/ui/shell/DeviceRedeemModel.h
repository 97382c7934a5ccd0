// The entry screen's state and actions without a window: choice mode (share the camera or
// the screen, the quality switch, the quality introduction, the settings sheet) and
// code-entry mode (six digits, Connect). A share creation or a join runs one at a time; its
// result reaches the app through DeviceSession (a record, or a viewing session), never by
// switching screens here.
//
// A share that the service created but this screen does not adopt (the screen went away, or
// a link's code arrived meanwhile) is closed on the service through the device session's
// share-end road, which keeps it until the service confirms; the busy flag is cleared.
//
// Threads: main thread only; the share client's and the device session's completions
// arrive there.
#pragma once

#include "Velmora/sessions/RedeemError.h"
#include "Velmora/sessions/ShareCallError.h"
#include "Velmora/sessions/SessionRecords.h"
#include "Velmora/ui/shell/StreamQualityControl.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace velmora {

class DeviceSession;
class UserDefaults;

class DeviceRedeemModel {
public:
    static constexpr const char* qualityIntroKey = "camera_quality_intro_v1";
    static constexpr int codeLength = 6;
    static constexpr const char* shareFailureText = "Could not create a camera share. Please try again.";

    using CreateShare = std::function<void(const std::string& requestID,
                                           std::function<void(ShareResult<RedeemedDeviceRecord>)> done)>;

    struct Dependencies {
        DeviceSession* session = nullptr;
        UserDefaults* defaults = nullptr;
        StreamQualityControl quality;
        /// Creates a camera share on the web API (CameraShareClient::createShare in the app).
        CreateShare createShare;
        /// Closes the join-code sheet the screen sits in.
        std::function<void()> dismiss;
    };

    DeviceRedeemModel(Dependencies dependencies, std::optional<std::string> initialCode);
    /// The screen leaves: a running share creation or join is cancelled.
    ~DeviceRedeemModel();
    DeviceRedeemModel(const DeviceRedeemModel&) = delete;
    DeviceRedeemModel& operator=(const DeviceRedeemModel&) = delete;

    const std::optional<std::string>& initialCode() const { return initialCode_; }
    bool showCodeEntry() const { return showCodeEntry_; }
    const std::string& code() const { return code_; }
    bool isRedeeming() const { return isRedeeming_; }
    const std::optional<RedeemError>& error() const { return error_; }
    /// The notice row's text: only while no error is shown.
    std::optional<std::string> shownNotice() const;
    bool fieldFocused() const { return fieldFocused_; }
    bool showQualityIntro() const { return showQualityIntro_; }
    bool showInputSettings() const { return showInputSettings_; }
    bool hasSeenQualityIntro() const;
    /// Connect is lit and enabled: six digits and nothing running.
    bool connectReady() const;
    StreamingQualityPreset quality() const;
    bool qualitySwitchEnabled() const;

    /// The index of the cell the next digit goes to; none with six digits or no focus.
    std::optional<int> activeCell() const;

    // Actions.
    void openCodeEntry();
    void goBack();
    void nextQuality();
    static StreamingQualityPreset nextQuality(StreamingQualityPreset after);
    void continueAfterQualityIntro();
    void closeQualityIntro();
    void setShowInputSettings(bool shown);
    /// The screen came on screen: a share link's code joins at once; the session's notice is taken.
    void showPendingNotice();
    /// The view left the screen: a running share creation or join is cancelled; the view may
    /// come back, so the busy flag clears when that task ends.
    void leftScreen();
    void startShare(bool screen);
    void submitCode();
    /// The code input changed: only ASCII digits are kept, at most six; six submit.
    void codeChanged(const std::string& text);
    void focusCodeField();

    static std::string noticeText(RedeemNotice notice);

    std::function<void()> onChange;

private:
    struct Task {
        bool cancelled = false;
        std::shared_ptr<ShareCancellation> cancellation; // a join's
    };

    void createShareEnded(const std::shared_ptr<Task>& task, bool screen, const std::optional<std::string>& expectedJoinCode,
                          ShareResult<RedeemedDeviceRecord> result);
    void joinEnded(const std::shared_ptr<Task>& task, std::optional<ShareCallError> error);
    void cancelRedeemTask();
    void changed();

    Dependencies deps_;
    std::optional<std::string> initialCode_;
    bool showCodeEntry_;
    std::string code_;
    bool isRedeeming_ = false;
    std::shared_ptr<Task> redeemTask_;
    std::optional<RedeemError> error_;
    std::optional<std::string> notice_;
    bool fieldFocused_ = false;
    bool showQualityIntro_ = false;
    bool pendingShareScreen_ = false;
    bool showInputSettings_ = false;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

} // namespace velmora
