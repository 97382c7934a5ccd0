// The app's last step before its Qt application goes: main-queue work posted after the event
// loop stopped never runs, and is dropped while the application still exists. Left to the
// application's destructor, Qt destroys it inside its own post-event lock; a dropped task
// that held the last reference to something that posts as it goes (a messaging connection
// closing its socket) then waits on that lock for ever, and the app never exits.
//
// Main thread only, after the event loop has returned.
#pragma once

namespace velmora {

/// Drops every event still posted to the main thread's objects, outside Qt's lock; what
/// dropping them posts is dropped too.
void dropPendingMainQueueWork();

} // namespace velmora
