// The audio encoder of a contribution, by the codec its configuration names.
#pragma once

#include "Velmora/media/codec/AudioEncoder.h"
#include "Velmora/media/SRTAudioCodec.h"
#include "base/Error.h"

#include <cstdint>
#include <memory>

namespace velmora {

/// AudioEncoderAAC for aac, AudioEncoderOpus for opus, or the encoder's creation error.
Result<std::shared_ptr<AudioEncoder>> makeContributionAudioEncoder(SRTAudioCodec codec, int channels,
                                                                   std::int64_t bitrate, double sampleRate);

} // namespace velmora
