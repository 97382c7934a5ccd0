#include "Velmora/media/display/ScaledPictureWorker.h"
#include "base/ThreadPriority.h"

#include <pthread.h>

#include <atomic>
#include <utility>

namespace velmora {
namespace {

// Enough for the picture shown, one on its way to the main thread and one being drawn; more are
// made (and dropped) only while the main thread holds on to them.
constexpr std::size_t keptPictures = 3;

} // namespace

ScaledPictureWorker::ScaledPictureWorker(Ready ready, PixelBufferScaler::Options wide)
    : ready_(std::move(ready)), scaler_(PixelBufferScaler::Options{wide.filter, 1}), wideScaler_(wide),
      nv12Scaler_({1}), wideNV12Scaler_({wide.threads})
{
}

ScaledPictureWorker::~ScaledPictureWorker()
{
    {
        const std::lock_guard lock(mutex_);
        stopping_ = true;
        waiting_.reset();
    }
    wake_.notify_one();
    if (thread_.joinable()) thread_.join();
}

void ScaledPictureWorker::request(Request request)
{
    {
        const std::lock_guard lock(mutex_);
        waiting_ = std::move(request);
    }
    if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
    wake_.notify_one();
}

bool ScaledPictureWorker::convert(PixelBufferScaler& scaler, NV12Scaler& nv12Scaler, const PixelBuffer& source,
                                  int width, int height, Picture& target)
{
    if (width <= 0 || height <= 0) return false;
    // Rows of whole blocks of 32 pixels: the scaler's vector code writes whole blocks, and its
    // slice threads then keep to their own rows.
    target.stride = std::size_t((width + 31) / 32 * 32) * 4;
    const std::size_t bytes = target.stride * std::size_t(height);
    if (target.capacity < bytes) {
        target.pixels.reset(new std::uint8_t[bytes]);
        target.capacity = bytes;
    }
    target.width = width;
    target.height = height;
    target.sourceWidth = source.width();
    target.sourceHeight = source.height();
    // NV12 in one pass of our own; libswscale for the rest.
    if (NV12Scaler::canScale(source) && nv12Scaler.scale(source, target.pixels.get(), target.stride, width, height))
        return true;
    const PixelBuffer::Plane plane{target.pixels.get(), target.stride, width, height};
    auto wrapped = PixelBuffer::wrap(width, height, PixelFormat::bgra, &plane, {});
    if (wrapped && scaler.scale(source, *wrapped)) return true;
    target.width = 0;
    return false;
}

std::shared_ptr<ScaledPictureWorker::Picture> ScaledPictureWorker::freePicture()
{
    // A count of one is this list's own reference: nobody else can take another. The fence orders
    // the main thread's last reads of the pixels (before its release) before the writes to come.
    for (auto& picture : kept_) {
        if (picture.use_count() == 1) {
            std::atomic_thread_fence(std::memory_order_acquire);
            return picture;
        }
    }
    auto picture = std::make_shared<Picture>();
    if (kept_.size() < keptPictures) kept_.push_back(picture);
    return picture;
}

void ScaledPictureWorker::run()
{
    pthread_setname_np(pthread_self(), "view-scaler");
    setCurrentThreadPriority(ThreadPriority::background); // and its slice threads, started from it
    for (;;) {
        Request next;
        {
            std::unique_lock lock(mutex_);
            wake_.wait(lock, [this] { return stopping_ || waiting_; });
            if (stopping_) return;
            next = std::move(*waiting_);
            waiting_.reset();
        }
        auto picture = freePicture();
        picture->request = next.number;
        picture->generation = next.generation;
        const bool wide = std::int64_t(next.width) * next.height > 1920 * 1080;
        convert(wide ? wideScaler_ : scaler_, wide ? wideNV12Scaler_ : nv12Scaler_, *next.picture, next.width,
                next.height, *picture);
        ready_(std::move(picture));
        next.picture.reset(); // back to its pool before the next wait
    }
}

} // namespace velmora
