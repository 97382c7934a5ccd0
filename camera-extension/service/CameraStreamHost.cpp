#include "camera-extension/service/CameraStreamHost.h"

namespace velmora {

std::string streamPropertyName(StreamProperty property)
{
    switch (property) {
    case StreamProperty::activeFormatIndex: return "CMIOExtensionPropertyStreamActiveFormatIndex";
    case StreamProperty::frameDuration: return "CMIOExtensionPropertyStreamFrameDuration";
    case StreamProperty::sinkBufferQueueSize: return "CMIOExtensionPropertyStreamSinkBufferQueueSize";
    case StreamProperty::sinkBuffersRequiredForStartup: return "CMIOExtensionPropertyStreamSinkBuffersRequiredForStartup";
    case StreamProperty::sinkBufferUnderrunCount: return "CMIOExtensionPropertyStreamSinkBufferUnderrunCount";
    case StreamProperty::sinkEndOfData: return "CMIOExtensionPropertyStreamSinkEndOfData";
    case StreamProperty::timeline: return "4cc_vmtk_glob_0000";
    }
    return "?";
}

std::string clientsDescription(const std::vector<CameraClientRef>& clients)
{
    std::string out = "count=" + std::to_string(clients.size()) + " clients=[";
    for (std::size_t i = 0; i < clients.size(); ++i) {
        if (i) out += ", ";
        out += clients[i] ? clients[i]->description : "nil";
    }
    return out + "]";
}

std::string propertyNamesDescription(const std::set<StreamProperty>& properties)
{
    std::string out = "[";
    bool first = true;
    for (auto property : properties) {
        if (!first) out += ", ";
        first = false;
        out += streamPropertyName(property);
    }
    return out + "]";
}

} // namespace velmora
