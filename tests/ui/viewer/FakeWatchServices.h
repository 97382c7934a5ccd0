// Stand-ins for the viewer screen's collaborators: the open-voice line, the stream recorder,
// the virtual-device sender and the code watch. Each records the calls it gets.
#pragma once

#include "Velmora/ui/viewer/WatchAVSender.h"
#include "Velmora/ui/viewer/WatchCodeWatch.h"
#include "Velmora/ui/viewer/WatchOpenVoice.h"
#include "Velmora/ui/viewer/WatchRecorder.h"

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

namespace velmora::test {

// The public fields let a test script what each collaborator answers and read back what it was
// asked. Most commands append a string to calls in the order they arrive, while media samples are
// counted. No fake raises a change by itself: the state a test writes is what the getters return
// next. In the sender, times, failures and audio blocks sit behind a mutex and are handed out as
// copies, so a test can read them while another thread still sends. The calls vectors have no
// lock, so commands must not run alongside a reader of them.
class FakeOpenVoice final : public WatchOpenVoice {
public:
    // No call below alters this: after join or setMuted, state() still returns what the test last
    // wrote here.
    OpenVoiceState s;
    std::vector<std::string> calls;
    std::shared_ptr<MessagingChannel> channel;
    // Setting the share code or the connection leaves no entry in calls, so check these fields
    // instead.
    std::optional<std::string> shareCode;
    bool connected = false;

    const OpenVoiceState& state() const override { return s; }
    void setMuted(bool muted) override { calls.push_back(muted ? "muted" : "unmuted"); }
    void join(const std::string& name, SRTPlayer*) override { calls.push_back("join " + name); }
    void leave() override { calls.push_back("leave"); }
    void setCameraOn(bool) override {}
    void applyMuted() override {}
    void attach(std::shared_ptr<MessagingChannel> c, const std::string& clientID) override
    {
        channel = std::move(c);
        calls.push_back("attach " + clientID);
    }
    void detach() override
    {
        // Gives up this fake's share of the channel, so after a detach it no longer keeps the
        // channel alive.
        channel.reset();
        calls.push_back("detach");
    }
    void setConnected(bool value) override { connected = value; }
    void setShareCode(std::optional<std::string> code) override { shareCode = std::move(code); }
};

class FakeRecorder final : public WatchRecorder {
public:
    bool recording = false;
    bool ui = false;
    // start() does not set this or ui, so a test that needs a running time or a visible recording
    // writes them itself.
    std::optional<std::chrono::system_clock::time_point> started;
    std::optional<std::string> problemText;
    std::filesystem::path where = "/home/viewer/Videos/Velmora";
    std::vector<std::string> calls;
    std::atomic<int> videoSamples{0};
    std::atomic<int> audioPackets{0};
    // Kept but not called here: the test changes the fields first and then calls this to make the
    // screen read them.
    std::function<void()> changed;

    bool recordingUI() const override { return ui; }
    std::optional<std::chrono::system_clock::time_point> startedAt() const override { return started; }
    std::optional<std::string> problem() const override { return problemText; }
    bool isRecording() const override { return recording; }
    mutable std::atomic<int> folderLookUps{0}; // the real folder is read from the settings file
    std::filesystem::path folder() const override
    {
        ++folderLookUps;
        return where;
    }
    void start(const std::string& label) override
    {
        calls.push_back("start " + label);
        recording = true; // the flag flips at once; the published value follows later
    }
    void stop() override
    {
        calls.push_back("stop");
        recording = false;
    }
    // The sample is not looked at, so an empty one counts too.
    void appendVideo(const SampleBufferRef&) override { ++videoSamples; }
    void appendAudio(std::span<const std::uint8_t>, std::int64_t) override { ++audioPackets; }
    void setOnChange(std::function<void()> callback) override { changed = std::move(callback); }
};

class FakeAVSender final : public WatchAVSender {
public:
    bool isActive = false;
    std::optional<std::string> problemText;
    bool isHDR = false;
    bool camera = true;
    bool microphone = true;
    // Mutable because devicesPresent() is const. It is a plain int, unlike the sample counters, so
    // the checks must not run on two threads at once.
    mutable int deviceChecks = 0;
    std::vector<std::string> calls;
    std::atomic<int> videoSamples{0}; // compressed, to decode
    std::atomic<int> pictures{0};     // the player's
    // One sendDecodedAudio() call with its samples copied, so it outlives the caller's buffer.
    struct Block {
        std::vector<std::int16_t> samples;
        int channels = 0;
        MediaTime presentationTime;
        Clock::TimePoint arrival;
    };

    bool active() const override { return isActive; }
    std::optional<std::string> problem() const override { return problemText; }
    bool hdr() const override { return isHDR; }
    void start() override
    {
        calls.push_back("start");
        // Flips at once and without asking devicesPresent(); problemText is left as the test set
        // it.
        isActive = true;
    }
    void stop() override
    {
        calls.push_back("stop");
        isActive = false;
    }
    void setHDR(bool on) override
    {
        calls.push_back(on ? "hdr on" : "hdr off");
        isHDR = on;
    }
    bool devicesPresent() const override
    {
        ++deviceChecks;
        // Both halves are needed: a camera without a microphone answers false.
        return camera && microphone;
    }
    void openInstaller() override { calls.push_back("open installer"); }
    void sendVideo(const SampleBufferRef& sample) override
    {
        // Counted before the lock is taken, so a thread that sees the new count may still read the
        // previous lastVideoTime().
        ++videoSamples;
        std::lock_guard lock(mutex_);
        // An empty sample is counted but leaves the last time unchanged.
        if (sample) lastVideoTime_ = sample->presentationTimeStamp();
    }
    void sendPicture(const SampleBufferRef& picture) override
    {
        ++pictures;
        std::lock_guard lock(mutex_);
        // Shares the field with sendVideo(), so lastVideoTime() tells the latest of either kind.
        lastVideoTime_ = picture->presentationTimeStamp();
    }
    void sendDecodeFailure(int status) override
    {
        std::lock_guard lock(mutex_);
        failures_.push_back(status);
    }
    std::vector<int> failures() const
    {
        std::lock_guard lock(mutex_);
        return failures_;
    }
    void sendDecodedAudio(const std::vector<std::int16_t>& samples, int channels, MediaTime presentationTime,
                          Clock::TimePoint arrival) override
    {
        std::lock_guard lock(mutex_);
        blocks_.push_back({samples, channels, presentationTime, arrival});
    }
    // The callback is dropped, so a changed field here notifies nobody.
    void setOnChange(std::function<void()>) override {}
    std::vector<Block> blocks() const
    {
        std::lock_guard lock(mutex_);
        return blocks_;
    }
    std::optional<MediaTime> lastVideoTime() const
    {
        std::lock_guard lock(mutex_);
        return lastVideoTime_;
    }

private:
    mutable std::mutex mutex_; // guards blocks_, lastVideoTime_ and failures_
    std::vector<Block> blocks_;
    std::optional<MediaTime> lastVideoTime_;
    std::vector<int> failures_;
};

class FakeCodeWatch final : public WatchCodeWatch {
public:
    std::vector<std::string> calls;
    void start(const std::string& code) override { calls.push_back("start " + code); }
    void stop() override { calls.push_back("stop"); }
};

} // namespace velmora::test
