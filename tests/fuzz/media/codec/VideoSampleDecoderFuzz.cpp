// libFuzzer target: the received video's decoding. The input is a codec byte and an Annex-B
// stream (AccessUnitStreams.h), parsed into samples by VideoAccessUnitParser as the player does
// (its own target checks the parser), each sample decoded by VideoSampleDecoder (libavcodec
// behind VideoPictureDecoder). Decoding is what an input costs here, a picture's worth per
// sample, so the inputs are short: a few pictures of a small stream (-max_len=1024, in the
// ctest run and below; the seeds are four 64x48 pictures each).
//
// One decoder per codec serves every input, its pictures dropped in front of each and after it
// (VideoSampleDecoder::dropPictures()): opening one (its zeroed tables) cost more than everything
// else an input does. The decoder keeps the parameter sets it was given, so an input whose sets
// are the last input's does not hand them over again (libavcodec allocates each set it is
// handed afresh, an H.264 picture parameter set about 170 KiB); one whose sets differ hands its
// own over with its first sample. A decoder reused so decodes a stream as a new one does
// (VideoSampleDecoderReuseTests); libavcodec keeps sets of other ids from earlier inputs,
// though: a crash found may need the input before it to repeat. Dropping the pictures after the
// input lets them go within it: pictures kept past an input's end count as kept by it, and make
// libFuzzer scan the whole heap for leaks.
//
// A picture size read from a fuzzed parameter set can be thousands of pixels a side, and for
// each new one the decoder allocates and zeroes its tables and pictures again (under the
// address sanitizer, mapped and filled afresh): samples of pictures above 256x256 are not
// decoded. The parser leaves the size to the decoder, so the harness reads it from the
// sequence parameter set itself (libavcodec's own stream parser would allocate as the decoder
// does).
//
// Checked: no fault, leak or undefined behaviour in the decoding of any sample; a picture the
// decoder returns has its image.
#include "Velmora/media/codec/VideoAccessUnitParser.h"
#include "Velmora/media/codec/VideoSampleDecoder.h"
#include "tests/fuzz/FuzzAllocator.h"
#include "tests/fuzz/FuzzLogs.h"
#include "tests/fuzz/media/codec/AccessUnitStreams.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/buffer.h>
#include <libavutil/cpu.h>
#include <libavutil/log.h>
}

#include <sanitizer/allocator_interface.h>
#include <sanitizer/asan_interface.h>

#include <dlfcn.h>

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

namespace {

using velmora::VideoAccessUnitParser;

// The largest picture decoded. The decoder's cost grows with the size, and our code around it
// does the same for every size up to 1080p: at 640x480 an HEVC picture's motion table alone
// (about 230 KiB, zeroed afresh for each new sequence parameter set, which most inputs carry)
// cost nearly half the target's time (1.3 ms of CPU an input at that limit, 0.7 ms at this one).
constexpr std::int64_t decodedPixelLimit = 256 * 256;

// Reads a parameter set's fields (after its emulation prevention bytes are taken out); past the
// end it reads zeros and says so.
class Bits {
public:
    HARNESS explicit Bits(std::span<const std::uint8_t> unit)
    {
        bytes_.reserve(unit.size());
        int zeros = 0;
        for (const auto byte : unit) {
            if (zeros >= 2 && byte == 3) {
                zeros = 0;
                continue;
            }
            zeros = byte == 0 ? zeros + 1 : 0;
            bytes_.push_back(byte);
        }
    }
    HARNESS std::uint64_t bits(int count)
    {
        std::uint64_t value = 0;
        for (int i = 0; i < count; ++i, ++at_) {
            const std::size_t byte = at_ / 8;
            if (byte >= bytes_.size()) overrun_ = true;
            value = value << 1 | (overrun_ ? 0 : (bytes_[byte] >> (7 - at_ % 8)) & 1);
        }
        return value;
    }
    HARNESS std::uint64_t ue()
    {
        int zeros = 0;
        while (!overrun_ && bits(1) == 0 && zeros < 32) ++zeros;
        return (std::uint64_t(1) << zeros) - 1 + bits(zeros);
    }
    HARNESS std::int64_t se()
    {
        const std::uint64_t k = ue();
        return (k & 1) ? std::int64_t((k + 1) / 2) : -std::int64_t(k / 2);
    }
    bool overrun() const { return overrun_; }

private:
    std::vector<std::uint8_t> bytes_;
    std::size_t at_ = 0;
    bool overrun_ = false;
};

// The coded picture size (luma samples) an H.264 sequence parameter set announces; 0 when it
// cannot be read. The decoder allocates its tables and pictures for this size.
HARNESS std::int64_t h264Area(std::span<const std::uint8_t> sps)
{
    Bits r(sps.subspan(1));
    const auto profile = r.bits(8);
    r.bits(16); // constraint flags, level
    r.ue();     // id
    if (profile == 100 || profile == 110 || profile == 122 || profile == 244 || profile == 44 || profile == 83 ||
        profile == 86 || profile == 118 || profile == 128 || profile == 138 || profile == 139 || profile == 134 ||
        profile == 135) {
        const auto chroma = r.ue();
        if (chroma == 3) r.bits(1);
        r.ue();
        r.ue();
        r.bits(1);
        if (r.bits(1)) // scaling matrices
            for (int list = 0; list < (chroma == 3 ? 12 : 8) && !r.overrun(); ++list) {
                if (!r.bits(1)) continue;
                std::int64_t last = 8, next = 8;
                for (int j = 0; j < (list < 6 ? 16 : 64) && !r.overrun(); ++j) {
                    if (next != 0) next = (last + r.se() + 256) % 256;
                    last = next == 0 ? last : next;
                }
            }
    }
    r.ue(); // log2 of the largest frame number
    const auto order = r.ue();
    if (order == 0) {
        r.ue();
    } else if (order == 1) {
        r.bits(1);
        r.se();
        r.se();
        const auto cycle = r.ue();
        for (std::uint64_t i = 0; i < cycle && !r.overrun(); ++i) r.se();
    }
    r.ue();
    r.bits(1);
    const auto width = r.ue() + 1;
    const auto height = r.ue() + 1;
    const auto frameOnly = r.bits(1);
    if (r.overrun() || width > 1 << 16 || height > 1 << 16) return 0;
    return std::int64_t(width * 16) * std::int64_t(height * 16 * (2 - frameOnly));
}

// The same for an HEVC sequence parameter set.
HARNESS std::int64_t hevcArea(std::span<const std::uint8_t> sps)
{
    Bits r(sps.subspan(std::min<std::size_t>(2, sps.size())));
    r.bits(4);
    const int subLayers = int(r.bits(3));
    r.bits(1);
    r.bits(88 + 8); // the general profile, tier and level
    std::uint64_t present[8] = {};
    for (int i = 0; i < subLayers; ++i) present[i] = r.bits(2);
    if (subLayers > 0)
        for (int i = subLayers; i < 8; ++i) r.bits(2);
    for (int i = 0; i < subLayers; ++i) {
        if (present[i] & 2) r.bits(88);
        if (present[i] & 1) r.bits(8);
    }
    r.ue(); // id
    if (r.ue() == 3) r.bits(1);
    const auto width = r.ue();
    const auto height = r.ue();
    if (r.overrun() || width > 1 << 16 || height > 1 << 16) return 0;
    return std::int64_t(width) * std::int64_t(height);
}

} // namespace

// libavcodec parses each parameter set it is handed into a block of its own, allocated zeroed
// (an H.264 picture parameter set takes about 170 KiB, through av_mallocz(), freed with
// av_freep(); HEVC's sets through av_buffer_allocz()). Most inputs the fuzzer makes carry sets
// of their own (a corpus holds hundreds, and a stream may carry two that differ), so most
// inputs have a set parsed. Under AddressSanitizer an allocation above 128 KiB is mapped
// afresh, faulted in page by page as it is zeroed, and unmapped when it leaves the quarantine
// (with a TLB shoot-down on every core the process ran on): over half of the target's time.
// Such blocks libavcodec asks for are kept here once it lets them go and handed out again,
// zeroed as asked; smaller ones, and every block our own code allocates, come from the
// sanitizer's allocator as before. Nothing of ours touches these blocks (libavcodec is not
// instrumented: what it copies through the intercepted memcpy is checked against the block's
// bounds either way), and a block waiting here is poisoned, so such a copy from a freed set is
// still caught.
namespace {

constexpr std::size_t keptBlockSize = 128 * 1024; // above the sanitizer's own size classes
constexpr std::size_t keptBlocksPerSize = 8;      // a decoder holds a few sets at once
// Blocks of every size kept at most: the sizes follow the fuzzed pictures (libavcodec's frame
// pools take theirs through av_buffer_allocz() too), and kept by the size each they grew
// without end (over 600 MiB in a run, a memset in a fresh mapping taking 11 s at load 28).
constexpr std::size_t keptBlocksInAll = 32;
// The largest block libavcodec gets; a larger one fails as memory that cannot be had, which
// libavcodec reports as an error of the picture. Pictures above the harness's size limit still
// reach the decoder (a stream may carry a second sequence parameter set, or a picture refer to
// one of an earlier input's ids): a 654-byte input had libavcodec's frame pool zero six blocks
// of 180 MB, 23 s on its own and a timeout at load 30. What a picture up to 256x256 needs
// (its frames, an H.264 picture parameter set's 170 KiB) stays far below this.
constexpr std::size_t largestBlock = 16 * 1024 * 1024;

struct KeptBlocks {
    std::mutex mutex;
    std::multimap<std::size_t, void*> idle; // by size
    std::map<void*, std::size_t> lent;      // handed to libavcodec, with their sizes
};

KeptBlocks& keptBlocks()
{
    static auto* blocks = new KeptBlocks; // never destroyed: libavcodec may free at exit
    return *blocks;
}

template <class Function>
HARNESS Function nextDefinition(const char* name)
{
    void* function = dlsym(RTLD_NEXT, name);
    if (!function) std::abort();
    return reinterpret_cast<Function>(function);
}

// A zeroed block of `size` bytes (above keptBlockSize), lent until keep() takes it back.
HARNESS void* lend(std::size_t size)
{
    void* data = nullptr;
    auto& kept = keptBlocks();
    {
        std::lock_guard lock(kept.mutex);
        if (const auto it = kept.idle.find(size); it != kept.idle.end()) {
            data = it->second;
            kept.idle.erase(it);
        }
    }
    if (data) ASAN_UNPOISON_MEMORY_REGION(data, size);
    else if (::posix_memalign(&data, 64, size) != 0) return nullptr; // libavutil's alignment
    std::memset(data, 0, size);
    std::lock_guard lock(kept.mutex);
    kept.lent.emplace(data, size);
    return data;
}

// Takes a lent block back; false for any other pointer.
HARNESS bool keep(void* data)
{
    auto& kept = keptBlocks();
    std::unique_lock lock(kept.mutex);
    const auto it = kept.lent.find(data);
    if (it == kept.lent.end()) return false;
    const std::size_t size = it->second;
    kept.lent.erase(it);
    // A lent block that libavutil freed by itself, its address since given to another block,
    // is not ours any more.
    if (__sanitizer_get_allocated_size(data) != size) return false;
    if (kept.idle.count(size) >= keptBlocksPerSize) {
        lock.unlock();
        std::free(data);
        return true;
    }
    void* dropped = nullptr;
    if (kept.idle.size() >= keptBlocksInAll) {
        // The largest goes: the small pictures of the seeds' kind are the common case.
        const auto largest = std::prev(kept.idle.end());
        dropped = largest->second;
        kept.idle.erase(largest);
    }
    ASAN_POISON_MEMORY_REGION(data, size);
    kept.idle.emplace(size, data);
    lock.unlock();
    if (dropped) {
        ASAN_UNPOISON_MEMORY_REGION(dropped, __sanitizer_get_allocated_size(dropped));
        std::free(dropped);
    }
    return true;
}

HARNESS void keepBuffer(void*, std::uint8_t* data)
{
    if (!keep(data)) std::abort();
}

} // namespace

// libavcodec's calls of these libavutil functions come here (the program's definitions come
// first); libavutil's own calls among them do not.
extern "C" HARNESS void* av_mallocz(std::size_t size)
{
    static const auto allocate = nextDefinition<void* (*)(std::size_t)>("av_mallocz");
    if (size > largestBlock) return nullptr;
    return size > keptBlockSize ? lend(size) : allocate(size);
}

extern "C" HARNESS void av_free(void* data)
{
    static const auto release = nextDefinition<void (*)(void*)>("av_free");
    if (!keep(data)) release(data);
}

extern "C" HARNESS void av_freep(void* pointer)
{
    static const auto release = nextDefinition<void (*)(void*)>("av_freep");
    void* data = nullptr;
    std::memcpy(&data, pointer, sizeof(data));
    if (!keep(data)) return release(pointer);
    data = nullptr;
    std::memcpy(pointer, &data, sizeof(data));
}

extern "C" HARNESS AVBufferRef* av_buffer_allocz(std::size_t size)
{
    static const auto allocate = nextDefinition<AVBufferRef* (*)(std::size_t)>("av_buffer_allocz");
    if (size <= keptBlockSize) return allocate(size);
    if (size > largestBlock) return nullptr;
    auto* data = static_cast<std::uint8_t*>(lend(size));
    if (!data) return nullptr;
    AVBufferRef* buffer = av_buffer_create(data, size, keepBuffer, nullptr, 0);
    if (!buffer) keep(data);
    return buffer;
}


// The harness's size check reads the sequence parameter set of the sample's description only,
// and lets through a set it cannot read; a stream can still make libavcodec decode a picture of
// another size (a set under an id the decoder kept from an earlier input, or one the check
// reads otherwise than libavcodec). Such a picture had libavcodec allocate and zero its frames
// and their tables for the size announced: a 266-byte input took 10 s, most of it zeroing its
// frame pools' blocks. The decoders' contexts come here to be opened, and each is told the
// largest picture it may make
// (libavcodec's max_pixels, checked before a frame or its tables are allocated, against the
// width rounded up to the stride alignment): four times what the check above lets through,
// room enough for that rounding for every picture it lets through of 21 pixels' width or more.
extern "C" HARNESS int avcodec_open2(AVCodecContext* context, const AVCodec* codec, AVDictionary** options)
{
    static const auto open = nextDefinition<int (*)(AVCodecContext*, const AVCodec*, AVDictionary**)>("avcodec_open2");
    if (context) context->max_pixels = 4 * decodedPixelLimit;
    return open(context, codec, options);
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static const bool quiet = [] {
        velmora::fuzz::silenceLogs();
        av_log_set_level(AV_LOG_QUIET);
        // One slice thread: the decoders are flushed for each input, and threads would cost more
        // than the pictures here (a few 64x48 ones).
        av_cpu_force_count(1);
        return true;
    }();
    (void)quiet;
    if (size == 0) return 0;
    const bool hevc = data[0] & 1;
    const auto codec = hevc ? VideoAccessUnitParser::VideoCodec::hevc : VideoAccessUnitParser::VideoCodec::h264;

    static velmora::VideoSampleDecoder decoders[2];
    velmora::VideoSampleDecoder& pictures = decoders[hevc ? 1 : 0];
    pictures.dropPictures();
    VideoAccessUnitParser parser(codec);
    // The samples of one description share it: its size is read once.
    std::shared_ptr<const velmora::VideoFormatDescription> sized;
    bool small = false;
    parser.onCompressedSample = [&](const velmora::SampleBufferRef& sample) {
        // The parser's own target checks its samples whole; here only what the size needs.
        const auto& format = sample ? sample->formatDescription() : nullptr;
        if (!format || format->parameterSets.size() != (hevc ? 3u : 2u)) std::abort();
        // Large pictures are not decoded (the seeds' are 64x48).
        if (format != sized) {
            const auto& sets = format->parameterSets;
            sized = format;
            small = (hevc ? hevcArea(sets[1]) : h264Area(sets[0])) <= decodedPixelLimit;
        }
        if (!small) return;
        if (const auto picture = pictures.decode(*sample); picture && !picture->imageBuffer()) std::abort();
    };
    std::int64_t pts = 0;
    for (const auto unit : velmora::fuzz::accessUnits(velmora::fuzz::Bytes(data + 1, size - 1), hevc)) {
        parser.parse(unit, pts);
        pts += 3000;
    }
    pictures.dropPictures();
    return 0;
}
