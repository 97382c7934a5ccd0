/*
 * Answers each question about a preset with a stateless switch: its raw name, caption, landscape
 * picture size and bitrates. The switches have no default case, so a compiler with enum warnings
 * on can point at a preset left out; the value after each switch answers only for a number cast to
 * the enum. The lookup by name compares against rawValue for each entry of allCases, so a new
 * preset must be added to both before it can be found.
 */
#include "Velmora/media/StreamingQualityPreset.h"

namespace velmora {

std::string rawValue(StreamingQualityPreset preset)
{
    switch (preset) {
    case StreamingQualityPreset::wifi: return "wifi";
    case StreamingQualityPreset::mobile: return "mobile";
    case StreamingQualityPreset::studio: return "studio";
    }
    return {};
}

std::optional<StreamingQualityPreset> streamingQualityPresetFromRawValue(std::string_view raw)
{
    for (auto preset : streaming_quality_preset::allCases) {
        if (rawValue(preset) == raw) return preset;
    }
    return std::nullopt;
}

std::string label(StreamingQualityPreset preset)
{
    switch (preset) {
    case StreamingQualityPreset::wifi: return "WIFI";
    case StreamingQualityPreset::mobile: return "MOBILE";
    case StreamingQualityPreset::studio: return "4K";
    }
    return {};
}

int width(StreamingQualityPreset preset)
{
    switch (preset) {
    case StreamingQualityPreset::wifi: return 1920;
    case StreamingQualityPreset::mobile: return 1280;
    case StreamingQualityPreset::studio: return 3840;
    }
    return 0;
}

int height(StreamingQualityPreset preset)
{
    switch (preset) {
    case StreamingQualityPreset::wifi: return 1080;
    case StreamingQualityPreset::mobile: return 720;
    case StreamingQualityPreset::studio: return 2160;
    }
    return 0;
}

std::int64_t videoBitrate(StreamingQualityPreset preset)
{
    switch (preset) {
    case StreamingQualityPreset::wifi: return 8'000'000;
    case StreamingQualityPreset::mobile: return 1'000'000;
    case StreamingQualityPreset::studio: return 15'000'000;
    }
    return 0;
}

// No value means the preset sets no cap, which differs from a cap of 0. The studio cap is twice
// its videoBitrate (30'000'000 against 15'000'000), while for mobile the two are equal.
std::optional<std::int64_t> maximumBitrate(StreamingQualityPreset preset)
{
    switch (preset) {
    case StreamingQualityPreset::wifi: return std::nullopt;
    case StreamingQualityPreset::mobile: return 1'000'000;
    case StreamingQualityPreset::studio: return 30'000'000;
    }
    return std::nullopt;
}

bool usesConstantBitrate(StreamingQualityPreset preset) { return preset == StreamingQualityPreset::wifi; }

} // namespace velmora
