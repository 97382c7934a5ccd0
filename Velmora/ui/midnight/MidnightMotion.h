// The desktop's wish for no motion, and ending what moves at once when it is made.
//
// Reduce motion is one property of a screen: the screen sets it on its own widget, and every
// key, menu and piece inside reads it from the nearest widget up its parents that carries it
// (a popup window reads its owner's). No owner passes it down, so no key can be left out.
//
// Threads: GUI thread only.
#pragma once

class QObject;
class QWidget;

namespace velmora {

/// Ends every animation under way that `root` owns, directly or through its children, at its
/// last step: each piece is at once where it was going, and what runs when an animation
/// finishes (a piece hidden, a copy removed) runs now. Animations that loop for ever (a busy
/// indicator turning) are left alone.
void finishRunningMotion(QObject* root);

/// Sets the wish on `root` for everything inside it; turned on, what moves there ends now.
void setMidnightReduceMotion(QWidget& root, bool on);
/// The wish of the nearest widget from `widget` up its parents that carries one; none: false.
bool midnightReducesMotion(const QWidget* widget);

} // namespace velmora
