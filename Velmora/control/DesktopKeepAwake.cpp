/*
 * Passes each call on to the inhibitor; the destructor is defined here because unique_ptr needs
 * SleepInhibitor complete to delete it.
 */
#include "Velmora/control/DesktopKeepAwake.h"

#include "Velmora/platform/inhibit/SleepInhibitor.h"

namespace velmora {

DesktopKeepAwake::DesktopKeepAwake() : inhibitor_(std::make_unique<SleepInhibitor>()) {}

DesktopKeepAwake::~DesktopKeepAwake() = default;

void DesktopKeepAwake::begin(const std::string& reason) { inhibitor_->begin(reason); }

void DesktopKeepAwake::end() { inhibitor_->end(); }

} // namespace velmora
