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
        // The entry screens.
        {"checkmark.shield", "verified_user"},
        {"gearshape.fill", "settings"},
        {"chevron.left", "chevron_left"},
        {"arrow.triangle.2.circlepath", "sync"},
        {"wifi", "wifi"},
        {"cellularbars", "signal_cellular_alt"},
        {"film.stack", "movie"},
        // The viewer screen's keys, rows and notices.
        {"speaker.wave.2.fill", "volume_up"},
        {"speaker.slash.fill", "volume_off"},
        {"web.camera", "videocam"},
        {"arrow.down.right.and.arrow.up.left", "fullscreen_exit"},
        {"arrow.up.left.and.arrow.down.right", "fullscreen"},
        {"bubble.left.fill", "chat_bubble"},
        {"arrow.up", "arrow_upward"},
        {"person.2.fill", "people"},
        {"iphone", "smartphone"},
        {"macbook", "laptop_mac"},
        {"plus.circle.fill", "add_circle"},
        {"play.fill", "play_arrow"},
        {"pause.circle", "pause_circle_outline"},
        {"video.slash", "videocam_off"},
        {"hourglass", "hourglass_empty"},
        // The camera screen's keys and notices.
        {"pause.fill", "pause"},
        {"stop.fill", "stop"},
        {"number", "dialpad"},
        {"camera", "photo_camera"},
        {"camera.fill", "photo_camera"},
        {"gearshape", "settings"},
    };
    const auto found = table.find(systemSymbol);
    return found == table.end() ? "help_outline" : found->second;
}

QFont midnightSymbolFont(int pixelSize)
{
    static const QString family = [] {
        // Debian installs the face three times (TrueType, WOFF and WOFF2) under one name, and Qt
        // draws a name from the file registered for it last. The system's files are registered
        // when Qt's font database is first built, so it is built first: registered after them,
        // the TrueType file is the one drawn. A WOFF2 file is decompressed on every thread that
        // opens it (30 ms and more of work), the TrueType file is read as it lies.
        (void)QFontDatabase::families();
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
