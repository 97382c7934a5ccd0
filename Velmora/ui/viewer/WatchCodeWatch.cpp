/*
 * Adapts the code resolver to the small interface the viewer screen uses, passing start and stop
 * down and its two reports up.
 */
#include "Velmora/ui/viewer/WatchCodeWatch.h"

#include "Velmora/sessions/WatchCodeResolver.h"

namespace velmora {
namespace {

class ResolverWatch final : public WatchCodeWatch {
public:
    explicit ResolverWatch(std::function<ably::ClientOptions(const std::string&)> makeOptions)
        : resolver_(std::move(makeOptions))
    {
        // The public callbacks are looked up when a report arrives, so the owner may set or
        // replace them after construction. Of the resolution, only the play path is passed on.
        resolver_.onResolved = [this](const WatchCodeResolver::Resolution& resolution) {
            if (onResolved) onResolved(resolution.playPath);
        };
        resolver_.onOffline = [this] {
            if (onOffline) onOffline();
        };
    }
    void start(const std::string& code) override { resolver_.start(code); }
    void stop() override { resolver_.stop(); }

private:
    WatchCodeResolver resolver_;
};

} // namespace

std::unique_ptr<WatchCodeWatch> WatchCodeWatch::standard(std::function<ably::ClientOptions(const std::string&)> makeOptions)
{
    return std::make_unique<ResolverWatch>(std::move(makeOptions));
}

} // namespace velmora
