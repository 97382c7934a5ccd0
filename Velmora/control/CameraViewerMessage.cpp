/*
 * Turns a chat payload into a line ready for display. The message text is read first and decides
 * whether there is a line at all; the name and initial follow, because a generated id is built
 * from the initial and the text.
 */
#include "Velmora/control/CameraViewerMessage.h"

#include "Velmora/control/MessageValues.h"
#include "base/PeerText.h"

#include <nlohmann/json.hpp>

#include <clocale>
#include <cwctype>
#include <locale.h>

namespace velmora {
namespace {

// Unicode case mapping comes from the C.UTF-8 locale, whatever the process's own locale.
locale_t utf8Locale()
{
    // Created once and kept for the life of the process. It is null when the system lacks this
    // locale, which the caller checks.
    static const locale_t locale = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", nullptr);
    return locale;
}

} // namespace

std::string upperCasedFirstCharacter(const std::string& text)
{
    const std::string first = prefixCharacters(text, 1);
    if (first.empty()) return {};
    std::mbstate_t state{};
    wchar_t wide = 0;
    const locale_t locale = utf8Locale();
    if (!locale) return first;
    // mbrtowc takes no locale argument, so this thread's locale is switched for the one call and
    // restored right after.
    const locale_t previous = ::uselocale(locale);
    const std::size_t used = std::mbrtowc(&wide, first.data(), first.size(), &state);
    ::uselocale(previous);
    // Invalid or incomplete bytes return (size_t)-1 or -2, both larger than any size, so this
    // comparison catches them along with a NUL; the character then stays as it was.
    if (used == 0 || used > first.size()) return first;
    std::string upper;
    appendUTF8(upper, static_cast<char32_t>(::towupper_l(static_cast<wint_t>(wide), locale)));
    return upper;
}

std::optional<CameraViewerMessage> CameraViewerMessage::fromPayload(const nlohmann::json& payload,
                                                                   Clock::WallTime now)
{
    CameraViewerMessage line;
    // A line any participant wrote: one line of at most messageLimit characters on screen.
    line.message = cleanPeerText(trimmedStringValue(valueAt(payload, "message")), messageLimit);
    if (line.message.empty()) return std::nullopt;
    const std::string name = cleanPeerName(trimmedStringValue(valueAt(payload, "name")));
    const std::string initial = cleanPeerName(trimmedStringValue(valueAt(payload, "initial")), 1);
    // The name wins over the sent initial: "anna" with initial "b" gives "A".
    line.senderInitial = upperCasedFirstCharacter(name);
    if (line.senderInitial.empty()) line.senderInitial = upperCasedFirstCharacter(initial);
    if (line.senderInitial.empty()) line.senderInitial.assign(1, '?');

    const auto nowMillis = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
    line.id = trimmedStringValue(valueAt(payload, "id"));
    // At 1000 ms, "hi" from "anna" gets the id "1000-A-hi"; the same line within the same
    // millisecond gets the same id.
    if (line.id.empty()) {
        line.id.reserve(24 + line.senderInitial.size() + line.message.size());
        line.id += std::to_string(nowMillis);
        line.id += '-';
        line.id += line.senderInitial;
        line.id += '-';
        line.id += line.message;
    }
    // Filled in after the initial was chosen, so a nameless sender without an initial shows "?"
    // and not "V".
    line.senderName = name.empty() ? "Viewer" : name;

    line.timestamp = wallTimeMillisValue(valueAt(payload, "ts")).value_or(now);
    line.isPresenceNotice = false;
    return line;
}

} // namespace velmora
