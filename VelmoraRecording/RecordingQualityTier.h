// The two quality tiers of a studio take: the video bitrate and the texts a picker shows.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace velmora {

enum class RecordingQualityTier { standard, safe };

/// Both tiers, in the order a picker lists them.
inline constexpr std::array<RecordingQualityTier, 2> allRecordingQualityTiers{RecordingQualityTier::standard,
                                                                               RecordingQualityTier::safe};

std::string_view rawValue(RecordingQualityTier tier);
/// Exact raw values only ("standard", "safe").
std::optional<RecordingQualityTier> recordingQualityTierFromRawValue(std::string_view raw);
/// The stored quality setting as a tier: a raw value, or one of the older names the setting
/// has held ("hd", its default, means the best tier). Anything else gives no tier.
std::optional<RecordingQualityTier> recordingQualityTierFromSetting(std::string_view stored);

std::string_view title(RecordingQualityTier tier);
std::string_view detail(RecordingQualityTier tier);
/// Bit/s; 50 frames per second and above take the higher column.
std::int64_t videoBitrate(RecordingQualityTier tier, int fps);
/// "1080p · 8 Mbps" (whole megabits, fraction dropped).
std::string summary(RecordingQualityTier tier, int fps);

} // namespace velmora
