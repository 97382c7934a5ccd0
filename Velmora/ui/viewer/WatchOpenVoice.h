// What the viewer screen needs of the viewer's open-voice line: the key's state and actions
// (OpenVoiceControl) plus the life-cycle calls the chat controller and the screen make: bind
// to the camera channel, follow the messaging connection, carry the share code, leave.
//
// The app's line is the calls' OpenVoiceController in the viewer role (of()); where no line
// is wanted, UnavailableOpenVoice stands in (never available, every call does nothing).
//
// Threads: main thread only.
#pragma once

#include "Velmora/calls/MessagingChannel.h"
#include "Velmora/ui/midnight/OpenVoiceControl.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace velmora {

class OpenVoiceController;

class WatchOpenVoice : public OpenVoiceControl {
public:
    /// Binds to the camera channel (not owned beyond detach()); `clientID` is this client's id.
    virtual void attach(std::shared_ptr<MessagingChannel> channel, const std::string& clientID) = 0;
    virtual void detach() = 0;
    /// The messaging connection is up (true) or not.
    virtual void setConnected(bool connected) = 0;
    /// The share code the line is asked for (none: the screen has no code).
    virtual void setShareCode(std::optional<std::string> code) = 0;

    /// Published state changed (for the views).
    std::function<void()> onChange;

    /// The line over `controller` (role viewer): its published changes reach onChange.
    static std::shared_ptr<WatchOpenVoice> of(std::shared_ptr<OpenVoiceController> controller);
};

/// The stand-in while no open-voice controller is wired in: never available.
class UnavailableOpenVoice final : public WatchOpenVoice {
public:
    const OpenVoiceState& state() const override { return state_; }
    void setMuted(bool) override {}
    void join(const std::string&, SRTPlayer*) override {}
    void leave() override {}
    void setCameraOn(bool) override {}
    void applyMuted() override {}
    void attach(std::shared_ptr<MessagingChannel>, const std::string&) override {}
    void detach() override {}
    void setConnected(bool) override {}
    void setShareCode(std::optional<std::string>) override {}

private:
    OpenVoiceState state_;
};

} // namespace velmora
