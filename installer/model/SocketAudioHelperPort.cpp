/*
 * Passes each request to the audio helper over a fresh connection and turns the result into one of
 * the three answer kinds. All requests share one path: connect on the calling thread, send and
 * wait on a detached thread, and give up waiting once the deadline passes.
 */
#include "installer/model/SocketAudioHelperPort.h"

#include "audio-helper/AudioHelperClient.h"

#include <future>
#include <memory>
#include <thread>

namespace velmora {

SocketAudioHelperPort::SocketAudioHelperPort(std::filesystem::path socketPath, std::chrono::milliseconds deadline)
    : socketPath_(std::move(socketPath)), deadline_(deadline)
{
}

HelperAnswer SocketAudioHelperPort::installAudioPlugin(const std::string& path) { return call(Call::install, path); }

HelperAnswer SocketAudioHelperPort::repairAudioRingPermissions() { return call(Call::repair, {}); }

HelperAnswer SocketAudioHelperPort::uninstallAudioPlugin() { return call(Call::uninstall, {}); }

HelperAnswer SocketAudioHelperPort::call(Call which, const std::string& path)
{
    auto client = AudioHelperClient::connect(socketPath_);
    if (!client) return HelperAnswer::noService();
    // The client blocks until the reply; its own thread lets the deadline win.
    auto promise = std::make_shared<std::promise<HelperAnswer>>();
    // The promise is shared with the thread, so it outlives this call when the wait below gives up
    // first.
    auto answer = promise->get_future();
    std::thread([promise, which, path, connection = std::make_shared<AudioHelperClient>(std::move(*client))] {
        Result<VelmoraAVAudioHelperProtocol::Outcome> reply =
            which == Call::install  ? connection->installAudioPlugin(path)
            : which == Call::repair ? connection->repairAudioRingPermissions()
                                    : connection->uninstallAudioPlugin();
        // After a timeout nobody reads this value; it goes away with the promise when the thread
        // ends.
        promise->set_value(reply ? HelperAnswer::reply(reply->success, reply->message)
                                 : HelperAnswer::broken(reply.error().message));
    }).detach();
    // The deadline counts the wait for the reply, not the connecting. Running out of it does not
    // cancel the request, so the helper may still carry it out later.
    if (answer.wait_for(deadline_) != std::future_status::ready) {
        return HelperAnswer::broken("the audio helper did not answer within " + std::to_string(deadline_.count() / 1000) +
                                    " s");
    }
    return answer.get();
}

} // namespace velmora
