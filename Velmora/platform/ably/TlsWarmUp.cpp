#include "Velmora/platform/ably/TlsWarmUp.h"

#include <QCoreApplication>
#include <QSslConfiguration>

#include <mutex>
#include <thread>
#include <vector>

namespace velmora::ably {

struct TlsWarmUp::State {
    std::function<void()> load;
    mutable std::mutex mutex;
    bool started = false;                     // guarded by mutex
    bool ready = false;                       // guarded by mutex
    std::vector<std::function<void()>> waiting; // guarded by mutex
};

TlsWarmUp::TlsWarmUp(std::function<void()> load) : state_(std::make_shared<State>())
{
    state_->load = std::move(load);
}

// The loading thread holds the state, so it may outlive this object.
TlsWarmUp::~TlsWarmUp() = default;

TlsWarmUp& TlsWarmUp::shared()
{
    // Never destroyed: the loading thread may still run while the process exits.
    static auto* warmUp = new TlsWarmUp([] { (void)QSslConfiguration::defaultConfiguration(); });
    return *warmUp;
}

void TlsWarmUp::start()
{
    {
        std::lock_guard lock(state_->mutex);
        if (state_->started) return;
        state_->started = true;
    }
    std::thread([state = state_] {
        state->load();
        std::vector<std::function<void()>> waiting;
        {
            std::lock_guard lock(state->mutex);
            state->ready = true;
            waiting.swap(state->waiting);
        }
        QCoreApplication* application = QCoreApplication::instance();
        if (!application) return;
        for (auto& work : waiting) QMetaObject::invokeMethod(application, std::move(work), Qt::QueuedConnection);
    }).detach();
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
