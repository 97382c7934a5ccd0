/*
 * Watches the local network for services of one type through the Avahi daemon and reports the full
 * list after each change. start() sets up the client and its poll thread; once the client is
 * running a browser is made, each service it finds gets a resolver, and a resolved service enters
 * the map and is published. Avahi's callbacks share one State through a raw pointer, so it must
 * outlive the poll thread. Handlers run inside those callbacks, not on a thread of the owner's
 * choosing.
 */
#include "Velmora/platform/avahi/AvahiServiceWatcher.h"

#include <avahi-client/client.h>
#include <avahi-client/lookup.h>
#include <avahi-common/error.h>
#include <avahi-common/malloc.h>
#include <avahi-common/strlst.h>
#include <avahi-common/thread-watch.h>

#include <tuple>

namespace velmora {
namespace {

// One announcement as Avahi tells them apart.
using ServiceKey = std::tuple<int, int, std::string, std::string>; // interface, protocol, name, domain

} // namespace

// Its address is the userdata of every callback, so it lives on the heap and stays put when
// ownership moves from start() to the watcher. The Avahi pointers are released by hand, in
// ~AvahiServiceWatcher() or on start()'s error paths.
struct AvahiServiceWatcher::State {
    std::string type;
    ResultsHandler onResults;
    FailureHandler onFailure;
    AvahiThreadedPoll* poll = nullptr;
    AvahiClient* client = nullptr;
    ::AvahiServiceBrowser* browser = nullptr;
    // Touched only on the poll's thread (or with it stopped).
    std::map<ServiceKey, AnnouncedService> services;

    // Sends a complete copy, not a difference, in key order; an empty list means the last service
    // has gone. A service seen on two interfaces, or over both IPv4 and IPv6, appears once for
    // each.
    void publish()
    {
        std::vector<AnnouncedService> all;
        for (const auto& [key, service] : services) all.push_back(service);
        if (onResults) onResults(std::move(all));
    }

    void startBrowser();
};

namespace {

// Serves one resolver and frees it on the way out, whatever the event, so each resolver reports
// once. On failure the map stays as it was.
void onResolved(AvahiServiceResolver* resolver, AvahiIfIndex interface, AvahiProtocol protocol,
                AvahiResolverEvent event, const char* name, const char*, const char* domain, const char*,
                const AvahiAddress*, uint16_t, AvahiStringList* txt, AvahiLookupResultFlags, void* userdata)
{
    auto* state = static_cast<AvahiServiceWatcher::State*>(userdata);
    if (event == AVAHI_RESOLVER_FOUND && name) {
        AnnouncedService service;
        service.name = name;
        service.interfaceIndex = interface;
        for (AvahiStringList* item = txt; item; item = avahi_string_list_get_next(item)) {
            char* key = nullptr;
            char* value = nullptr;
            size_t size = 0;
            // Avahi allocates both strings, and they must go back through avahi_free().
            if (avahi_string_list_get_pair(item, &key, &value, &size) != 0 || !key) continue;
            std::optional<std::string> text;
            // An entry "a" has no value and stays nullopt, while "a=" gives an empty string. The
            // size is passed because a value may contain zero bytes.
            if (value) text = std::string(value, size);
            service.txt.emplace(key, std::move(text));
            avahi_free(key);
            avahi_free(value);
        }
        // Built from the same four parts as the key in onBrowse()'s removal; if they differed,
        // removed services would stay listed.
        state->services[ServiceKey{interface, protocol, name, domain ? domain : ""}] = std::move(service);
        state->publish();
    }
    avahi_service_resolver_free(resolver);
}

void onBrowse(::AvahiServiceBrowser*, AvahiIfIndex interface, AvahiProtocol protocol, AvahiBrowserEvent event,
              const char* name, const char* type, const char* domain, AvahiLookupResultFlags, void* userdata)
{
    auto* state = static_cast<AvahiServiceWatcher::State*>(userdata);
    switch (event) {
    case AVAHI_BROWSER_NEW:
        // The result is not stored: onResolved() frees the resolver, and avahi_client_free() frees
        // one still waiting.
        if (!avahi_service_resolver_new(state->client, interface, protocol, name, type, domain, AVAHI_PROTO_UNSPEC,
                                        AvahiLookupFlags(0), onResolved, state)) {
            // A resolver that cannot be made leaves the service out; the next change retries.
        }
        break;
    case AVAHI_BROWSER_REMOVE:
        // A service that was never resolved is not in the map, so its removal publishes nothing.
        if (state->services.erase(ServiceKey{interface, protocol, name ? name : "", domain ? domain : ""}) > 0) {
            state->publish();
        }
        break;
    case AVAHI_BROWSER_FAILURE:
        if (state->onFailure) state->onFailure(avahi_strerror(avahi_client_errno(state->client)));
        break;
    default: break;
    }
}

// The first call comes from inside avahi_client_new(), on the thread that called start(); later
// ones come on the poll's thread.
void onClientState(AvahiClient* client, AvahiClientState clientState, void* userdata)
{
    auto* state = static_cast<AvahiServiceWatcher::State*>(userdata);
    // Needed on that first call: avahi_client_new() has not returned yet, and startBrowser()
    // already uses the pointer.
    state->client = client;
    if (clientState == AVAHI_CLIENT_S_RUNNING) {
        state->startBrowser();
    } else if (clientState == AVAHI_CLIENT_FAILURE) {
        if (state->onFailure) state->onFailure(avahi_strerror(avahi_client_errno(client)));
    } else if (clientState == AVAHI_CLIENT_CONNECTING) {
        // The daemon went away: what it announced is gone with it.
        if (!state->services.empty()) {
            state->services.clear();
            state->publish();
        }
    }
}

} // namespace

void AvahiServiceWatcher::State::startBrowser()
{
    // The client can report running more than once; a second browser would overwrite the pointer
    // to the first.
    if (browser) return;
    browser = avahi_service_browser_new(client, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC, type.c_str(), nullptr,
                                        AvahiLookupFlags(0), onBrowse, this);
    if (!browser && onFailure) onFailure(avahi_strerror(avahi_client_errno(client)));
}

// On success the poll thread is already running, so results may arrive before the caller has the
// watcher. On an error everything made so far is freed and no watcher exists.
Result<std::unique_ptr<AvahiServiceWatcher>> AvahiServiceWatcher::start(const std::string& type, ResultsHandler onResults,
                                                                        FailureHandler onFailure)
{
    auto state = std::make_unique<State>();
    state->type = type;
    state->onResults = std::move(onResults);
    state->onFailure = std::move(onFailure);
    state->poll = avahi_threaded_poll_new();
    if (!state->poll) return Error{"io.velmora.avahi", 1, "Avahi poll could not be made"};
    int error = 0;
    avahi_threaded_poll_lock(state->poll);
    // AVAHI_CLIENT_NO_FAIL lets the client be made while the daemon is absent; it then waits in
    // the connecting state.
    state->client = avahi_client_new(avahi_threaded_poll_get(state->poll), AVAHI_CLIENT_NO_FAIL, onClientState,
                                     state.get(), &error);
    avahi_threaded_poll_unlock(state->poll);
    if (!state->client) {
        avahi_threaded_poll_free(state->poll);
        return Error{"io.velmora.avahi", error, avahi_strerror(error)};
    }
    if (avahi_threaded_poll_start(state->poll) < 0) {
        // The client goes before the poll it has its watches in, and takes along a browser its
        // first callback may have made.
        avahi_client_free(state->client);
        avahi_threaded_poll_free(state->poll);
        return Error{"io.velmora.avahi", 1, "Avahi poll thread could not start"};
    }
    return std::unique_ptr<AvahiServiceWatcher>(new AvahiServiceWatcher(std::move(state)));
}

AvahiServiceWatcher::AvahiServiceWatcher(std::unique_ptr<State> state) : state_(std::move(state)) {}

AvahiServiceWatcher::~AvahiServiceWatcher()
{
    // Stopping joins the poll's thread, so no callback runs during the frees below. For the same
    // reason the watcher must not be destroyed from inside one of its handlers.
    avahi_threaded_poll_stop(state_->poll);
    if (state_->browser) avahi_service_browser_free(state_->browser);
    avahi_client_free(state_->client);
    avahi_threaded_poll_free(state_->poll);
}

} // namespace velmora
