#include "Velmora/app/DesktopDisplaySettings.h"

#include "Velmora/platform/portal/PortalSettings.h"
#include "base/MainQueue.h"

namespace velmora {

namespace {
std::optional<bool> asBool(const std::optional<PortalValue>& value)
{
    if (!value)
        return std::nullopt;
    if (const auto* b = value->get<bool>())
        return *b;
    return std::nullopt; // a value of another type says nothing
}
} // namespace

DesktopDisplaySettings::DesktopDisplaySettings(DesktopPortalConnection& portal, std::chrono::milliseconds timeout)
    : self_(std::make_shared<DesktopDisplaySettings*>(this))
{
    std::weak_ptr<DesktopDisplaySettings*> weak = self_;
    auto post = [weak](std::optional<bool> enabled) {
        MainQueue::post([weak, enabled] {
            if (auto self = weak.lock())
                (*self)->apply(enabled);
        });
    };
    animations_ = std::make_shared<PortalSettings>(
        portal, PortalSettings::gnomeInterfaceNamespace, PortalSettings::enableAnimationsKey,
        [post](const PortalValue& value) { post(asBool(value)); });
    // Read after the watch is in place, so a change in between is not lost; a change that
    // arrives before the read's answer is followed by it, and both say the desktop's value.
    portal.runOnConnection([setting = std::weak_ptr<PortalSettings>(animations_), post, timeout] {
        if (auto held = setting.lock())
            post(asBool(held->read(timeout)));
    });
}

DesktopDisplaySettings::~DesktopDisplaySettings()
{
    // The watch ends with the last holder (a first read still running holds it a moment longer);
    // any report after this finds self_ gone and is dropped.
    animations_.reset();
    self_.reset();
}

int DesktopDisplaySettings::addObserver(std::function<void()> changed)
{
    const int token = nextObserver_++;
    observers_.emplace(token, std::move(changed));
    return token;
}

void DesktopDisplaySettings::removeObserver(int token) { observers_.erase(token); }

void DesktopDisplaySettings::apply(std::optional<bool> enableAnimations)
{
    const MidnightDisplaySettings next = MidnightDisplaySettings::fromDesktop(enableAnimations);
    if (next.reduceMotion == current_.reduceMotion && next.reduceTransparency == current_.reduceTransparency)
        return;
    current_ = next;
    auto observers = observers_; // an observer may remove itself
    for (auto& [token, changed] : observers)
        changed();
}

} // namespace velmora
