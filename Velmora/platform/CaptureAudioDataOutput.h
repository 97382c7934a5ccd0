// The audio data output of a capture session: PCM as the microphone stream delivers it.
#pragma once

#include "Velmora/platform/CaptureOutput.h"

namespace velmora {

class CaptureAudioDataOutput final : public CaptureOutput {
public:
    CaptureAudioDataOutput() : CaptureOutput(CaptureMediaType::audio, "CaptureAudioDataOutput", 64) {}
};

} // namespace velmora
