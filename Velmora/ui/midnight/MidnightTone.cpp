/*
 * Maps a tone to its three colours and turns component triples back into packed words. The three
 * public lookups share lookUp and differ only in the table and the selection constant they hand
 * it.
 */
#include "Velmora/ui/midnight/MidnightTone.h"

#include <array>
#include <cmath>

namespace velmora {

namespace {

// Rows program, signal, warning; selection and any other value take the selection row.
constexpr std::array<std::uint32_t, 3> colorRows{0xF0AFB5, 0x9EDBBF, 0xF0D3A3};
constexpr std::array<std::uint32_t, 3> glowRows{0xDB637C, 0x9EDBBF, 0xF0D3A3};
constexpr std::array<std::uint32_t, 3> edgeRows{0xE39AA3, 0x9EDBBF, 0xF0D3A3};
constexpr std::uint32_t selectionColor = 0xEDF5FF;
constexpr std::uint32_t selectionGlow = 0xA2CAFF;
constexpr std::uint32_t selectionEdge = 0xB3CCF2;

MidnightRGB lookUp(MidnightTone tone, const std::array<std::uint32_t, 3>& rows, std::uint32_t selection)
{
    // The row is the tone's distance from program, so the enumerators and the table rows must keep
    // one order: warning gives 2, while selection gives -1 and falls out of range.
    const int row = static_cast<int>(tone) - static_cast<int>(MidnightTone::program);
    if (row < 0 || row >= static_cast<int>(rows.size()))
        return MidnightRGB::fromPacked(selection);
    return MidnightRGB::fromPacked(rows[static_cast<std::size_t>(row)]);
}

std::uint32_t byte(double component)
{
    // Clamped first, so that a component cannot spill into its neighbour's byte: 1.2 would
    // otherwise give 306, which needs nine bits.
    const double clamped = component < 0 ? 0 : (component > 1 ? 1 : component);
    return static_cast<std::uint32_t>(std::lround(clamped * 255));
}

} // namespace

std::uint32_t MidnightRGB::packed() const { return byte(red) << 16 | byte(green) << 8 | byte(blue); }

MidnightRGB color(MidnightTone tone) { return lookUp(tone, colorRows, selectionColor); }
MidnightRGB glow(MidnightTone tone) { return lookUp(tone, glowRows, selectionGlow); }
MidnightRGB edge(MidnightTone tone) { return lookUp(tone, edgeRows, selectionEdge); }

} // namespace velmora
