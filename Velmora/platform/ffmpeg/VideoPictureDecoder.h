// Compressed video samples (length-prefixed H.264 or HEVC with their format description) to
// pictures, with libavcodec: the decoding half of a display layer, shared by the views and
// the media road.
//
// Pictures come out as NV12 (8-bit streams) or P010 (10-bit streams) at the stream's range, with
// its colour tags. An 8-bit picture's planes are the decoder's own (the decoder keeps reading
// them as a reference, never writes them again), so a caller only reads pictures; its chroma is
// also there planar (PixelBuffer::planarChroma()), and interleaved only once a reader asks for
// plane 1. A 10-bit picture is P010 whose planes are filled from the decoder's own (on the same
// surface) only when a reader asks for them; a view reads the decoder's planes instead
// (PixelBuffer::planarTenBit()). Either way at most `poolBuffers` pictures are out at once. Parameter sets go
// to the decoder in band ahead of the first sample of a description (and after flush()), as a
// stream carries them. The decoder keeps no frame delay: low-delay mode, slice threads for H.264
// (libx264's slices); for HEVC through decode() the calling thread alone up to 1080p (libx265's
// wavefront rows cost more CPU on several threads than they save) and two threads above it, and a
// stream whose size takes other threads opens the decoder afresh. A caller that decodes a stream
// against its clock uses decodeInTime() instead: HEVC on one thread at every size, turning to two
// frame threads when its decoding falls behind the stream (see there); those hold each picture
// back by one, so a picture may come out with a later sample (pictureTime() says whose it is).
//
// Not thread-safe: one thread at a time.
#pragma once

#include "base/Error.h"
#include "mediatypes/PixelBuffer.h"
#include "mediatypes/SampleBuffer.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace velmora {

class VideoPictureDecoder {
public:
    static constexpr const char* errorDomain = "VideoPictureDecoder";

    /// `poolBuffers`: pictures the caller may hold at once, plus the one being filled.
    /// `logTag` starts the rate-limited line about pictures dropped for want of a buffer.
    explicit VideoPictureDecoder(int poolBuffers, std::string logTag);
    ~VideoPictureDecoder();
    VideoPictureDecoder(const VideoPictureDecoder&) = delete;
    VideoPictureDecoder& operator=(const VideoPictureDecoder&) = delete;

    /// The newest picture the sample completed, null when it completed none (not yet, or
    /// no free buffer); an error (code: libav's) when the decoder cannot open, the sample is
    /// malformed, or decoding fails.
    Result<PixelBufferRef> decode(const SampleBuffer& sample);

    /// decode() for a caller that decodes a stream as it plays: each sample's decoding is timed
    /// against the stream's clock (the samples' presentation times). HEVC decodes on one thread
    /// (at 2160p it costs less CPU than two and keeps time on a quiet machine) until the decoding
    /// has fallen more than `behindPictures` pictures' time behind the stream (a loaded machine,
    /// where one thread took three to five times a picture's time); from the next sample that
    /// starts a picture chain on (a key frame, which refers to nothing before it) it decodes on
    /// two frame threads, each picture held back by one sample (33 ms at 30 fps): a picture
    /// comes out when the next sample goes in. libavcodec takes its threads when it opens, so
    /// the decoder opens afresh there, with the parameter sets given again: no picture is lost. A clean random access key frame, whose
    /// leading pictures may refer to pictures before it, is passed over once the stream has shown
    /// such pictures or reorders its pictures (B-frames); the app's streams have neither. H.264
    /// keeps its slice threads.
    Result<PixelBufferRef> decodeInTime(const SampleBuffer& sample);
    static constexpr double behindPictures = 8;
    /// The threads HEVC decodes on now: by size until decodeInTime() is first used, then 1 or 2.
    int hevcThreads() const;
    /// The presentation time (90 kHz) of the picture the last decode returned, as its sample
    /// carried it; invalid when it returned none or the sample had no time.
    MediaTime pictureTime() const;

    /// At a stream's end: the next picture the decoder still holds (frame threads hold the
    /// newest back until a next sample goes in), oldest first, one a call; null once none is
    /// left, and the decoder then takes a next sample as after dropPictures() (from a key frame).
    /// pictureTime() says whose each is. Nothing comes out of a decoder that holds none back.
    Result<PixelBufferRef> drainPicture();

    /// Forgets the decoder's state; the parameter sets go in again with the next sample.
    void flush();
    /// Forgets the decoder's pictures as flush() does but keeps the parameter sets it holds:
    /// a next sample of the same description does not hand them over again (libavcodec keeps
    /// them through a flush; handing them over again allocates each afresh). The pictures that
    /// follow are the same as after flush().
    void dropPictures();

private:
    struct Codec;

    // The decoder's threads for a stream, by codec and size (`area`: its pictures', 0 while unknown).
    int decoderThreads(VideoFormatDescription::Codec codec, std::int64_t area) const;

    int poolBuffers_;
    std::string logTag_;
    std::unique_ptr<Codec> codec_;
    // decodeInTime(): HEVC's threads (0: by size, as decode() alone takes them), how far the
    // decoding is behind the stream, the step between two pictures, the last picture's time.
    int hevcThreads_ = 0;
    double lateSeconds_ = 0;
    double pictureSeconds_ = 0;
    std::optional<double> lastTime_;
    bool behind_ = false;         // two threads wanted from the next key frame on
    bool leadingPictures_ = false; // the stream has shown pictures that lead a key frame
};

} // namespace velmora
