/*
 * Judges headphones from the most specific fact present; a less specific fact counts only when
 * those before it are missing or empty.
 */
#include "Velmora/platform/AudioRoute.h"

namespace velmora {

namespace {

bool contains(const std::string& text, const char* word) { return text.find(word) != std::string::npos; }

} // namespace

bool isHeadphoneRoute(const AudioRouteFacts& facts)
{
    if (!facts.hasDefaultOutput) return false;
    // A non-empty type decides alone: "speaker" gives false even when the name contains
    // "headphone".
    if (facts.routePortType && !facts.routePortType->empty())
        return *facts.routePortType == "headphones" || *facts.routePortType == "headset";
    if (facts.routeName && !facts.routeName->empty())
        return contains(*facts.routeName, "headphone") || contains(*facts.routeName, "headset");
    if (facts.formFactor) return *facts.formFactor == "headphone" || *facts.formFactor == "headset";
    return false;
}

} // namespace velmora
