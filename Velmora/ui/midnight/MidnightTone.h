// The accent family of the Midnight look: four tones, three colours each (text, lit-key glow,
// key outline). Qt-free values so view models and tests use them without a window.
#pragma once

#include <cstdint>

namespace velmora {

/// An sRGB colour at opacity 1, each component 0 to 1.
struct MidnightRGB {
    double red = 0;
    double green = 0;
    double blue = 0;

    /// From a packed 0xRRGGBB word, each byte divided by 255.
    static constexpr MidnightRGB fromPacked(std::uint32_t rgb)
    {
        return {((rgb >> 16) & 0xFF) / 255.0, ((rgb >> 8) & 0xFF) / 255.0, (rgb & 0xFF) / 255.0};
    }
    /// Back to 0xRRGGBB, rounding each component to the nearest byte.
    std::uint32_t packed() const;

    friend bool operator==(const MidnightRGB&, const MidnightRGB&) = default;
};

/// `selection` is the tone of places that take none from their caller (code digits, brand
/// word, the raised outline of an unlit key).
enum class MidnightTone { selection, program, signal, warning };

/// Text and label colour of a tone.
MidnightRGB color(MidnightTone tone);
/// Glow colour of a lit key in this tone.
MidnightRGB glow(MidnightTone tone);
/// Outline colour of a key in this tone.
MidnightRGB edge(MidnightTone tone);

} // namespace velmora
