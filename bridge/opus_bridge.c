/*
 * Wraps libopus encoder and decoder states behind void pointers, so the header needs none of the
 * library's types. Creating a state reports the libopus code and gives null on failure; encoding
 * and decoding check their pointers, then pass straight through to the library. Sizes count frames
 * per channel, so a stereo buffer holds twice that many samples.
 */
#include "bridge/opus_bridge.h"

#include <stddef.h>

#include <opus.h>

void* opus_bridge_encoder_create(int32_t sample_rate, int32_t channels, int32_t bitrate, int32_t frame_size,
                                 int32_t* error)
{
    (void)frame_size;
    int err = OPUS_OK;
    OpusEncoder* enc = opus_encoder_create(sample_rate, channels, OPUS_APPLICATION_AUDIO, &err);
    if (error) *error = err;
    if (err != OPUS_OK) {
        if (enc) opus_encoder_destroy(enc);
        return NULL;
    }
    /* Results are ignored: libopus keeps its own choice for a value it rejects. */
    opus_encoder_ctl(enc, OPUS_SET_BITRATE(bitrate));
    opus_encoder_ctl(enc, OPUS_SET_COMPLEXITY(5));
    /* Correction data is added only when some loss is expected, so this depends on the loss
       percentage set below. */
    opus_encoder_ctl(enc, OPUS_SET_INBAND_FEC(1));
    opus_encoder_ctl(enc, OPUS_SET_SIGNAL(OPUS_SIGNAL_MUSIC));
    opus_encoder_ctl(enc, OPUS_SET_PACKET_LOSS_PERC(5));
    opus_encoder_ctl(enc, OPUS_SET_FORCE_CHANNELS(channels == 2 ? 2 : OPUS_AUTO));
    opus_encoder_ctl(enc, OPUS_SET_LSB_DEPTH(16));
    /* Fixes each packet at 10 ms: at 48 kHz that is 480 frames per channel, and libopus refuses a
       smaller frame_size. */
    opus_encoder_ctl(enc, OPUS_SET_EXPERT_FRAME_DURATION(OPUS_FRAMESIZE_10_MS));
    return enc;
}

void opus_bridge_encoder_destroy(void* handle)
{
    if (handle) opus_encoder_destroy((OpusEncoder*)handle);
}

int32_t opus_bridge_encoder_lookahead(void* handle)
{
    if (!handle) return -1;
    opus_int32 lookahead = 0;
    const int status = opus_encoder_ctl((OpusEncoder*)handle, OPUS_GET_LOOKAHEAD(&lookahead));
    return status == OPUS_OK ? lookahead : status;
}

int32_t opus_bridge_encode(void* handle, const int16_t* pcm, int32_t frame_size, uint8_t* out, int32_t max_bytes)
{
    /* This -1 equals OPUS_BAD_ARG, so the caller cannot tell the two apart. */
    if (!handle || !pcm || !out) return -1;
    return opus_encode((OpusEncoder*)handle, pcm, frame_size, out, max_bytes);
}

void* opus_bridge_decoder_create(int32_t sample_rate, int32_t channels, int32_t* error)
{
    int err = OPUS_OK;
    OpusDecoder* dec = opus_decoder_create(sample_rate, channels, &err);
    if (error) *error = err;
    if (err != OPUS_OK) {
        if (dec) opus_decoder_destroy(dec);
        return NULL;
    }
    return dec;
}

void opus_bridge_decoder_destroy(void* handle)
{
    if (handle) opus_decoder_destroy((OpusDecoder*)handle);
}

int32_t opus_bridge_decode(void* handle, const uint8_t* packet, int32_t length, int16_t* pcm, int32_t max_frames)
{
    /* A missing packet is refused here: libopus would answer it with loss concealment. */
    if (!handle || !packet || !pcm || length < 1 || max_frames < 1) return -1;
    /* The final 0 asks for a plain decode: correction data in the packet is not used to rebuild an
       earlier one. */
    return opus_decode((OpusDecoder*)handle, packet, length, pcm, max_frames, 0);
}
