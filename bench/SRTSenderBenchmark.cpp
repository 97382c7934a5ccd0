// A transport stream for 10 s over loopback, through our SRT sender and, in the same run,
// through srt-live-transmit (fed the same packets over UDP, as a user would feed it). Both go
// to an srt-live-transmit listener that writes what it receives; the packets carry a sequence
// number, so losses are counted exactly. Prints lost packets and CPU time per Mbit, both split
// by thread (for ours: the producer that hands packets in, the sender's queue, libsrt's own
// threads), the times each thread went to sleep (wake-ups, counted exactly however loaded the
// machine), and the ratio also with the pacing loop that feeds srt-live-transmit counted, as
// the one that feeds ours is.
//
// Two shapes of hand-over: "units" hands packets in as a muxer does, a 30 fps video unit and a
// 50 Hz audio unit (80 % and 20 % of the rate), the last packet of each marked as a unit's end;
// "trickle" hands in whatever fell due every millisecond, unmarked. srt-live-transmit gets the
// same runs as 1316-byte datagrams (a unit's short rest as a short one; a trickle's rest waits
// for the next run).
//   bench_srt_sender [seconds=10] [mbps=30] [units|trickle]
#include "BenchSupport.h"

#include "Velmora/media/srt/SRTSender.h"
#include "base/Log.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/Subprocess.h"
#include "tests/support/TemporaryDirectory.h"
#include "tests/support/TestMedia.h"

#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <set>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace velmora;
using namespace velmora::test;
using Steady = std::chrono::steady_clock;

namespace {

constexpr std::size_t packetSize = 188;
constexpr std::size_t perMessage = 7;

TSPacketBytes numbered(std::uint64_t sequence)
{
    TSPacketBytes p{};
    p.fill(0xFF);
    p[0] = 0x47;
    p[1] = 0x01; // PID 0x100
    p[2] = 0x00;
    p[3] = static_cast<std::uint8_t>(0x10 | (sequence & 0x0F));
    std::memcpy(p.data() + 4, &sequence, sizeof sequence);
    return p;
}

// CPU seconds the calling thread has used.
double threadCpuSeconds()
{
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

double cpuSeconds(const rusage& r)
{
    return static_cast<double>(r.ru_utime.tv_sec + r.ru_stime.tv_sec) +
           static_cast<double>(r.ru_utime.tv_usec + r.ru_stime.tv_usec) / 1e6;
}

// Packets of the original stream (sequence below `count`) that arrived, once each.
std::size_t receivedOf(const std::string& file, std::uint64_t count)
{
    const auto bytes = readFile(file);
    std::vector<bool> seen(count, false);
    std::size_t unique = 0;
    for (std::size_t off = 0; off + packetSize <= bytes.size(); off += packetSize) {
        if (bytes[off] != 0x47 || bytes[off + 1] != 0x01) continue;
        std::uint64_t sequence = 0;
        std::memcpy(&sequence, bytes.data() + off + 4, sizeof sequence);
        if (sequence < count && !seen[sequence]) {
            seen[sequence] = true;
            ++unique;
        }
    }
    return unique;
}

std::unique_ptr<ChildProcess> startSink(std::uint16_t port, const std::string& output)
{
    ChildProcess::Options options;
    options.stdoutPath = output;
    return std::make_unique<ChildProcess>(
        std::vector<std::string>{"srt-live-transmit", "-q", "srt://:" + std::to_string(port) + "?mode=listener",
                                 "file://con"},
        options);
}

// One run of packets handed in together, `at` seconds after the start.
struct HandOver {
    double at;
    std::uint64_t first, last; // [first, last)
    bool endsUnit;
};

std::vector<HandOver> schedule(std::uint64_t total, double packetsPerSecond, bool units)
{
    std::vector<HandOver> out;
    if (!units) {
        std::uint64_t next = 0;
        for (int ms = 1; next < total; ++ms) {
            const auto due = std::min<std::uint64_t>(total, static_cast<std::uint64_t>(ms / 1000.0 * packetsPerSecond));
            if (due > next) out.push_back({ms / 1000.0, next, due, false});
            next = std::max(next, due);
        }
        return out;
    }
    // Video units at 30 Hz with 80 % of the packets, audio at 50 Hz with 20 %, merged by time.
    const double videoPerUnit = packetsPerSecond * 0.8 / 30, audioPerUnit = packetsPerSecond * 0.2 / 50;
    double videoDebt = 0, audioDebt = 0;
    std::uint64_t next = 0;
    for (int tick = 1; next < total; ++tick) { // 150 Hz: the common multiple of both clocks' ticks
        const double at = tick / 150.0;
        for (int kind = 0; kind < 2 && next < total; ++kind) {
            const bool video = kind == 0;
            if (tick % (video ? 5 : 3) != 0) continue;
            double& debt = video ? videoDebt : audioDebt;
            debt += video ? videoPerUnit : audioPerUnit;
            const auto count = std::min<std::uint64_t>(total - next, static_cast<std::uint64_t>(debt));
            debt -= static_cast<double>(count);
            if (count == 0) continue;
            out.push_back({at, next, next + count, true});
            next += count;
        }
    }
    return out;
}

// Calls `emit(handOver)` for each run at its time.
template <class Emit>
void pace(const std::vector<HandOver>& runs, Emit emit)
{
    const auto start = Steady::now();
    for (const auto& run : runs) {
        std::this_thread::sleep_until(start + std::chrono::duration_cast<Steady::duration>(
                                                  std::chrono::duration<double>(run.at)));
        emit(run);
    }
}

void printSleeps(const std::map<std::string, double>& before, const std::map<std::string, double>& after,
                 double seconds)
{
    for (const auto& [name, count] : after) {
        const auto it = before.find(name);
        const double n = count - (it == before.end() ? 0.0 : it->second);
        if (n > 0) std::printf("    %-20s %8.0f sleeps/s\n", name.c_str(), n / seconds);
    }
}

} // namespace

int main(int argc, char** argv)
{
    const double durationSeconds = argc > 1 ? std::atof(argv[1]) : 10.0;
    const double mbps = argc > 2 ? std::atof(argv[2]) : 30.0;
    const bool units = argc <= 3 || std::string(argv[3]) != "trickle";
    if (!haveProgram("srt-live-transmit")) {
        std::fprintf(stderr, "srt-live-transmit is missing (scripts/install-deps)\n");
        return 1;
    }
    log::setSink([](log::Stream, std::string_view) {}); // the per-second lines would skew the CPU time
    const double packetsPerSecond = mbps * 1e6 / (packetSize * 8);
    const auto count = static_cast<std::uint64_t>(durationSeconds * packetsPerSecond);
    // Two more seconds carry the stream's tail through the receiver's latency and its output buffer.
    const auto tail = static_cast<std::uint64_t>(2 * packetsPerSecond);
    std::vector<TSPacketBytes> packets;
    for (std::uint64_t i = 0; i < count + tail; ++i) packets.push_back(numbered(i));
    const auto runs = schedule(packets.size(), packetsPerSecond, units);
    const double seconds = runs.back().at;
    TemporaryDirectory folder;

    // Ours.
    const std::uint16_t oursPort = freeUDPPort();
    auto oursSink = startSink(oursPort, (folder / "ours.ts").string());
    auto sender = SRTSender::create("srt://127.0.0.1:" + std::to_string(oursPort) + "?streamid=publish:bench",
                                    200000, std::nullopt, 20000, 15.0)
                      .value();
    const auto deadline = Steady::now() + std::chrono::seconds(10);
    while (!sender->start().ok() && Steady::now() < deadline) {}
    rusage before{};
    getrusage(RUSAGE_SELF, &before);
    const auto threadsBefore = bench::threadCpu();
    const auto sleepsBefore = bench::threadSleeps();
    // Stamped with the time they are handed in, as the muxer stamps its packets.
    pace(runs, [&](const HandOver& run) {
        const auto now = Clock::system().now();
        SRTSender::Packet p;
        p.sendAfter = now;
        for (auto i = run.first; i < run.last; ++i) {
            p.data = packets[i];
            p.metadata.endsUnit = run.endsUnit && i + 1 == run.last;
            sender->send(p);
        }
    });
    while (sender->queuedPacketCount() > 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    rusage after{};
    getrusage(RUSAGE_SELF, &after);
    const auto threadsAfter = bench::threadCpu();
    const auto sleepsAfter = bench::threadSleeps();
    std::this_thread::sleep_for(std::chrono::seconds(1));
    sender->stop();
    oursSink->stop(SIGTERM);
    const double oursCPU = cpuSeconds(after) - cpuSeconds(before);
    const auto oursReceived = receivedOf((folder / "ours.ts").string(), count);

    // srt-live-transmit, fed over UDP in 1316-byte datagrams at the same pace.
    const std::uint16_t refPort = freeUDPPort();
    const std::uint16_t udpPort = freeUDPPort();
    auto refSink = startSink(refPort, (folder / "reference.ts").string());
    ChildProcess reference({"srt-live-transmit", "-q", "udp://127.0.0.1:" + std::to_string(udpPort) + "?rcvbuf=8388608",
                            "srt://127.0.0.1:" + std::to_string(refPort) + "?latency=200&streamid=publish:bench"});
    std::this_thread::sleep_for(std::chrono::seconds(1)); // the tool reports no readiness
    const int udp = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in target{};
    target.sin_family = AF_INET;
    target.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    target.sin_port = htons(udpPort);
    std::uint64_t inMessage = 0;
    std::vector<std::uint8_t> message;
    const double feederBefore = threadCpuSeconds();
    std::map<std::string, double> referenceSleepsBefore;
    pace(runs, [&](const HandOver& run) {
        if (run.first == 0) referenceSleepsBefore = bench::threadSleeps(std::to_string(reference.pid()));
        for (auto i = run.first; i < run.last; ++i) {
            message.insert(message.end(), packets[i].begin(), packets[i].end());
            const bool last = i + 1 == run.last;
            if (++inMessage == perMessage || i + 1 == packets.size() || (last && run.endsUnit)) {
                sendto(udp, message.data(), message.size(), 0, reinterpret_cast<sockaddr*>(&target), sizeof target);
                message.clear();
                inMessage = 0;
            }
        }
    });
    const auto referenceSleepsAfter = bench::threadSleeps(std::to_string(reference.pid()));
    const double refFeederCPU = threadCpuSeconds() - feederBefore;
    close(udp);
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const auto referenceThreads = bench::threadCpu(std::to_string(reference.pid()));
    kill(reference.pid(), SIGTERM);
    int status = 0;
    rusage refUsage{};
    wait4(reference.pid(), &status, 0, &refUsage);
    refSink->stop(SIGTERM);
    const double refCPU = cpuSeconds(refUsage);
    const auto refReceived = receivedOf((folder / "reference.ts").string(), count);

    const double megabits = static_cast<double>(count) * packetSize * 8 / 1e6;
    std::printf("%.0f Mbit/s for %.0f s over loopback (%llu packets), handed in as %s\n", mbps, durationSeconds,
                static_cast<unsigned long long>(count), units ? "muxer units (30 Hz video, 50 Hz audio)" : "a 1 ms trickle");
    std::printf("%-22s %12s %14s %16s\n", "sender", "lost packets", "CPU seconds", "CPU ms per Mbit");
    std::printf("%-22s %12llu %14.3f %16.3f\n", "SRTSender (ours)", static_cast<unsigned long long>(count - oursReceived),
                oursCPU, oursCPU * 1000 / megabits);
    std::printf("%-22s %12llu %14.3f %16.3f\n", "srt-live-transmit", static_cast<unsigned long long>(count - refReceived),
                refCPU, refCPU * 1000 / megabits);
    std::printf("CPU ratio ours/reference: %.2f\n", refCPU > 0 ? oursCPU / refCPU : 0.0);
    std::printf("  ours by thread (the producer is the bench's main thread):\n");
    bench::printThreadCpu(threadsBefore, threadsAfter, 1000 / megabits, "ms per Mbit");
    std::printf("  srt-live-transmit by thread:\n");
    bench::printThreadCpu({}, referenceThreads, 1000 / megabits, "ms per Mbit");
    std::printf("  ours, sleeps by thread (the producer is the bench's main thread; the clock's timer thread has its name too):\n");
    printSleeps(sleepsBefore, sleepsAfter, seconds);
    std::printf("  srt-live-transmit, sleeps by thread:\n");
    printSleeps(referenceSleepsBefore, referenceSleepsAfter, seconds);
    // Ours counts the bench's pacing loop that hands the packets in (its main thread); the
    // same loop feeding srt-live-transmit over UDP runs outside the tool. Counted on both sides:
    std::printf("  the pacing loop feeding srt-live-transmit over UDP: %.3f ms per Mbit\n", refFeederCPU * 1000 / megabits);
    std::printf("CPU ratio with each side's feeding loop counted: %.2f\n",
                refCPU + refFeederCPU > 0 ? oursCPU / (refCPU + refFeederCPU) : 0.0);
    return 0;
}
