// The stream quality the user picks: it fixes capture size, bitrates and the label.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace velmora {

enum class StreamingQualityPreset { wifi, mobile, studio };

namespace streaming_quality_preset {
constexpr std::array<StreamingQualityPreset, 3> allCases{StreamingQualityPreset::wifi, StreamingQualityPreset::mobile,
                                                         StreamingQualityPreset::studio};
}

std::string rawValue(StreamingQualityPreset preset);
/// Exact, case-sensitive match of the raw value ("wifi", "mobile", "studio").
std::optional<StreamingQualityPreset> streamingQualityPresetFromRawValue(std::string_view raw);

std::string label(StreamingQualityPreset preset);
int width(StreamingQualityPreset preset);
int height(StreamingQualityPreset preset);
std::int64_t videoBitrate(StreamingQualityPreset preset);
std::optional<std::int64_t> maximumBitrate(StreamingQualityPreset preset);
bool usesConstantBitrate(StreamingQualityPreset preset);

} // namespace velmora
