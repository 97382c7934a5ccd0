/*
 * Maps each quality tier to its stored name, screen texts and video bitrate, all fixed by the tier
 * and, for the bitrate, the frame rate.
 */
#include "VelmoraRecording/RecordingQualityTier.h"

namespace velmora {

std::string_view rawValue(RecordingQualityTier tier)
{
    return tier == RecordingQualityTier::standard ? "standard" : "safe";
}

std::optional<RecordingQualityTier> recordingQualityTierFromRawValue(std::string_view raw)
{
    for (const auto tier : allRecordingQualityTiers)
        if (rawValue(tier) == raw) return tier;
    return std::nullopt;
}

std::optional<RecordingQualityTier> recordingQualityTierFromSetting(std::string_view stored)
{
    // Tier names win; "hd" is a stored alias for standard. Other text yields nothing, leaving the
    // fallback to the caller.
    if (auto tier = recordingQualityTierFromRawValue(stored)) return tier;
    if (stored == "hd") return RecordingQualityTier::standard;
    return std::nullopt;
}

std::string_view title(RecordingQualityTier tier)
{
    return tier == RecordingQualityTier::standard ? "Standard" : "Smaller file";
}

std::string_view detail(RecordingQualityTier tier)
{
    return tier == RecordingQualityTier::standard ? "Best quality — the recording is the deliverable"
                                                  : "Finishes uploading sooner on a slow connection";
}

std::int64_t videoBitrate(RecordingQualityTier tier, int fps)
{
    // For standard, 30 fps gives 8,000,000 and 60 fps gives 11,000,000.
    const bool high = fps >= 50;
    if (tier == RecordingQualityTier::standard) return high ? 11'000'000 : 8'000'000;
    return high ? 7'000'000 : 5'000'000;
}

std::string summary(RecordingQualityTier tier, int fps)
{
    // The integer division loses nothing while bitrates are whole millions; 7,500,000 would show
    // as 7.
    return "1080p · " + std::to_string(videoBitrate(tier, fps) / 1'000'000) + " Mbps";
}

} // namespace velmora
