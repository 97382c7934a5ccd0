// The one format of the virtual microphone's node, as PipeWire describes it: interleaved
// 32-bit float, 48000 Hz, stereo (front left, front right), the ring's own frames.
#pragma once

#include "audio-plugin/VelmoraAudioDevice.h"

#include <spa/param/audio/format-utils.h>

namespace velmora {

inline spa_audio_info_raw velmoraAudioFormat() {
    spa_audio_info_raw info{};
    info.format = SPA_AUDIO_FORMAT_F32;
    info.rate = VelmoraAudioDevice::sampleRate;
    info.channels = VelmoraAudioDevice::channelCount;
    info.position[0] = SPA_AUDIO_CHANNEL_FL;
    info.position[1] = SPA_AUDIO_CHANNEL_FR;
    return info;
}

} // namespace velmora
