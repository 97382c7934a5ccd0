// System symbol names used by the Midnight views, mapped to the Material Design icon font
// (Debian's fonts-material-design-icons-iconfont). The font draws an icon from its name as a
// ligature, so the table holds names, not code points.
#pragma once

#include <string>

class QFont;

namespace velmora {

/// The Material icon name for a system symbol name ("mic.slash.fill" -> "mic_off"); an
/// unknown name gives "help_outline", so a missing entry shows as a visible question mark.
std::string materialIconName(const std::string& systemSymbol);

/// The icon font at `pixelSize`, registered with Qt on first use.
QFont midnightSymbolFont(int pixelSize);

} // namespace velmora
