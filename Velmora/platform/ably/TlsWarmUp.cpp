#include "Velmora/platform/ably/TlsWarmUp.h"
#include "base/DispatchQueue.h"
#include "base/MainQueue.h"

#include <QCoreApplication>
#include <QSslConfiguration>

#include <memory>
#include <mutex>
#include <vector>

namespace velmora::ably {

struct TlsWarmUp::State {
    std::function<void()> load;
    mutable std::mutex mutex;
    bool started = false;                     // guarded by mutex
    bool ready = false;                       // guarded by mutex
    std::vector<std::function<void()>> waiting; // guarded by mutex

    // Guards loader; never held by the loading work, so waiting for it under the lock cannot
    // deadlock. A queue, not a thread of our own: its worker is started by the process's queue
    // starter, so start() costs its caller (often the GUI thread) no thread's creation.
    std::mutex loaderMutex;
    std::unique_ptr<DispatchQueue> loader;

    void joinLoader()
    {
        std::lock_guard lock(loaderMutex);
        loader.reset(); // runs the load if it has not yet, then joins the worker
    }
};

namespace {

// The warm-ups whose loading thread may still run. The TLS library registers its own clean-up
// with atexit during the load, so it runs before any static destructor could join the thread:
// the join has to come earlier, when the application object goes.
struct Loaders {
    std::mutex mutex;
    std::vector<std::weak_ptr<TlsWarmUp::State>> states; // guarded by mutex
};

Loaders& loaders()
{
    static auto* registry = new Loaders; // never destroyed: the post routine may run at exit
    return *registry;
}

// Runs while the QCoreApplication is destroyed (a post routine), on its thread.
void joinLoaders()
{
    std::vector<std::shared_ptr<TlsWarmUp::State>> states;
    {
        std::lock_guard lock(loaders().mutex);
        for (auto& weak : loaders().states)
            if (auto state = weak.lock()) states.push_back(std::move(state));
        loaders().states.clear();
    }
    for (auto& state : states) state->joinLoader();
}

} // namespace

TlsWarmUp::TlsWarmUp(std::function<void()> load) : state_(std::make_shared<State>())
{
    state_->load = std::move(load);
}

// Without an application to wait for, the owner waits for its loading thread itself.
TlsWarmUp::~TlsWarmUp() { state_->joinLoader(); }

TlsWarmUp& TlsWarmUp::shared()
{
    // Destroyed at exit, where it joins a loading thread no application's end has joined.
    static TlsWarmUp warmUp([] { (void)QSslConfiguration::defaultConfiguration(); });
    return warmUp;
}

void TlsWarmUp::start()
{
    {
        std::lock_guard lock(state_->mutex);
        if (state_->started) return;
        state_->started = true;
    }
    if (QCoreApplication::instance()) {
        {
            std::lock_guard lock(loaders().mutex);
            auto& states = loaders().states;
            std::erase_if(states, [](const auto& weak) { return weak.expired(); });
            states.push_back(state_);
        }
        // Once per application, whatever the number of warm-ups.
        qRemovePostRoutine(joinLoaders);
        qAddPostRoutine(joinLoaders);
    }
    std::lock_guard loaderLock(state_->loaderMutex);
    state_->loader = std::make_unique<DispatchQueue>("io.velmora.tls-warmup");
    state_->loader->async([state = state_.get()] {
        state->load();
        std::vector<std::function<void()>> waiting;
        {
            std::lock_guard lock(state->mutex);
            state->ready = true;
            waiting.swap(state->waiting);
        }
        // The main queue outlives every object here; work reaches the main thread only
        // through it.
        for (auto& work : waiting) MainQueue::post(std::move(work));
    });
}

bool TlsWarmUp::isReady() const
{
    std::lock_guard lock(state_->mutex);
    return state_->ready;
}

void TlsWarmUp::whenReady(std::function<void()> work)
{
    {
        std::lock_guard lock(state_->mutex);
        if (!state_->ready) {
            state_->waiting.push_back(std::move(work));
            work = nullptr;
        }
    }
    if (work) return work();
    start();
}

} // namespace velmora::ably
