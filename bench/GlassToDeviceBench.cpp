// Glass to device: how long after a flash and a beep enter the source they leave the virtual
// camera and the virtual microphone, as other apps read them.
//
// This process is the glass: it draws a picture every 1/30 s and the sound that goes with it
// into ffmpeg through two FIFOs (raw grey pictures, 16-bit stereo at 48 kHz), with a white
// flash and a 1 kHz beep of 0.1 s every two seconds, and notes when it wrote each onset.
// ffmpeg encodes (libx264 veryfast zerolatency, libopus) and publishes MPEG-TS into the relay
// stand-in; the player receives it and feeds decode-and-send (pictures, and the sound it
// decoded with its packets' stream times, as the app does), which feeds "Velmora Camera" (the camera service) and "Velmora Audio"
// (the audio plug-in and helper) on a private PipeWire. GStreamer's pipewiresrc reads the
// camera (scaled to 64x36 grey on the way) and pw-record the microphone (bare 16-bit mono
// samples), both to standard output; an onset counts when its bytes arrive here, less the samples after it in the same
// read. The report: the median glass-to-device time of flashes and beeps, and their difference
// (picture minus sound), against the SRT latency the player reads with (120 ms) plus a frame.
//
//   bench_glass_to_device [--seconds N]   (20 s by default; the first 3 s are not judged)
#include "Velmora/avfeed/VelmoraAVSend.h"
#include "Velmora/media/SRTPlayer.h"
#include "base/MainQueue.h"
#include "base/UserDefaults.h"
#include "camera-extension/contract/VelmoraCameraDeviceDescriptor.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/TemporaryDirectory.h"
#include "tests/support/WaitUntil.h"
#include "tests/support/audio/VirtualMicrophoneRig.h"
#include "tests/support/srt/SRTRelay.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <poll.h>
#include <span>
#include <sstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace velmora;
using namespace std::chrono_literals;

namespace {

constexpr int sourceWidth = 320, sourceHeight = 180, fps = 30, rate = 48000;
constexpr int latencyMicros = 120000;

double monotonicNow()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return double(now.tv_sec) + double(now.tv_nsec) / 1e9;
}

// A child whose standard output comes back through a pipe, in raw bytes.
struct Reader {
    pid_t pid = -1;
    int fd = -1;

    static Reader start(const std::vector<std::string>& argv)
    {
        int pipes[2];
        if (::pipe2(pipes, O_CLOEXEC) != 0) return {};
        const pid_t pid = ::fork();
        if (pid == 0) {
            ::dup2(pipes[1], 1);
            const int null = ::open("/dev/null", O_WRONLY);
            ::dup2(null, 2);
            std::vector<char*> args;
            for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
            args.push_back(nullptr);
            ::execvp(args[0], args.data());
            ::_exit(127);
        }
        ::close(pipes[1]);
        return {pid, pipes[0]};
    }
    void stop()
    {
        if (pid > 0) {
            ::kill(pid, SIGINT);
            for (int i = 0; i < 50 && ::waitpid(pid, nullptr, WNOHANG) == 0; ++i) std::this_thread::sleep_for(100ms);
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
        if (fd >= 0) ::close(fd);
        pid = -1;
        fd = -1;
    }
};

// Writes all of `size` bytes into a FIFO, waiting for room while `going`; false once it cannot.
bool writeAll(int fd, const void* data, std::size_t size, const std::atomic<bool>& going)
{
    const auto* bytes = static_cast<const std::uint8_t*>(data);
    while (size > 0 && going) {
        pollfd room{fd, POLLOUT, 0};
        if (::poll(&room, 1, 200) <= 0) continue;
        const auto n = ::write(fd, bytes, size);
        if (n < 0 && errno != EAGAIN) return false;
        if (n > 0) {
            bytes += n;
            size -= std::size_t(n);
        }
    }
    return size == 0;
}

double median(std::vector<double> values)
{
    if (values.empty()) return NAN;
    std::nth_element(values.begin(), values.begin() + std::ptrdiff_t(values.size() / 2), values.end());
    return values[values.size() / 2];
}

// The first device event within 1.5 s after `glass`, less `glass`.
std::optional<double> latency(double glass, const std::vector<double>& device)
{
    for (double d : device) {
        if (d >= glass && d - glass < 1.5) return d - glass;
    }
    return std::nullopt;
}

} // namespace

int main(int argc, char** argv)
{
    int seconds = 20;
    for (int i = 1; i + 1 < argc; ++i) {
        if (std::string(argv[i]) == "--seconds") seconds = std::max(6, std::atoi(argv[i + 1]));
    }
    std::signal(SIGPIPE, SIG_IGN);
    for (const char* tool : {"ffmpeg", "gst-launch-1.0", "pw-record", "pw-cli"}) {
        if (!test::ChildProcess::available(tool)) {
            std::printf("%s is not installed (scripts/install-deps)\n", tool);
            return 1;
        }
    }
    test::VirtualMicrophoneRig rig;
    if (!rig.failure().empty()) {
        std::printf("the virtual microphone did not start: %s\n", rig.failure().c_str());
        return 1;
    }
    test::ChildProcess service({VELMORA_CAMERA_EXTENSION});
    const std::string cameraUID = VelmoraCameraDeviceDescriptor::compatibility().uid();
    const std::filesystem::path runtime = std::getenv("XDG_RUNTIME_DIR");
    if (!rig.pipewire().waitForNode(cameraUID) ||
        !test::waitUntil([&] { return std::filesystem::exists(runtime / "velmora-av" / "camera-sink.sock"); })) {
        std::printf("the camera service did not start\n");
        return 1;
    }
    auto relay = test::SRTRelay::start({});
    if (!relay.ok()) {
        std::printf("relay: %s\n", relay.error().message.c_str());
        return 1;
    }

    // The glass: two FIFOs into ffmpeg.
    test::TemporaryDirectory files;
    const auto videoFifo = files / "video.fifo", audioFifo = files / "audio.fifo";
    ::mkfifo(videoFifo.c_str(), 0600);
    ::mkfifo(audioFifo.c_str(), 0600);
    std::string target = "srt://127.0.0.1:" + std::to_string((*relay)->srtPort());
    target += "?streamid=publish:glass&latency=120000&pkt_size=1316";
    const std::string size = std::to_string(sourceWidth) + "x" + std::to_string(sourceHeight);
    test::ChildProcess::Options ffmpegOptions;
    ffmpegOptions.quiet = false;
    test::ChildProcess ffmpeg({"ffmpeg", "-nostdin", "-loglevel", "error", "-probesize", "32", "-analyzeduration", "0", "-f", "rawvideo", "-pix_fmt", "gray", "-s",
                               size, "-r", std::to_string(fps), "-i", videoFifo.string(), "-probesize", "32", "-analyzeduration", "0", "-f", "s16le", "-ar",
                               std::to_string(rate), "-ac", "2", "-i", audioFifo.string(), "-vf", "format=yuv420p",
                               "-c:v", "libx264", "-preset", "veryfast", "-tune", "zerolatency", "-bf", "0", "-g", "15",
                               "-c:a", "libopus", "-b:a", "96k", "-f", "mpegts", target},
                              ffmpegOptions);
    std::mutex mutex;
    std::vector<double> flashesIn, beepsIn, flashesOut, beepsOut;
    std::atomic<bool> feeding{true};
    std::thread glass([&] {
        // Opened read-write so that neither open waits for ffmpeg, which opens its inputs one
        // after the other and reads the first before it opens the second.
        // A megabyte each (five seconds of sound) lets the pictures flow while ffmpeg has not
        // opened the sound yet.
        const int video = ::open(videoFifo.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
        const int audio = ::open(audioFifo.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
        for (int fd : {video, audio}) ::fcntl(fd, F_SETPIPE_SZ, 1 << 20);
        std::vector<std::uint8_t> picture(std::size_t(sourceWidth) * sourceHeight);
        std::vector<std::int16_t> sound(std::size_t(rate / fps) * 2);
        const double start = monotonicNow();
        for (std::int64_t frame = 0; feeding && video >= 0 && audio >= 0; ++frame) {
            const double due = start + double(frame) / fps;
            while (monotonicNow() < due) std::this_thread::sleep_for(1ms);
            const bool on = frame % (2 * fps) < 3; // 0.1 s every two seconds
            std::fill(picture.begin(), picture.end(), on ? 235 : 16);
            for (int i = 0; i < rate / fps; ++i) {
                const std::int64_t n = frame * (rate / fps) + i;
                const auto v = on ? std::int16_t(20000 * std::sin(2 * M_PI * 1000 * double(n) / rate)) : std::int16_t(0);
                sound[std::size_t(2 * i)] = sound[std::size_t(2 * i + 1)] = v;
            }
            if (on && frame % (2 * fps) == 0) {
                std::lock_guard lock(mutex);
                const double now = monotonicNow();
                flashesIn.push_back(now);
                beepsIn.push_back(now);
            }
            if (!writeAll(video, picture.data(), picture.size(), feeding) ||
                !writeAll(audio, sound.data(), sound.size() * 2, feeding)) {
                break;
            }
        }
        if (video >= 0) ::close(video);
        if (audio >= 0) ::close(audio);
    });
    if (!test::waitUntil([&] { return (*relay)->pathsList().find("glass") != std::string::npos; }, 20s)) {
        std::printf("ffmpeg did not publish\n");
        feeding = false;
        glass.join();
        return 1;
    }

    // The road: the player into decode-and-send.
    UserDefaults settings(files / "defaults.json");
    VelmoraAVSend::Environment environment;
    environment.settings = &settings;
    auto send = VelmoraAVSend::make(environment);
    MainQueue::drain();
    send->start();
    if (!send->active()) {
        std::printf("decode-and-send did not start: %s\n", send->problem().value_or("").c_str());
        return 1;
    }
    auto player = SRTPlayer::create("127.0.0.1", (*relay)->srtPort(), SRTPlayer::readStreamIDs("glass"), latencyMicros,
                                    [](const std::vector<std::int16_t>&, int) {});
    player->onTimedPCM = [send](const std::vector<std::int16_t>& pcm, int channels,
                                const AudioDecoderOpus::PacketTiming& timing) {
        send->sendDecodedAudio(pcm, channels, MediaTime(timing.pts, 90000), timing.arrival);
    };
    player->onCompressedVideo = [send](const SampleBufferRef& sample) { send->sendVideo(sample); };
    player->setOnSampleBuffer([](const SampleBufferRef&) {});
    player->start();

    // The devices, as other apps read them, once the camera has its format.
    const auto framesReceived = runtime / "velmora-av" / "io.velmora.av.state" / "bridge_frames_received";
    test::waitUntil([&] {
        MainQueue::drain();
        std::ifstream in(framesReceived);
        long count = 0;
        return bool(in >> count) && count > 0;
    });
    std::string node;
    {
        auto listed = rig.pipewire().run({"pw-cli", "ls", "Node"});
        std::istringstream lines(listed.out);
        std::string line, id;
        while (std::getline(lines, line)) {
            if (line.find("id ") != std::string::npos && line.find("type PipeWire:Interface:Node") != std::string::npos) {
                const auto at = line.find("id ") + 3;
                id = line.substr(at, line.find(',', at) - at);
            }
            if (line.find("node.name = \"" + cameraUID + "\"") != std::string::npos) node = id;
        }
    }
    constexpr int probeWidth = 64, probeHeight = 36;
    Reader camera = Reader::start({"gst-launch-1.0", "-q", "pipewiresrc", "path=" + node, "!", "videoconvert", "!",
                                   "videoscale", "!",
                                   "video/x-raw,format=GRAY8,width=" + std::to_string(probeWidth) +
                                       ",height=" + std::to_string(probeHeight),
                                   "!", "fdsink", "fd=1", "sync=false"});
    // A call app's period (20 ms), not pw-record's 100 ms, which would read the microphone in
    // tenths of a second.
    Reader microphone = Reader::start({"pw-record", "--target", test::VirtualMicrophoneRig::nodeName, "--rate",
                                       std::to_string(rate), "--channels", "1", "--format", "s16", "--latency",
                                       "20ms", "-"});
    const double judgeFrom = monotonicNow() + 3.0;
    const double endAt = monotonicNow() + seconds;
    std::vector<std::uint8_t> frame;
    std::vector<std::uint8_t> pending;
    bool wasWhite = true;
    std::int64_t quiet = 0;
    bool headerSkipped = false;
    std::vector<std::uint8_t> audioBytes;
    while (monotonicNow() < endAt) {
        MainQueue::drain();
        pollfd fds[2] = {{camera.fd, POLLIN, 0}, {microphone.fd, POLLIN, 0}};
        if (::poll(fds, 2, 20) <= 0) continue;
        std::uint8_t chunk[65536];
        const double now = monotonicNow();
        if (fds[0].revents & POLLIN) {
            const auto n = ::read(camera.fd, chunk, sizeof(chunk));
            if (n > 0) pending.insert(pending.end(), chunk, chunk + n);
            const std::size_t frameBytes = std::size_t(probeWidth) * probeHeight;
            while (pending.size() >= frameBytes) {
                const bool white = pending[frameBytes / 2 + probeWidth / 2] > 128;
                if (white && !wasWhite && now >= judgeFrom) flashesOut.push_back(now);
                wasWhite = white;
                pending.erase(pending.begin(), pending.begin() + std::ptrdiff_t(frameBytes));
            }
        }
        if (fds[1].revents & POLLIN) {
            const auto n = ::read(microphone.fd, chunk, sizeof(chunk));
            if (n > 0) audioBytes.insert(audioBytes.end(), chunk, chunk + n);
            // pw-record writes bare samples to standard output (this PipeWire's pw-cat has no
            // container for a pipe); should a later one put a WAV header first, the samples
            // follow its "data" and the chunk's size.
            if (!headerSkipped) {
                if (audioBytes.size() < 4) continue;
                if (std::memcmp(audioBytes.data(), "RIFF", 4) == 0) {
                    const std::string text(audioBytes.begin(), audioBytes.end());
                    const auto data = text.find("data");
                    if (data == std::string::npos || audioBytes.size() < data + 8) continue;
                    audioBytes.erase(audioBytes.begin(), audioBytes.begin() + std::ptrdiff_t(data + 8));
                }
                headerSkipped = true;
            }
            const std::size_t samples = audioBytes.size() / 2;
            for (std::size_t i = 0; i < samples; ++i) {
                std::int16_t v;
                std::memcpy(&v, audioBytes.data() + i * 2, 2);
                if (std::abs(int(v)) < 3000) {
                    ++quiet;
                    continue;
                }
                // The sample left the device before the ones read after it.
                if (quiet >= rate / 2 && now >= judgeFrom) beepsOut.push_back(now - double(samples - i) / rate);
                quiet = 0;
            }
            audioBytes.erase(audioBytes.begin(), audioBytes.begin() + std::ptrdiff_t(samples * 2));
        }
    }
    camera.stop();
    microphone.stop();
    player->stop();
    send->stop();
    send->waitForQueue();
    MainQueue::drain();
    feeding = false;
    glass.join();
    ffmpeg.stop(SIGTERM);
    service.stop(SIGTERM);

    std::lock_guard lock(mutex);
    std::vector<double> pictures, sounds, offsets;
    for (std::size_t i = 0; i < flashesIn.size(); ++i) {
        if (flashesIn[i] < judgeFrom) continue;
        const auto picture = latency(flashesIn[i], flashesOut);
        const auto sound = latency(beepsIn[i], beepsOut);
        if (picture) pictures.push_back(*picture);
        if (sound) sounds.push_back(*sound);
        if (picture && sound) offsets.push_back(*picture - *sound);
    }
    std::printf("glass to device over %d s (flashes judged %zu, beeps judged %zu)\n", seconds, pictures.size(),
                sounds.size());
    std::printf("  picture, glass to camera reader     %7.1f ms (median)\n", median(pictures) * 1000);
    std::printf("  sound, glass to microphone reader   %7.1f ms (median)\n", median(sounds) * 1000);
    std::printf("  picture minus sound                 %7.1f ms (median; goal within one frame, 33.3 ms)\n",
                median(offsets) * 1000);
    std::printf("  SRT latency + one frame             %7.1f ms (reference)\n", latencyMicros / 1000.0 + 1000.0 / fps);
    return pictures.empty() || sounds.empty() ? 1 : 0;
}
