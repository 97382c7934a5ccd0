// Pictures as the raw NV12 file the ffmpeg command of a benchmark reads (-f rawvideo).
#pragma once

#include "mediatypes/PixelBuffer.h"

#include <filesystem>
#include <fstream>
#include <vector>

namespace velmora::bench {

/// `frames` pictures, cycling through `pictures`, each plane's rows `width` bytes wide.
inline void writeRawNV12(const std::filesystem::path& file, const std::vector<PixelBufferRef>& pictures, int frames,
                         int width)
{
    std::ofstream raw(file, std::ios::binary);
    for (int i = 0; i < frames; ++i) {
        const auto& p = pictures[std::size_t(i) % pictures.size()];
        for (int plane = 0; plane < 2; ++plane)
            for (int r = 0; r < p->plane(plane).height; ++r)
                raw.write(reinterpret_cast<const char*>(p->plane(plane).data + std::size_t(r) * p->plane(plane).stride),
                          width);
    }
}

} // namespace velmora::bench
