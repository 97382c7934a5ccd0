// Converts (and scales) pictures for a PictureDisplayView on a thread of its own, so that a
// picture shown at another size than its own costs its view's paint only a copy.
//
// The view asks for its newest picture at the size it draws it; a request waiting when a newer
// one comes is replaced (only the newest picture is worth showing). Each finished picture is
// handed to `ready` on the worker's thread, which posts it on to the main queue. Pictures are
// drawn into memory kept from earlier pictures once the view has let go of it: writing freshly
// mapped memory costs several times what writing memory in use does.
//
// Threads: request() is called from one thread (the view's); the conversions run on the worker's
// thread (which starts with the first request) and may use slice threads of their own. The
// destructor waits for a conversion under way, then ends the thread; no `ready` runs after it.
#pragma once

#include "Velmora/media/display/NV12Scaler.h"
#include "Velmora/platform/ffmpeg/PixelBufferScaler.h"
#include "mediatypes/PixelBuffer.h"

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace velmora {

class ScaledPictureWorker {
public:
    /// A picture converted for drawing: rows of 32-bit pixels (B, G, R, X in memory, as
    /// QImage::Format_RGB32), each padded to whole blocks of 32 pixels.
    struct Picture {
        std::unique_ptr<std::uint8_t[]> pixels; // not cleared when made: every row is written over
        std::size_t capacity = 0;
        int width = 0, height = 0; // width 0: the conversion could not be set up (drawn black)
        std::size_t stride = 0;
        /// The source's size, so a picture kept past a size change can still be fitted by gravity.
        int sourceWidth = 0, sourceHeight = 0;
        /// The request's own number, counted by the caller: a newer request has a larger one.
        std::uint64_t request = 0;
        /// The caller's tag for the source picture, handed back as given.
        std::uint64_t generation = 0;
    };
    using Ready = std::function<void(std::shared_ptr<const Picture>)>;

    struct Request {
        PixelBufferRef picture;
        int width = 0, height = 0;
        std::uint64_t number = 0;
        std::uint64_t generation = 0;
    };

    /// `wide` converts pictures larger than 1080p's area; smaller ones are converted on the
    /// worker's thread alone.
    explicit ScaledPictureWorker(Ready ready, PixelBufferScaler::Options wide);
    ~ScaledPictureWorker();
    ScaledPictureWorker(const ScaledPictureWorker&) = delete;
    ScaledPictureWorker& operator=(const ScaledPictureWorker&) = delete;

    /// Asks for `request`, replacing a request still waiting.
    void request(Request request);

    /// Converts `source` at `width` x `height` into `target` (its memory reused when large enough).
    /// NV12 goes through `nv12Scaler`, other formats through `scaler`. False, with a width of 0,
    /// when neither can take the picture.
    static bool convert(PixelBufferScaler& scaler, NV12Scaler& nv12Scaler, const PixelBuffer& source, int width,
                        int height, Picture& target);

private:
    void run();
    std::shared_ptr<Picture> freePicture();

    const Ready ready_;
    // The worker's thread only. Slice threads cost more CPU than they save on a thread that is not
    // the GUI's (measured at 1080p -> 540p and 720p); above 1080p's area they keep a picture's
    // latency within a frame.
    PixelBufferScaler scaler_;
    PixelBufferScaler wideScaler_;
    NV12Scaler nv12Scaler_;     // one thread, as scaler_
    NV12Scaler wideNV12Scaler_; // sliced, as wideScaler_
    // Pictures this worker has drawn; one the worker alone still holds is free to draw again.
    std::vector<std::shared_ptr<Picture>> kept_; // the worker's thread only

    std::mutex mutex_; // guards the three below
    std::condition_variable wake_;
    std::optional<Request> waiting_;
    bool stopping_ = false;
    std::thread thread_; // started by the first request; the caller's thread only
};

} // namespace velmora
