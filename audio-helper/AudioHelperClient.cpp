/*
 * Talks to the audio helper over a Unix stream socket, one blocking request at a time. Each public
 * method writes a method number and its arguments into a message; call() sends it and waits for
 * the reply, while sendOneWay() only sends. Replies carry no request number here and are matched
 * by order alone, so a failed exchange closes the socket through disconnect(). From then on fd_ is
 * -1 and every request fails until the owner connects anew.
 */
#include "audio-helper/AudioHelperClient.h"

#include "audio-helper/HelperMessage.h"

#include <cerrno>
#include <cstring>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>
#include <utility>

namespace velmora {
namespace {

using Method = VelmoraAVAudioHelperProtocol::Method;

Error clientError(long code, std::string message) { return Error{"VelmoraAudioHelper", code, std::move(message)}; }

// Every message starts with the method number as a u32; the callers append the arguments, and
// their order is the wire format the helper reads.
HelperMessage::Writer request(Method method) {
    HelperMessage::Writer writer;
    writer.u32(static_cast<std::uint32_t>(method));
    return writer;
}

} // namespace

Result<AudioHelperClient> AudioHelperClient::connect(const std::filesystem::path& socketPath) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // Using >= keeps one byte for the terminating zero, which the zeroed address supplies: with
    // Linux's 108-byte sun_path the longest path is 107 bytes.
    if (socketPath.native().size() >= sizeof(address.sun_path)) return clientError(ENAMETOOLONG, "Socket path too long");
    std::memcpy(address.sun_path, socketPath.c_str(), socketPath.native().size());
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return clientError(errno, std::string("Could not make a socket: ") + std::strerror(errno));
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
        // Saved first, because close() may overwrite errno.
        const int error = errno;
        ::close(fd);
        return clientError(error, "Could not reach the audio helper at " + socketPath.string() + ": " + std::strerror(error));
    }
    // Bounds every read and write on the connection (a hung helper answers neither).
    timeval timeout{replyTimeoutMilliseconds / 1000, (replyTimeoutMilliseconds % 1000) * 1000};
    if (::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout)) != 0 ||
        ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof(timeout)) != 0) {
        const int error = errno;
        ::close(fd);
        return clientError(error, std::string("Could not bound the audio helper's replies: ") + std::strerror(error));
    }
    return AudioHelperClient(fd);
}

// The moved-from client keeps -1, so it closes nothing and its requests fail as not connected.
AudioHelperClient::AudioHelperClient(AudioHelperClient&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

AudioHelperClient& AudioHelperClient::operator=(AudioHelperClient&& other) noexcept {
    // Without this check a self-move would close the descriptor and then go on holding its number.
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

AudioHelperClient::~AudioHelperClient() {
    if (fd_ >= 0) ::close(fd_);
}

void AudioHelperClient::disconnect() {
    if (fd_ >= 0) ::close(fd_);
    // Forgetting the number matters: the process may reuse it, and the destructor would then close
    // someone else's descriptor.
    fd_ = -1;
}

namespace {

// Changes the receive side only; the send limit stays as connect() set it. 10000 ms becomes 10 s
// and 0 µs, 1500 ms becomes 1 s and 500000 µs.
bool boundReplies(int fd, int milliseconds) {
    timeval timeout{milliseconds / 1000, (milliseconds % 1000) * 1000};
    return ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout)) == 0;
}

} // namespace

// Sends one request and returns the raw body of its reply. A failed send, a timeout or an ended
// stream closes the connection, so a late reply can't be taken for the answer to a later request.
Result<std::vector<std::byte>> AudioHelperClient::call(std::span<const std::byte> body, int timeoutMilliseconds) {
    if (fd_ < 0) return clientError(ENOTCONN, "The connection to the audio helper was given up");
    if (!HelperMessage::send(fd_, body)) {
        disconnect(); // a request sent in part leaves the stream unusable
        return clientError(EPIPE, "The audio helper closed the connection");
    }
    // Only a call with its own limit pays for the two extra setsockopt calls; the others use the
    // limit already on the socket.
    const bool longer = timeoutMilliseconds != replyTimeoutMilliseconds;
    if (longer && !boundReplies(fd_, timeoutMilliseconds)) {
        disconnect(); // the request is out: its reply must not be read as the next one's
        return clientError(errno, std::string("Could not bound the audio helper's reply: ") + std::strerror(errno));
    }
    errno = 0; // an end of stream leaves it untouched
    auto reply = HelperMessage::receive(fd_, VelmoraAVAudioHelperProtocol::maxMessageBytes);
    if (!reply) {
        // A read that runs into SO_RCVTIMEO reports EAGAIN. Zeroing errno above keeps an old
        // EAGAIN from passing for a timeout, and the test comes before disconnect(), whose close()
        // may change errno.
        const bool timedOut = errno == EAGAIN || errno == EWOULDBLOCK;
        disconnect();
        return timedOut ? clientError(ETIMEDOUT, "The audio helper did not reply within " +
                                                     std::to_string(timeoutMilliseconds / 1000) + " s")
                        : clientError(EPIPE, "The audio helper gave no reply");
    }
    // The reply is already complete here, so it is returned even when the usual limit can't be put
    // back; only later requests then find the connection closed.
    if (longer && !boundReplies(fd_, replyTimeoutMilliseconds)) disconnect();
    return std::move(*reply);
}

// Reads nothing back, so it suits only methods the helper leaves unanswered: a reply to one would
// be read as the next call's. A failed send may have left half a message in the stream, hence the
// disconnect.
bool AudioHelperClient::sendOneWay(std::span<const std::byte> body) {
    if (fd_ < 0) return false;
    if (HelperMessage::send(fd_, body)) return true;
    disconnect();
    return false;
}

// Shared by the requests answered with a success flag and a text. An error means no usable answer
// came; a refusal by the helper arrives as an Outcome with success false.
Result<AudioHelperClient::Outcome> AudioHelperClient::outcomeCall(std::span<const std::byte> body, int timeoutMilliseconds) {
    auto reply = call(body, timeoutMilliseconds);
    if (!reply) return reply.error();
    HelperMessage::Reader reader(*reply);
    Outcome outcome;
    outcome.success = reader.boolean();
    outcome.message = reader.string();
    // Checked once after all reads: the values above count only if the reply held exactly these
    // fields.
    if (!reader.complete()) return clientError(EPROTO, "The audio helper's reply is malformed");
    return outcome;
}

Result<std::string> AudioHelperClient::hello() {
    // The temporary writer lives until the end of this statement, so its bytes last through the
    // blocking call.
    auto reply = call(request(Method::hello).body());
    if (!reply) return reply.error();
    HelperMessage::Reader reader(*reply);
    auto text = reader.string();
    if (!reader.complete()) return clientError(EPROTO, "The audio helper's reply is malformed");
    return text;
}

// A false value is the helper's own answer, whereas an error means the exchange failed.
Result<bool> AudioHelperClient::configureAudio(std::int64_t slot, double sampleRate, std::int64_t channelCount) {
    auto reply = call(request(Method::configureAudio).i64(slot).f64(sampleRate).i64(channelCount).body());
    if (!reply) return reply.error();
    HelperMessage::Reader reader(*reply);
    const bool configured = reader.boolean();
    if (!reader.complete()) return clientError(EPROTO, "The audio helper's reply is malformed");
    return configured;
}

bool AudioHelperClient::sendAudioPacket(std::span<const std::byte> packet, std::int64_t slot, std::uint32_t frameCount,
                                        std::uint64_t hostTime, std::uint64_t sequenceNumber) {
    // The named writer keeps the message bytes alive while they are sent.
    auto body = request(Method::sendAudioPacket).bytes(packet).i64(slot).u32(frameCount).u64(hostTime).u64(sequenceNumber);
    return sendOneWay(body.body());
}

bool AudioHelperClient::resetAudio(std::int64_t slot) {
    return sendOneWay(request(Method::resetAudio).i64(slot).body());
}

Result<AudioHelperClient::Stats> AudioHelperClient::fetchStats(std::int64_t slot) {
    auto reply = call(request(Method::fetchStats).i64(slot).body());
    if (!reply) return reply.error();
    HelperMessage::Reader reader(*reply);
    Stats stats;
    stats.writtenSamples = reader.u64();
    stats.underrunCount = reader.u64();
    stats.overrunCount = reader.u64();
    // A reply ending after three counts is accepted as it is; a longer one must hold exactly the
    // two further counts, in this order.
    if (reader.complete()) return stats; // a helper from before the reader's own counts
    stats.skippedFrames = reader.u64();
    stats.lateFrames = reader.u64();
    if (!reader.complete()) return clientError(EPROTO, "The audio helper's reply is malformed");
    return stats;
}

Result<AudioHelperClient::Outcome> AudioHelperClient::repairAudioRingPermissions() {
    return outcomeCall(request(Method::repairAudioRingPermissions).body());
}

Result<AudioHelperClient::Outcome> AudioHelperClient::installAudioPlugin(const std::string& path) {
    // Has call() raise the receive limit from 1 s to 10 s for this one reply and lower it again
    // afterwards.
    return outcomeCall(request(Method::installAudioPlugin).string(path).body(), fileReplyTimeoutMilliseconds);
}

Result<AudioHelperClient::Outcome> AudioHelperClient::uninstallAudioPlugin() {
    return outcomeCall(request(Method::uninstallAudioPlugin).body(), fileReplyTimeoutMilliseconds);
}

} // namespace velmora
