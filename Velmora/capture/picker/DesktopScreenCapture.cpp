#include "Velmora/capture/picker/DesktopScreenCapture.h"

#include "Velmora/capture/picker/QtScreenContentSharingPicker.h"
#include "Velmora/capture/picker/ScreenPickerDialog.h"
#include "Velmora/platform/portal/screencast/PortalScreenCaptureBackend.h"
#include "Velmora/platform/portal/screencast/PortalScreenCastSession.h"
#include "Velmora/platform/portal/screencast/PortalScreenContentSharingPicker.h"
#include "Velmora/platform/ScreenAudioSource.h"
#include "Velmora/platform/x11/X11ScreenCaptureBackend.h"
#include "base/Log.h"
#include "base/MainQueue.h"

#include <QPointer>
#include <QWidget>

#include <algorithm>
#include <cstdlib>
#include <vector>

namespace velmora {

/// The chosen backend and picker, and what the picker was told before the choice. Main thread.
struct DesktopScreenCapture::Choice {
    std::optional<Kind> kind;
    std::unique_ptr<ScreenCaptureBackend> backend;
    std::unique_ptr<ScreenContentSharingPicker> picker;

    // Until the choice: what the picker stand-in was told.
    std::vector<std::weak_ptr<ScreenContentSharingPickerObserver>> observers;
    std::optional<ScreenContentSharingPickerConfiguration> configuration;
    bool active = false;
    bool presentWanted = false;

    // Kept for the choice: the portal the question went to and the X11 dialog's parent.
    std::shared_ptr<DesktopPortalConnection> portal;
    QPointer<QWidget> parent;

    void build(Kind chosen)
    {
        kind = chosen;
        if (chosen == Kind::portal) {
            auto made = std::make_unique<PortalScreenCaptureBackend>(portal, defaultSinkAudioSourceFactory());
            picker = std::make_unique<PortalScreenContentSharingPicker>(*made);
            backend = std::move(made);
        } else {
            auto made = std::make_unique<X11ScreenCaptureBackend>(std::string(), defaultSinkAudioSourceFactory());
            picker = std::make_unique<QtScreenContentSharingPicker>(*made, parent.data());
            backend = std::move(made);
        }
        portal.reset(); // the portal backend holds it while it needs it
    }

    /// The portal's answer has come (or its time ran out): choose, and hand over what the
    /// picker was told meanwhile.
    void decide(bool screenCastPortalPresent)
    {
        build(screenCastPortalPresent ? Kind::portal : Kind::x11);
        log::line(*kind == Kind::portal ? "[ScreenCapture] Wayland session: sharing through the desktop portal"
                                        : "[ScreenCapture] the desktop portal offers no screen sharing; using X11");
        for (auto& observer : observers) picker->addObserver(observer);
        observers.clear();
        if (configuration) picker->setDefaultConfiguration(*configuration);
        picker->setActive(active);
        if (std::exchange(presentWanted, false) && active) picker->present();
    }
};

namespace {

/// The backend until the choice: nothing to list, nothing to stream; then the chosen one.
class ChoosingBackend final : public ScreenCaptureBackend {
public:
    explicit ChoosingBackend(std::shared_ptr<DesktopScreenCapture::Choice> choice) : choice_(std::move(choice)) {}

    Result<std::vector<ScreenContent>> shareableContent() override
    {
        if (choice_->backend) return choice_->backend->shareableContent();
        return std::vector<ScreenContent>{};
    }
    PixelBufferRef thumbnail(const ScreenContent& content, int maxWidth, int maxHeight) override
    {
        return choice_->backend ? choice_->backend->thumbnail(content, maxWidth, maxHeight) : nullptr;
    }
    bool supportsHDR() const override { return choice_->backend && choice_->backend->supportsHDR(); }
    Result<std::shared_ptr<ScreenStream>> makeStream(const ScreenContentFilter& filter,
                                                     const ScreenStreamConfiguration& configuration,
                                                     DidStopWithError didStopWithError) override
    {
        if (choice_->backend) return choice_->backend->makeStream(filter, configuration, std::move(didStopWithError));
        return Error{"ScreenCapture", 1, "Screen sharing is not ready yet."};
    }

private:
    std::shared_ptr<DesktopScreenCapture::Choice> choice_;
};

/// The picker until the choice: keeps what it is told; then the chosen one.
class ChoosingPicker final : public ScreenContentSharingPicker {
public:
    explicit ChoosingPicker(std::shared_ptr<DesktopScreenCapture::Choice> choice) : choice_(std::move(choice)) {}

    void addObserver(std::weak_ptr<ScreenContentSharingPickerObserver> observer) override
    {
        if (choice_->picker) return choice_->picker->addObserver(std::move(observer));
        auto& list = choice_->observers;
        const auto* added = observer.lock().get();
        const bool known = std::any_of(list.begin(), list.end(), [&](const auto& o) { return o.lock().get() == added; });
        if (added && !known) list.push_back(std::move(observer));
    }
    void removeObserver(const ScreenContentSharingPickerObserver* observer) override
    {
        if (choice_->picker) return choice_->picker->removeObserver(observer);
        auto& list = choice_->observers;
        list.erase(std::remove_if(list.begin(), list.end(),
                                  [&](const auto& o) { return o.expired() || o.lock().get() == observer; }),
                   list.end());
    }
    void setDefaultConfiguration(const ScreenContentSharingPickerConfiguration& configuration) override
    {
        if (choice_->picker) return choice_->picker->setDefaultConfiguration(configuration);
        choice_->configuration = configuration;
    }
    void setActive(bool active) override
    {
        if (choice_->picker) return choice_->picker->setActive(active);
        choice_->active = active;
        if (!active) choice_->presentWanted = false;
    }
    bool isActive() const override { return choice_->picker ? choice_->picker->isActive() : choice_->active; }
    void present() override
    {
        if (choice_->picker) return choice_->picker->present();
        if (choice_->active) choice_->presentWanted = true;
    }

private:
    std::shared_ptr<DesktopScreenCapture::Choice> choice_;
};

} // namespace

DesktopScreenCapture::Kind DesktopScreenCapture::choose(const char* waylandDisplay, bool screenCastPortalPresent)
{
    const bool wayland = waylandDisplay && *waylandDisplay;
    return wayland && screenCastPortalPresent ? Kind::portal : Kind::x11;
}

std::optional<DesktopScreenCapture::Kind> DesktopScreenCapture::kind() const
{
    return choice_ ? choice_->kind : std::nullopt;
}

DesktopScreenCapture DesktopScreenCapture::make(QWidget* parent, std::chrono::milliseconds portalTimeout)
{
    DesktopScreenCapture made;
    made.choice_ = std::make_shared<Choice>();
    made.choice_->parent = parent;
    const char* wayland = std::getenv("WAYLAND_DISPLAY");
    if (choose(wayland, true) == Kind::x11) {
        // No question to ask: the X11 backend and dialog, in place from the start.
        made.choice_->build(Kind::x11);
        made.backend = std::move(made.choice_->backend);
        made.picker = std::move(made.choice_->picker);
        return made;
    }
    auto portal = std::make_shared<DesktopPortalConnection>();
    made.choice_->portal = portal;
    made.backend = std::make_unique<ChoosingBackend>(made.choice_);
    made.picker = std::make_unique<ChoosingPicker>(made.choice_);
    // The connection stops its thread before it goes, so the task may use it by address; the
    // answer is dropped when the capture has gone meanwhile.
    std::weak_ptr<Choice> weak = made.choice_;
    portal->runOnConnection([connection = portal.get(), weak, portalTimeout] {
        const bool present = connection->interfaceVersion(PortalScreenCastSession::interface, portalTimeout).has_value();
        MainQueue::post([weak, present] {
            if (auto choice = weak.lock(); choice && !choice->kind) choice->decide(present);
        });
    });
    return made;
}

} // namespace velmora
