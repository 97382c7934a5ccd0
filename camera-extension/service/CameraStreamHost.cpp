/*
 * Turns stream properties and client lists into text, with no state of its own;
 * propertyNamesDescription() builds its list from streamPropertyName().
 */
#include "camera-extension/service/CameraStreamHost.h"

namespace velmora {

std::string streamPropertyName(StreamProperty property)
{
    switch (property) {
    case StreamProperty::activeFormatIndex: return "velmora.camera.active-format-index";
    case StreamProperty::frameDuration: return "velmora.camera.frame-duration";
    case StreamProperty::sinkBufferQueueSize: return "velmora.camera.sink.buffer-queue-size";
    case StreamProperty::sinkBuffersRequiredForStartup: return "velmora.camera.sink.buffers-required-for-startup";
    case StreamProperty::sinkBufferUnderrunCount: return "velmora.camera.sink.buffer-underrun-count";
    case StreamProperty::sinkEndOfData: return "velmora.camera.sink.end-of-data";
    case StreamProperty::timeline: return "4cc_vmtk_glob_0000";
    }
    // Reached only by a value outside the enumerators; a newly added one needs its own case above
    // or it reads as "?".
    return "?";
}

std::string clientsDescription(const std::vector<CameraClientRef>& clients)
{
    std::string out = "count=" + std::to_string(clients.size()) + " clients=[";
    for (std::size_t i = 0; i < clients.size(); ++i) {
        if (i) out += ", ";
        // A null entry still counts in the total: one null client gives "count=1 clients=[nil]".
        out += clients[i] ? clients[i]->description : "nil";
    }
    return out + "]";
}

std::string propertyNamesDescription(const std::set<StreamProperty>& properties)
{
    std::string out = "[";
    bool first = true;
    // The set is sorted, so names come out in the enum's declaration order, whatever order they
    // were requested in.
    for (auto property : properties) {
        if (!first) out += ", ";
        first = false;
        out += streamPropertyName(property);
    }
    return out + "]";
}

} // namespace velmora
