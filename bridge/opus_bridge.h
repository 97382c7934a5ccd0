/* A thin C bridge over libopus: every Opus encoder and decoder of the app goes through it.
 *
 * Handles are opaque libopus states; a null handle means none. PCM is interleaved signed
 * 16-bit. The functions keep no state of their own and may be called from any thread;
 * each handle is used by one owner at a time. */
#ifndef VELMORA_OPUS_BRIDGE_H
#define VELMORA_OPUS_BRIDGE_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* An encoder for live music-grade audio in 10 ms frames. `frame_size` is accepted and not
 * used. The libopus error code is written through `error` (may be null); null on error. */
void* opus_bridge_encoder_create(int32_t sample_rate, int32_t channels, int32_t bitrate, int32_t frame_size,
                                 int32_t* error);
/* Destroys an encoder; null is ignored. */
void opus_bridge_encoder_destroy(void* handle);
/* How many frames per channel the sound an encoder's packets decode to trails the sound
 * handed in (libopus's lookahead), or a negative libopus error; -1 for a null handle. */
int32_t opus_bridge_encoder_lookahead(void* handle);
/* Encodes `frame_size` frames per channel of `pcm` into `out`. Bytes written, a negative
 * libopus error, or -1 when a pointer is null. */
int32_t opus_bridge_encode(void* handle, const int16_t* pcm, int32_t frame_size, uint8_t* out, int32_t max_bytes);

/* A decoder. The libopus error code is written through `error` (may be null); null on error. */
void* opus_bridge_decoder_create(int32_t sample_rate, int32_t channels, int32_t* error);
/* Destroys a decoder; null is ignored. */
void opus_bridge_decoder_destroy(void* handle);
/* Decodes one packet into at most `max_frames` frames per channel. Frames per channel
 * decoded, a negative libopus error, or -1 for a null pointer, an empty packet or a
 * maximum below 1 (no loss concealment is ever asked of libopus). */
int32_t opus_bridge_decode(void* handle, const uint8_t* packet, int32_t length, int16_t* pcm, int32_t max_frames);

#ifdef __cplusplus
}
#endif

#endif
