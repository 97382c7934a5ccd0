// kivo-camera-extension: the virtual camera service. Publishes "Velmora Camera" as a PipeWire
// Video/Source node and takes the producer's pictures on the sink socket in the private
// runtime folder. Started as a systemd user service (kivo-camera-extension.service); runs
// until SIGTERM or SIGINT.
#include "base/Log.h"
#include "base/PrivateRuntimeFolder.h"
#include "camera-extension/client/CameraSinkProtocol.h"
#include "camera-extension/pipewire/PipeWireCameraSource.h"
#include "camera-extension/service/CameraProviderSource.h"
#include "camera-extension/sink/CameraSinkServer.h"

#include <csignal>
#include <cstdio>
#include <pthread.h>

using namespace velmora;

namespace {

// The node properties that tell clients which camera this is.
std::map<std::string, std::string> identityProperties(const CameraDeviceSource& device)
{
    const auto& d = device.descriptor();
    const auto values = device.deviceProperties(CameraDeviceSource::availableProperties());
    return {
        {"velmora.camera.uid", d.uid()},
        {"velmora.camera.manufacturer", CameraProviderSource::manufacturer},
        {"velmora.camera.model", values.at(DeviceProperty::model)},
        {"velmora.camera.linked-audio-device", values.at(DeviceProperty::linkedAudioDeviceUID)},
        {"velmora.camera.transport", "virt"},
        {"velmora.camera.source-stream.name", d.sourceStreamName},
        {"velmora.camera.source-stream.id", d.sourceStreamID.uuidString()},
        {"velmora.camera.sink-stream.name", d.sinkStreamName},
        {"velmora.camera.sink-stream.id", d.sinkStreamID.uuidString()},
        {"velmora.camera.frame-duration", "1/30"},
    };
}

} // namespace

int main()
{
    // Signals are taken by sigwait below, on this thread alone.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGINT);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    std::signal(SIGPIPE, SIG_IGN);

    auto folder = velmoraAVRuntimeFolder();
    if (!folder) {
        log::error("[KIVO-EXT] " + folder.error().message);
        return 1;
    }
    CameraProviderSource provider;
    std::vector<std::shared_ptr<PipeWireCameraSource>> sources;
    std::vector<std::shared_ptr<CameraSinkServer>> sinks;
    for (const auto& device : provider.deviceSources()) {
        auto source = PipeWireCameraSource::start(device->sourceStream(), device->descriptor(), identityProperties(*device));
        if (!source) {
            log::error("[KIVO-EXT] " + source.error().message);
            return 1;
        }
        sources.push_back(*source);
        // The sink's socket is read and its frames delivered on the node's own loop: a frame
        // that comes at its time goes out in the wake its arrival causes.
        device->sinkStream()->setChainLoop((*source)->chainLoop());
        auto sink = CameraSinkServer::start(device->sinkStream(), *folder / camerasink::socketName, (*source)->bufferPool(),
                                            (*source)->chainLoop());
        if (!sink) {
            log::error("[KIVO-EXT] " + sink.error().message);
            return 1;
        }
        sinks.push_back(*sink);
        log::system("[KIVO-EXT] " + device->descriptor().localizedName + " is ready; producers connect to " +
                    (*folder / camerasink::socketName).string());
    }
    int received = 0;
    sigwait(&signals, &received);
    for (auto& source : sources) {
        log::system("[KIVO-EXT] stopping; " + std::to_string(source->droppedFrames()) +
                    " frame(s) found no reader in time, " + std::to_string(source->copiedFrames()) +
                    " were copied (drawn outside the node's buffers)");
    }
    for (auto& sink : sinks) sink->stop();
    for (auto& source : sources) source->stop();
    return 0;
}
