/*
 * Draws and checks test pictures whose every pixel is computed from its place and a frame number.
 * The small pattern functions give the expected value of one sample, and both the painters and the
 * intactness check call them, so the two sides cannot drift apart. Painters write through each
 * plane's stride, while the readers take tightly packed bytes. The number itself is read back from
 * large black and white marks, which survive a conversion that would change exact pixel values.
 */
#include "tests/support/camera/CameraTestFrames.h"

#include <cstdlib>
#include <cstring>

namespace velmora::test {
namespace {

// The number sits in 32 blocks of 16 x 16 pixels across the top left, most significant bit first.
constexpr int blockSize = 16;
// The marks take 32 * 16 = 512 pixels by 16 rows, so a picture must be at least that large to be
// painted with them.
constexpr int bits = 32;

bool inMarks(int x, int y) { return y < blockSize && x < bits * blockSize; }
// Block x / 16 holds bit 31 minus that index. For number 5 (bits 2 and 0), only blocks 29 and 31
// are white, at x 464..479 and 496..511.
bool markBit(std::uint32_t number, int x) { return (number >> (bits - 1 - x / blockSize)) & 1; }

// Blue and green move with the number and wrap at 256, while red depends on the place alone. In
// the marks all three colours are 0 or 255, so any one of them is enough to read a bit; alpha is
// 255 everywhere.
std::uint8_t bgraByte(int x, int y, int channel, std::uint32_t number)
{
    if (inMarks(x, y)) return channel == 3 ? 255 : (markBit(number, x) ? 255 : 0);
    switch (channel) {
    case 0: return std::uint8_t(x + int(number));
    case 1: return std::uint8_t(y + 2 * int(number));
    case 2: return std::uint8_t(x ^ y);
    default: return 255;
    }
}

// 10-bit codes at video range: luma 64..940, chroma 64..960.
int lumaCode(int x, int y, std::uint32_t number)
{
    if (inMarks(x, y)) return markBit(number, x) ? 940 : 64;
    // 877 is 940 - 64 + 1, so a non-negative sum lands in 64..940. At x 10, y 20, number 7 the sum
    // is 77 and the code 141.
    return 64 + (x + 3 * y + int(number)) % 877;
}

// x and y count chroma samples, each covering 2 x 2 luma pixels, hence the doubling before the
// marks test. Marks get the neutral 512, which keeps them grey-free black or white. Elsewhere only
// component 0 changes with the number.
int chromaCode(int x, int y, int component, std::uint32_t number)
{
    if (inMarks(2 * x, 2 * y)) return 512;
    return 64 + (component ? (x * 5 + y) : (y * 7 + x + int(number))) % 897;
}

// Joins two bytes low byte first, with no alignment demanded of the pointer.
std::uint16_t word(const std::uint8_t* bytes) { return std::uint16_t(bytes[0] | bytes[1] << 8); }

} // namespace

std::size_t packedCameraFrameSize(int width, int height, PixelFormat format)
{
    if (format == PixelFormat::bgra) return std::size_t(width) * height * 4;
    // Two bytes a sample, and half as many chroma samples as luma: 1280 x 720 gives 1,843,200
    // bytes of luma and 2,764,800 in all.
    return std::size_t(width) * height * 2 * 3 / 2;
}

void paintCameraFrame(const PixelBuffer& picture, std::uint32_t number)
{
    const int width = picture.width();
    const int height = picture.height();
    if (picture.format() == PixelFormat::bgra) {
        const auto& plane = picture.plane(0);
        for (int y = 0; y < height; ++y) {
            // Rows are found by stride, since a plane may have padding after its visible pixels.
            auto* row = plane.data + std::size_t(y) * plane.stride;
            for (int x = 0; x < width; ++x) {
                for (int c = 0; c < 4; ++c) row[4 * x + c] = bgraByte(x, y, c, number);
            }
        }
        return;
    }
    if (picture.format() == PixelFormat::nv12VideoRange) {
        // The P010 picture's codes at 8 bits.
        for (int y = 0; y < height; ++y) {
            auto* row = picture.plane(0).data + std::size_t(y) * picture.plane(0).stride;
            // Dropping two bits maps 64 to 16, 940 to 235 and neutral chroma 512 to 128, the same
            // levels at 8 bits.
            for (int x = 0; x < width; ++x) row[x] = std::uint8_t(lumaCode(x, y, number) >> 2);
        }
        for (int y = 0; y < height / 2; ++y) {
            auto* row = picture.plane(1).data + std::size_t(y) * picture.plane(1).stride;
            for (int x = 0; x < width / 2; ++x) {
                row[2 * x] = std::uint8_t(chromaCode(x, y, 0, number) >> 2);
                row[2 * x + 1] = std::uint8_t(chromaCode(x, y, 1, number) >> 2);
            }
        }
        return;
    }
    const auto& luma = picture.plane(0);
    for (int y = 0; y < height; ++y) {
        auto* row = reinterpret_cast<std::uint16_t*>(luma.data + std::size_t(y) * luma.stride);
        // P010 keeps its 10 bits at the top of a 16-bit word, so code 940 is stored as 940 << 6 =
        // 60160.
        for (int x = 0; x < width; ++x) row[x] = std::uint16_t(lumaCode(x, y, number) << 6);
    }
    const auto& chroma = picture.plane(1);
    for (int y = 0; y < height / 2; ++y) {
        auto* row = reinterpret_cast<std::uint16_t*>(chroma.data + std::size_t(y) * chroma.stride);
        for (int x = 0; x < width / 2; ++x) {
            row[2 * x] = std::uint16_t(chromaCode(x, y, 0, number) << 6);
            row[2 * x + 1] = std::uint16_t(chromaCode(x, y, 1, number) << 6);
        }
    }
}

// Touches plane 0 only: the chroma under the marks is already neutral from the full painting,
// whatever the number was. The pattern outside the marks still belongs to the earlier number, so
// cameraFrameIntact() is meant for pictures painted whole.
void paintCameraFrameNumber(const PixelBuffer& picture, std::uint32_t number)
{
    for (int y = 0; y < blockSize; ++y) {
        if (picture.format() == PixelFormat::bgra) {
            auto* row = picture.plane(0).data + std::size_t(y) * picture.plane(0).stride;
            for (int x = 0; x < bits * blockSize; ++x) {
                for (int c = 0; c < 4; ++c) row[4 * x + c] = bgraByte(x, y, c, number);
            }
        } else if (picture.format() == PixelFormat::nv12VideoRange) {
            auto* row = picture.plane(0).data + std::size_t(y) * picture.plane(0).stride;
            for (int x = 0; x < bits * blockSize; ++x) row[x] = std::uint8_t(lumaCode(x, y, number) >> 2);
        } else {
            auto* row = reinterpret_cast<std::uint16_t*>(picture.plane(0).data + std::size_t(y) * picture.plane(0).stride);
            for (int x = 0; x < bits * blockSize; ++x) row[x] = std::uint16_t(lumaCode(x, y, number) << 6);
        }
    }
}

// Samples one pixel per mark, at x 8, 24, ... 504 in row 8, so the buffer must hold at least nine
// rows of 505 or more pixels. One undecided mark makes the whole number unreadable.
std::optional<std::uint32_t> cameraFrameNumber(const std::uint8_t* bytes, int width, PixelFormat format)
{
    std::uint32_t number = 0;
    for (int bit = 0; bit < bits; ++bit) {
        // The middle of each block, away from any edge a scaler might soften.
        const int x = bit * blockSize + blockSize / 2;
        const int y = blockSize / 2;
        bool one;
        if (format == PixelFormat::bgra || format == PixelFormat::nv12VideoRange) {
            // BGRA's green, or the 8-bit luma the node converts the marks to (16 and 235).
            const auto value = format == PixelFormat::bgra ? bytes[(std::size_t(y) * width + x) * 4 + 1]
                                                            : bytes[std::size_t(y) * width + x];
            // Black arrives as 0 or 16 and white as 235 or 255, so the wide gap between 64 and 192
            // tolerates conversion error but refuses a blended or grey value.
            if (value > 64 && value < 192) return std::nullopt;
            one = value >= 192;
        } else {
            const int code = word(bytes + (std::size_t(y) * width + x) * 2) >> 6;
            // The same idea in 10-bit codes: 64 and 940 lie far outside the refused range of
            // 301..699.
            if (code > 300 && code < 700) return std::nullopt;
            one = code >= 700;
        }
        // Shifting left before adding puts the first block read into bit 31 after all 32 rounds.
        number = number << 1 | (one ? 1u : 0u);
    }
    return number;
}

// Recomputes each sample from the painters' formulas and stops at the first mismatch. Anything but
// BGRA is read as 16-bit words, so 8-bit NV12 bytes do not fit here.
bool cameraFrameIntact(const std::uint8_t* bytes, int width, int height, PixelFormat format, std::uint32_t number)
{
    if (format == PixelFormat::bgra) {
        for (int y = 0; y < height; ++y) {
            for (int x = 0; x < width; ++x) {
                for (int c = 0; c < 4; ++c) {
                    if (bytes[(std::size_t(y) * width + x) * 4 + c] != bgraByte(x, y, c, number)) return false;
                }
            }
        }
        return true;
    }
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            const int code = word(bytes + (std::size_t(y) * width + x) * 2) >> 6;
            // One code of difference is accepted, in luma and chroma alike; the marks are held to
            // it too.
            if (std::abs(code - lumaCode(x, y, number)) > 1) return false;
        }
    }
    const auto* chroma = bytes + std::size_t(width) * height * 2;
    for (int y = 0; y < height / 2; ++y) {
        for (int x = 0; x < width / 2; ++x) {
            for (int c = 0; c < 2; ++c) {
                // A chroma row has width / 2 pairs, which is width words, so row y starts at word
                // y * width just as in the luma plane.
                const int code = word(chroma + (std::size_t(y) * width + 2 * x + c) * 2) >> 6;
                if (std::abs(code - chromaCode(x, y, c, number)) > 1) return false;
            }
        }
    }
    return true;
}

} // namespace velmora::test
