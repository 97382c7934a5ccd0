// Counts the calls Qt makes into fontconfig and FreeType, on the GUI thread and off it: the
// program that includes this header answers Qt's calls to a few of their functions itself
// (counting them, then passing them on), so tests see which thread sorted fontconfig's list,
// matched a face or loaded a glyph. The functions are defined here, not inline: include the
// header from one source file of a test program only.
#pragma once

#include <QCoreApplication>
#include <QThread>

#include <atomic>
#include <chrono>
#include <thread>

#include <dlfcn.h>

namespace velmora::test {

/// What was called so far: fontconfig's whole-list reads (a sort for a family's fallbacks, the
/// list the font database is built from), its face matches, FreeType's glyph loads.
struct FontLibraryCalls {
    int lists = 0;
    int matches = 0;
    int glyphLoads = 0;
};

namespace fontcalls {

struct Counters {
    std::atomic<int> lists{0}, matches{0}, glyphLoads{0};
};

inline Counters& counters(bool gui)
{
    static Counters onGui, offGui;
    return gui ? onGui : offGui;
}

inline bool onGuiThread()
{
    const QCoreApplication* app = QCoreApplication::instance();
    return app && QThread::currentThread() == app->thread();
}

// The slow list: its length in milliseconds (0: none), and whether it began.
inline std::atomic<long>& slowList()
{
    static std::atomic<long> milliseconds{0};
    return milliseconds;
}

inline std::atomic<bool>& slowListBegun()
{
    static std::atomic<bool> begun{false};
    return begun;
}

inline void listing(bool gui)
{
    ++counters(gui).lists;
    if (gui) return;
    if (const long ms = slowList().exchange(0); ms > 0) {
        slowListBegun() = true;
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    }
}

template <class F>
F next(const char* name)
{
    return reinterpret_cast<F>(::dlsym(RTLD_NEXT, name));
}

} // namespace fontcalls

/// Makes the next whole-list read off the GUI thread take `duration` (a loaded machine's first
/// fontconfig listing), for tests of what waits for it.
inline void slowNextListOffGui(std::chrono::milliseconds duration) { fontcalls::slowList() = duration.count(); }
/// Whether that slow read has begun.
inline bool slowListBegun() { return fontcalls::slowListBegun(); }

/// The calls made on the application's thread, or on every other thread.
inline FontLibraryCalls fontLibraryCalls(bool onGuiThread)
{
    const fontcalls::Counters& c = fontcalls::counters(onGuiThread);
    return {c.lists.load(), c.matches.load(), c.glyphLoads.load()};
}

} // namespace velmora::test

// The libraries' own declarations are not included: the arguments are passed on untouched.
extern "C" {

void* FcFontSort(void* config, void* pattern, int trim, void** charset, int* result)
{
    static const auto real = velmora::test::fontcalls::next<void* (*)(void*, void*, int, void**, int*)>("FcFontSort");
    velmora::test::fontcalls::listing(velmora::test::fontcalls::onGuiThread());
    return real(config, pattern, trim, charset, result);
}

void* FcFontList(void* config, void* pattern, void* objects)
{
    static const auto real = velmora::test::fontcalls::next<void* (*)(void*, void*, void*)>("FcFontList");
    velmora::test::fontcalls::listing(velmora::test::fontcalls::onGuiThread());
    return real(config, pattern, objects);
}

void* FcFontMatch(void* config, void* pattern, int* result)
{
    static const auto real = velmora::test::fontcalls::next<void* (*)(void*, void*, int*)>("FcFontMatch");
    ++velmora::test::fontcalls::counters(velmora::test::fontcalls::onGuiThread()).matches;
    return real(config, pattern, result);
}

int FT_Load_Glyph(void* face, unsigned glyph, int flags)
{
    static const auto real = velmora::test::fontcalls::next<int (*)(void*, unsigned, int)>("FT_Load_Glyph");
    ++velmora::test::fontcalls::counters(velmora::test::fontcalls::onGuiThread()).glyphLoads;
    return real(face, glyph, flags);
}

} // extern "C"
