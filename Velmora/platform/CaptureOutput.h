// A data output of a capture session: hands each captured buffer to its delegate on the
// delegate's queue. The stand-in for AVCaptureVideoDataOutput / AVCaptureAudioDataOutput.
//
// Deliveries waiting on the delegate queue are bounded (BoundedSlots): a stalled delegate
// loses buffers, counted, instead of piling them up. Thread-safe; deliver() is called by
// the session's stream threads.
#pragma once

#include "Velmora/platform/BoundedSlots.h"
#include "Velmora/platform/CaptureDevice.h"
#include "mediatypes/SampleBuffer.h"

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>

namespace velmora {

class DispatchQueue;
class CaptureOutput;
using CaptureOutputRef = std::shared_ptr<CaptureOutput>;

class CaptureOutput : public std::enable_shared_from_this<CaptureOutput> {
public:
    using Delegate = std::function<void(CaptureOutput& output, const SampleBufferRef& buffer)>;

    CaptureOutput(CaptureMediaType mediaType, std::string tag, int maximumPending);
    virtual ~CaptureOutput() = default;

    CaptureMediaType mediaType() const { return mediaType_; }

    /// Buffers go to `delegate` on `queue` (which may go away first: late buffers are dropped).
    void setSampleBufferDelegate(Delegate delegate, DispatchQueue& queue);
    void clearSampleBufferDelegate();

    /// Called by the session for every captured buffer of this output's media type.
    void deliver(const SampleBufferRef& buffer);

    std::uint64_t droppedBuffers() const { return slots_.dropped(); }

    /// The session the output is on (identity only), set by the session.
    const void* attachedSession() const { return attachedSession_.load(); }
    void setAttachedSession(const void* session) { attachedSession_.store(session); }

protected:
    /// How the connection wants a buffer changed, decided when it is captured (0: unchanged).
    virtual int transformAtCapture() const { return 0; }
    /// Applies that change on the delegate's queue (mirroring).
    virtual SampleBufferRef prepare(const SampleBufferRef& buffer, int /*transform*/) { return buffer; }

private:
    CaptureMediaType mediaType_;
    BoundedSlots slots_;
    std::atomic<const void*> attachedSession_{nullptr};
    // Guards delegate_ and post_.
    mutable std::mutex mutex_;
    Delegate delegate_;
    std::function<void(std::function<void()>)> post_;
};

} // namespace velmora
