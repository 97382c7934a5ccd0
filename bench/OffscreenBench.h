// For the benchmarks that draw widgets: Qt on its offscreen platform (no display needed, the
// same pixels) and Google Benchmark's command line, made once at the top of main() and kept
// for the whole run.
#pragma once

#include <benchmark/benchmark.h>

#include <QApplication>

namespace velmora::bench {

class OffscreenBenchApplication {
public:
    OffscreenBenchApplication(int& argc, char** argv) : app_(offscreen(argc), argv) { benchmark::Initialize(&argc, argv); }

private:
    // Chooses the platform before QApplication reads it.
    static int& offscreen(int& argc)
    {
        qputenv("QT_QPA_PLATFORM", "offscreen");
        return argc;
    }

    QApplication app_;
};

} // namespace velmora::bench
