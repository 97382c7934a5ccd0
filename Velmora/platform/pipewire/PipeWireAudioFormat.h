// The sound format of every capture stream: interleaved signed 16-bit, 48000 Hz, stereo.
#pragma once

#include <spa/param/audio/format-utils.h>

namespace velmora {

inline spa_audio_info_raw pipeWireCaptureAudioFormat()
{
    spa_audio_info_raw info{};
    info.format = SPA_AUDIO_FORMAT_S16_LE;
    info.rate = 48000;
    info.channels = 2;
    info.position[0] = SPA_AUDIO_CHANNEL_FL;
    info.position[1] = SPA_AUDIO_CHANNEL_FR;
    return info;
}

} // namespace velmora
