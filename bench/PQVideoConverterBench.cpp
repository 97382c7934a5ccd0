// HLG to PQ per frame at 1080p and 2160p: our converter against ffmpeg's zscale on the same
// frames. zscale's time is ffmpeg's CPU time less that of a run that only reads and writes the
// frames. The sides take turns in rounds (--runs=N, 5 by default): on a shared machine the others
// add time to whichever side runs while they are busy, and taking turns spreads that over both.
// Each round gives a ratio of ours to zscale; the figure is the median ratio, printed with the
// medians of each side. In the same rounds each vector instruction set up to the converter's runs
// on one thread, for machines that lack the fastest (the portable path, some hundred times
// zscale's time, only when the converter is capped at it).
// --instructions=avx2 (or portable) caps the converter at that set: what a machine without
// AVX-512 (or without AVX2) gets.
#include "Velmora/media/codec/PQVideoConverter.h"
#include "Velmora/media/codec/PQVideoConverterKernel.h"
#include "bench/BenchSupport.h"
#include "tests/support/Processes.h"
#include "tests/support/TestPattern.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

using namespace velmora;
using Instructions = PQVideoConverterKernel::Instructions;

namespace {

const char* const setNames[] = {"portable", "AVX2", "AVX-512"};
const char* const setOptions[] = {"portable", "avx2", "avx512"};

struct Options {
    Instructions most = PQVideoConverterKernel::fastest();
    int runs = 5;
};

bool parse(int argc, char** argv, Options& options)
{
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg.rfind("--runs=", 0) == 0) {
            options.runs = std::atoi(arg.c_str() + 7);
            if (options.runs < 1 || options.runs > 99) return false;
        } else if (arg.rfind("--instructions=", 0) == 0) {
            const auto* name = std::find_if(std::begin(setOptions), std::end(setOptions),
                                            [&](const char* o) { return arg.compare(15, std::string::npos, o) == 0; });
            if (name == std::end(setOptions)) return false;
            options.most = Instructions(name - std::begin(setOptions));
        } else {
            return false;
        }
    }
    return true;
}

} // namespace

int main(int argc, char** argv)
{
    Options options;
    if (!parse(argc, argv, options)) {
        std::fprintf(stderr, "usage: %s [--runs=1..99] [--instructions=portable|avx2|avx512]\n", argv[0]);
        return 2;
    }
    if (options.most > PQVideoConverterKernel::fastest())
        std::printf("this CPU lacks %s: measuring %s\n", setNames[int(options.most)],
                    setNames[int(PQVideoConverterKernel::fastest())]);
    options.most = std::min(options.most, PQVideoConverterKernel::fastest());
    auto converter = std::move(*PQVideoConverter::create(options.most));
    const PQVideoConverterKernel kernel;
    for (const auto& size : {std::pair{1920, 1080}, std::pair{3840, 2160}}) {
        // Plain names, not structured bindings: the lambdas below capture them, which clang
        // before 16 rejects for bindings.
        const int w = size.first;
        const int h = size.second;
        const int frames = 30;
        auto input = test::movingPattern(w, h, PixelFormat::p010VideoRange, 3);
        input->colorTags = {ColorPrimaries::bt2020, TransferFunction::hlg, YCbCrMatrix::bt2020};
        auto output = PixelBuffer::create(w, h, PixelFormat::p010VideoRange);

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
            return (bench::childrenCpu() - start) / frames;
        };
        const std::string zscaleFilter = "zscale=tin=arib-std-b67:t=smpte2084:pin=bt2020:p=bt2020:min=bt2020nc:m=bt2020nc:rin=tv:r=tv:npl=1000";

        std::vector<double> ours, wall, zscale, ratio;
        const std::size_t firstSet = options.most == Instructions::portable ? 0 : 1;
        std::vector<std::vector<double>> oneThread(std::size_t(options.most) + 1), oneThreadRatio(oneThread.size());
        for (int round = 0; round < options.runs; ++round) {
            // Starting ffmpeg forks this process, which makes each of its pages copy-on-write:
            // the first write to each afterwards faults (here some 50 µs a page, 0.1 s for a
            // frame's pixels), a cost the app, which starts no process per frame, never pays. An
            // untimed frame first takes those faults.
            for (int i = 0; i < 3; ++i) converter->convert(input);
            const double cpuStart = bench::selfCpu();
            const auto wallStart = std::chrono::steady_clock::now();
            for (int i = 0; i < frames; ++i) {
                if (!converter->convert(input)) return 1;
            }
            wall.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - wallStart).count() / frames);
            ours.push_back((bench::selfCpu() - cpuStart) / frames);

            const double baseline = ffmpeg("");
            zscale.push_back(ffmpeg(zscaleFilter) - baseline);
            ratio.push_back(ours.back() / zscale.back());

            for (std::size_t set = firstSet; set < oneThread.size(); ++set) {
                const int repeats = set == 0 ? 1 : 5;
                kernel.convertRows(*input, *output, 0, h / 2, Instructions(set)); // the faults, as above
                const double start = bench::selfCpu();
                for (int i = 0; i < repeats; ++i) kernel.convertRows(*input, *output, 0, h / 2, Instructions(set));
                oneThread[set].push_back((bench::selfCpu() - start) / repeats);
                oneThreadRatio[set].push_back(oneThread[set].back() / zscale.back());
            }
        }
        std::printf("HLG->PQ %dx%d, %s, medians of %d rounds (load %s):\n", w, h, setNames[int(options.most)], options.runs,
                    bench::loadAverage().c_str());
        std::printf("  ours %.1f ms CPU (%.1f ms wall) per frame, zscale %.1f ms CPU per frame; CPU ratio %.2f (rounds %.2f to %.2f)\n",
                    bench::median(ours) * 1000, bench::median(wall) * 1000, bench::median(zscale) * 1000, bench::median(ratio),
                    *std::min_element(ratio.begin(), ratio.end()), *std::max_element(ratio.begin(), ratio.end()));
        for (std::size_t set = firstSet; set < oneThread.size(); ++set)
            std::printf("  one thread, %s: %.1f ms CPU per frame; ratio %.2f\n", setNames[set], bench::median(oneThread[set]) * 1000,
                        bench::median(oneThreadRatio[set]));
    }
    return 0;
}
