#include "Velmora/ui/midnight/MidnightSymbols.h"

#include <QFont>
#include <QFontDatabase>
#include <QStringList>

#include <map>

namespace velmora {

std::string materialIconName(const std::string& systemSymbol)
{
    static const std::map<std::string, std::string> table{
        {"waveform", "graphic_eq"},
        {"mic.fill", "mic"},
        {"mic.slash.fill", "mic_off"},
        {"video.fill", "videocam"},
        {"video.slash.fill", "videocam_off"},
        {"phone.down.fill", "call_end"},
        {"xmark", "close"},
        {"checkmark", "check"},
        {"doc.on.doc", "content_copy"},
        {"square.and.arrow.up", "ios_share"},
        {"chevron.down", "expand_more"},
        {"chevron.right", "chevron_right"},
        {"display", "desktop_windows"},
        {"macwindow", "web_asset"},
        {"rectangle.on.rectangle", "filter_none"},
        // The camera screen's keys and notices.
        {"play.fill", "play_arrow"},
        {"pause.fill", "pause"},
        {"stop.fill", "stop"},
        {"number", "dialpad"},
        {"camera", "photo_camera"},
        {"camera.fill", "photo_camera"},
        {"gearshape", "settings"},
        {"speaker.slash.fill", "volume_off"},
        {"speaker.wave.2.fill", "volume_up"},
        {"bubble.left.fill", "chat_bubble"},
    };
    const auto found = table.find(systemSymbol);
    return found == table.end() ? "help_outline" : found->second;
}

QFont midnightSymbolFont(int pixelSize)
{
    static const QString family = [] {
        const int id = QFontDatabase::addApplicationFont(
            "/usr/share/fonts/truetype/material-design-icons-iconfont/MaterialIcons-Regular.ttf");
        const QStringList families = id >= 0 ? QFontDatabase::applicationFontFamilies(id) : QStringList{};
        return families.isEmpty() ? QString("Material Icons") : families.front();
    }();
    QFont font(family);
    font.setPixelSize(pixelSize);
    return font;
}

} // namespace velmora
