// Ending what moves at once: the desktop asked for no motion while a screen shows.
//
// Threads: GUI thread only.
#pragma once

class QObject;

namespace velmora {

/// Ends every animation under way that `root` owns, directly or through its children, at its
/// last step: each piece is at once where it was going, and what runs when an animation
/// finishes (a piece hidden, a copy removed) runs now. Animations that loop for ever (a busy
/// indicator turning) are left alone.
void finishRunningMotion(QObject* root);

} // namespace velmora
