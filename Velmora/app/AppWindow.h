// The app's one window (1000 x 680, at least 720 x 540): the screen KIVOCameraApp chooses,
// made through the ScreenFactory and replaced when the choice's identity changes, the dark
// cover while the camera starts, the exit fade over everything, the join-code sheet and the
// closure-failed alert. Main thread only.
#pragma once

#include "Velmora/app/KIVOCameraApp.h"
#include "Velmora/app/ScreenFactory.h"

#include <QWidget>

#include <memory>
#include <optional>

namespace velmora {

class SessionExitFade;
class SessionExitFadeOverlay;
class ShellSheet;

class AppWindow : public QWidget {
public:
    static constexpr QSize defaultSize{1000, 680};
    static constexpr QSize minimumContentSize{720, 540};

    AppWindow(KIVOCameraApp& app, ScreenFactory factory, Clock& clock = Clock::system(), QWidget* parent = nullptr);
    ~AppWindow() override;

    /// The screen on show and its choice.
    QWidget* screen() const { return screen_; }
    const std::optional<AppScreenChoice>& shownChoice() const { return shown_; }
    SessionExitFade& fade() { return *fade_; }
    /// Brings the window forward (a second launch asked for it).
    void comeForward();

protected:
    void resizeEvent(QResizeEvent* event) override;
    bool event(QEvent* event) override;

private:
    void sync();
    void syncJoinSheet();
    void syncClosureAlert();

    KIVOCameraApp& app_;
    ScreenFactory factory_;
    std::unique_ptr<SessionExitFade> fade_;
    SessionExitFadeOverlay* overlay_ = nullptr;
    QWidget* screen_ = nullptr;
    std::optional<AppScreenChoice> shown_;
    bool lastReturning_ = false;
    ShellSheet* joinSheet_ = nullptr;
    std::optional<std::string> joinSheetCode_;
    ShellSheet* closureAlert_ = nullptr;
};

} // namespace velmora
