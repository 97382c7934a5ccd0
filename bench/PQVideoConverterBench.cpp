// HLG to PQ per frame at 1080p and 2160p: our converter against ffmpeg's zscale on the same
// frames. zscale's time is ffmpeg's CPU time minus a run that only reads and writes the frames.
// Each side is measured three times and the best counts: on a shared machine the others only
// ever add time. Then each instruction set the CPU has, on one thread, for machines that lack
// the fastest.
#include "Velmora/media/codec/PQVideoConverter.h"
#include "Velmora/media/codec/PQVideoConverterKernel.h"
#include "bench/BenchSupport.h"
#include "tests/support/Processes.h"
#include "tests/support/TestPattern.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>

using namespace velmora;

int main()
{
    auto converter = std::move(*PQVideoConverter::create());
    for (const auto& size : {std::pair{1920, 1080}, std::pair{3840, 2160}}) {
        // Plain names, not structured bindings: the lambda below captures them, which clang
        // before 16 rejects for bindings.
        const int w = size.first;
        const int h = size.second;
        const int frames = 30;
        auto input = test::movingPattern(w, h, PixelFormat::p010VideoRange, 3);
        input->colorTags = {ColorPrimaries::bt2020, TransferFunction::hlg, YCbCrMatrix::bt2020};

        const int repeats = 3;
        double ours = 1e9, wall = 1e9;
        for (int r = 0; r < repeats; ++r) {
            const double cpuStart = bench::selfCpu();
            const auto wallStart = std::chrono::steady_clock::now();
            for (int i = 0; i < frames; ++i) {
                if (!converter->convert(input)) return 1;
            }
            wall = std::min(wall, std::chrono::duration<double>(std::chrono::steady_clock::now() - wallStart).count() / frames);
            ours = std::min(ours, (bench::selfCpu() - cpuStart) / frames);
        }

        test::TemporaryDirectory dir;
        {
            const auto planar = test::planarYuv420p10(*input);
            std::ofstream raw(dir / "in.yuv", std::ios::binary);
            for (int i = 0; i < frames; ++i) raw.write(reinterpret_cast<const char*>(planar.data()), std::streamsize(planar.size()));
        }
        auto ffmpeg = [&](const std::string& filter) {
            std::vector<std::string> args = {"ffmpeg", "-v", "error", "-f", "rawvideo", "-pix_fmt", "yuv420p10le", "-s",
                                             std::to_string(w) + "x" + std::to_string(h), "-i", (dir / "in.yuv").string(),
                                             "-threads", "1", "-filter_threads", "1"};
            if (!filter.empty()) args.insert(args.end(), {"-vf", filter});
            args.insert(args.end(), {"-pix_fmt", "yuv420p10le", "-f", "null", "-"});
            const double start = bench::childrenCpu();
            test::runProcess(args, 600);
            return bench::childrenCpu() - start;
        };
        double baseline = 1e9, filtered = 1e9;
        for (int r = 0; r < repeats; ++r) {
            baseline = std::min(baseline, ffmpeg(""));
            filtered = std::min(filtered,
                                ffmpeg("zscale=tin=arib-std-b67:t=smpte2084:pin=bt2020:p=bt2020:min=bt2020nc:m=bt2020nc:rin=tv:r=tv:npl=1000"));
        }
        const double zscale = (filtered - baseline) / frames;
        std::printf("HLG->PQ %dx%d: ours %.1f ms CPU (%.1f ms wall) per frame, zscale %.1f ms CPU per frame; CPU ratio %.2f\n",
                    w, h, ours * 1000, wall * 1000, zscale * 1000, ours / zscale);
        const PQVideoConverterKernel kernel;
        auto output = PixelBuffer::create(w, h, PixelFormat::p010VideoRange);
        const char* names[] = {"portable", "AVX2", "AVX-512"};
        for (int set = 0; set <= int(PQVideoConverterKernel::fastest()); ++set) {
            double best = 1e9;
            for (int r = 0; r < repeats; ++r) {
                const double start = bench::selfCpu();
                kernel.convertRows(*input, *output, 0, h / 2, PQVideoConverterKernel::Instructions(set));
                best = std::min(best, bench::selfCpu() - start);
            }
            std::printf("  one thread, %s: %.1f ms CPU per frame; ratio %.2f\n", names[set], best * 1000, best / zscale);
        }
    }
    return 0;
}
