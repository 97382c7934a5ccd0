/*
 * Builds the encoder for the chosen codec behind the common AudioEncoder type, so callers need not
 * know which one they hold.
 */
#include "Velmora/media/ContributionAudioEncoder.h"

#include "Velmora/media/codec/AudioEncoderAAC.h"
#include "Velmora/media/codec/AudioEncoderOpus.h"

namespace velmora {

Result<std::shared_ptr<AudioEncoder>> makeContributionAudioEncoder(SRTAudioCodec codec, int channels,
                                                                   std::int64_t bitrate, double sampleRate)
{
    if (codec == SRTAudioCodec::aac) {
        auto aac = AudioEncoderAAC::create(channels, bitrate, sampleRate);
        if (!aac) return aac.error();
        return std::shared_ptr<AudioEncoder>(std::move(*aac));
    }
    // Every codec value other than aac ends up here.
    auto opus = AudioEncoderOpus::create(channels, bitrate, sampleRate);
    // The creation error goes back unchanged, with no fallback to the other codec.
    if (!opus) return opus.error();
    return std::shared_ptr<AudioEncoder>(std::move(*opus));
}

} // namespace velmora
