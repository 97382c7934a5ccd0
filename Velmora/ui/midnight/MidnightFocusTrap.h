// Tab and Shift+Tab inside an overlay: an overlay that takes the keyboard (a panel, a question
// over a screen) keeps the focus among its own keys, so the keys it covers are not reached
// with Tab while it is up. An overlay's focusNextPrevChild() calls this; focus moves among the
// overlay's shown, enabled, Tab-focusable descendants in the window's focus order, round.
#pragma once

class QWidget;

namespace velmora {

/// Moves the focus to the next (or previous) key inside `overlay`; always true, so that the
/// move never leaves it.
bool midnightFocusWithin(QWidget& overlay, bool next);

} // namespace velmora
