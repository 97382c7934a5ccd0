/*
 * Tells where sound currently leaves the machine, from the owner's cached graph. facts() goes from
 * the default sink to its device and then to the route that serves the sink. current() returns
 * that on demand, while start() keeps a baseline and calls onChange when a later graph gives
 * different facts.
 */
#include "Velmora/platform/pipewire/PipeWireAudioRoute.h"

#include "Velmora/platform/pipewire/PipeWireOwner.h"
#include "Velmora/platform/pipewire/PipeWireProperties.h"

#include <pipewire/keys.h>

#include <cstdlib>

namespace velmora {

AudioRouteFacts PipeWireAudioRoute::facts(const PipeWireGraph& graph)
{
    AudioRouteFacts facts;
    const std::map<std::string, std::string>* sink = nullptr;
    const std::map<std::string, std::string>* firstSink = nullptr;
    for (const auto& [id, node] : graph.nodes) {
        if (node.mediaClass != "Audio/Sink") continue;
        if (!firstSink) firstSink = &node.props;
        if (propertyValue(node.props, PW_KEY_NODE_NAME) == graph.defaultSink) sink = &node.props;
    }
    // Without a configured default, the session manager plays to the first sink.
    if (!sink && graph.defaultSink.empty()) sink = firstSink;
    // A configured default that is not in the graph is not replaced by the first sink; the facts
    // then stay as constructed.
    if (!sink) return facts;
    facts.hasDefaultOutput = true;
    if (auto ff = propertyValue(*sink, "device.form-factor"); !ff.empty()) facts.formFactor = ff;
    const std::string deviceID = propertyValue(*sink, PW_KEY_DEVICE_ID);
    if (deviceID.empty()) return facts;
    auto it = graph.devices.find(std::uint32_t(std::strtoul(deviceID.c_str(), nullptr, 10)));
    if (it == graph.devices.end()) return facts;
    // The sink's own form factor wins; the device's only fills the gap.
    if (!facts.formFactor)
        if (auto ff = propertyValue(it->second.props, "device.form-factor"); !ff.empty()) facts.formFactor = ff;
    const std::string cardDevice = propertyValue(*sink, "card.profile.device");
    for (const PipeWireRoute& route : it->second.outputRoutes) {
        // A card can have several output routes, told apart by device number: a sink with "3"
        // skips a route for device 1. A sink without the property takes the first route.
        if (!cardDevice.empty() && std::to_string(route.device) != cardDevice) continue;
        if (!route.portType.empty()) facts.routePortType = route.portType;
        if (!route.name.empty()) facts.routeName = route.name;
        break;
    }
    return facts;
}

std::unique_ptr<AudioRouteMonitor> AudioRouteMonitor::makeDefault()
{
    return std::make_unique<PipeWireAudioRoute>(PipeWireOwner::installed());
}

PipeWireAudioRoute::PipeWireAudioRoute(std::shared_ptr<PipeWireOwner> owner) : owner_(std::move(owner)) {}

PipeWireAudioRoute::~PipeWireAudioRoute() { stop(); }

std::optional<AudioRouteFacts> PipeWireAudioRoute::current()
{
    // No value means no connection, which differs from facts without a default output.
    if (!owner_ || !owner_->connected()) return std::nullopt;
    AudioRouteFacts result;
    owner_->read([&](const PipeWireGraph& graph) { result = facts(graph); });
    return result;
}

bool PipeWireAudioRoute::start()
{
    if (!owner_ || !owner_->connected()) return false;
    if (observer_) return true;
    // The baseline is read before observing starts; from then on only the observer's callback
    // touches `last_`.
    owner_->read([&](const PipeWireGraph& graph) { last_ = facts(graph); });
    observer_ = owner_->observe([this] {
        // Only a change of the facts is news; most graph changes are other nodes.
        AudioRouteFacts now;
        owner_->read([&](const PipeWireGraph& graph) { now = facts(graph); });
        if (now == last_) return;
        last_ = now;
        if (onChange) onChange();
    });
    return true;
}

void PipeWireAudioRoute::stop()
{
    if (!observer_) return;
    owner_->unobserve(observer_);
    // Zero marks the monitor as stopped: a second stop() does nothing and start() can observe
    // again.
    observer_ = 0;
}

} // namespace velmora
