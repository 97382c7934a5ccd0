// Camera takes end to end: our encoder and writers, the staging folder, the uploader over Qt
// Network to the web-API stand-in's studio endpoints on loopback, and the local copy, checked
// with ffprobe and ffmpeg. Also the take's failures: names that would leave the recordings
// root, fragments and end markers that cannot be staged, a local copy that cannot be written.
#include "VelmoraRecording/CMAFRecorder.h"
#include "VelmoraRecording/CMAFRecoveryItem.h"
#include "VelmoraRecording/FragmentUploader.h"
#include "VelmoraRecording/RecordingCMAFConfig.h"
#include "tests/VelmoraRecording/HeldWallClock.h"
#include "tests/VelmoraRecording/Mp4boxRead.h"
#include "tests/VelmoraRecording/StudioTestMedia.h"
#include "tests/support/TemporaryDirectory.h"
#include "tests/support/WaitUntil.h"
#include "tests/support/qt/QtTestLoop.h"
#include "tests/support/webapi/WebAPIStandIn.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>

#include <fstream>

using namespace velmora;

namespace {

class CameraTake : public ::testing::Test {
protected:
    void SetUp() override
    {
        velmora::testing::QtTestLoop::install();
        ASSERT_NE(standIn.port(), 0);
        ::setenv("VELMORA_RECORDINGS_ROOT", (home / "KIVO Recordings").c_str(), 1);
        RecordingCMAFConfig::setAPIBase(standIn.baseURL() + "/api");
        RecordingCMAFConfig::setSegmentDuration(1.0);
    }
    void TearDown() override
    {
        RecordingCMAFConfig::setSegmentDuration(2.0);
        ::unsetenv("VELMORA_RECORDINGS_ROOT");
    }

    std::shared_ptr<CMAFRecorder> make(const std::string& participant, bool keepLocalCopy, bool audio = true,
                                       Clock* clock = nullptr)
    {
        CMAFRecorder::Options options;
        options.slug = "north";
        options.participantId = participant;
        options.profile = test::studioProfile();
        options.includeAudio = audio;
        options.keepLocalCopy = keepLocalCopy;
        options.localCopyDirectory = home / "copies";
        options.clock = clock;
        auto made = CMAFRecorder::create(options);
        EXPECT_TRUE(made.ok());
        if (!made) return nullptr;
        auto recorder = *made;
        {
            // A test's earlier take must not speak for this one (its last report says sealed).
            std::lock_guard lock(mutex);
            health.reset();
        }
        recorder->onError = [this](const std::string& text) {
            std::lock_guard lock(mutex);
            errors.push_back(text);
        };
        recorder->onHealth = [this](const RecordingHealth& h) {
            std::lock_guard lock(mutex);
            health = h;
        };
        recorder->onFirstSegment = [this] { ++firstSegments; };
        recorder->onLocalCopyReady = [this](const std::filesystem::path& p) {
            std::lock_guard lock(mutex);
            localCopy = p;
        };
        recorder->onLocalCopyFailed = [this](const std::string& text) {
            std::lock_guard lock(mutex);
            localCopyError = text;
        };
        return recorder;
    }
    // `frames` pictures at 30 fps and the matching sound, from media time 1000/30 s on.
    void feed(CMAFRecorder& recorder, int frames, int from = 0)
    {
        for (int i = from; i < from + frames; ++i) {
            recorder.appendVideo(test::movingPattern(320, 240, PixelFormat::nv12VideoRange, i), MediaTime(1000 + i, 30));
            recorder.appendAudio(test::toneBlock(std::int64_t(i) * 1600, 1600, MediaTime(1000, 30)));
        }
    }
    std::optional<RecordingHealth> lastHealth()
    {
        std::lock_guard lock(mutex);
        return health;
    }
    std::filesystem::path staging(const std::string& participant)
    {
        return home / "KIVO Recordings" / "north" / participant / "cmaf-staging";
    }

    test::TemporaryDirectory home;
    test::WebAPIStandIn standIn{std::nullopt};
    std::mutex mutex;
    std::vector<std::string> errors;
    std::optional<RecordingHealth> health;
    std::atomic<int> firstSegments{0};
    std::optional<std::filesystem::path> localCopy;
    std::optional<std::string> localCopyError;
};

} // namespace

TEST_F(CameraTake, IsUploadedWholeAndSealedAndTheLocalCopyHasBothTracksInStep)
{
    auto recorder = make("Cam_A-1", true);
    ASSERT_TRUE(recorder);
    feed(*recorder, 150);
    recorder->stop();
    recorder->stop();
    ASSERT_TRUE(test::waitUntil([&] { std::lock_guard l(mutex); return localCopy || localCopyError; }, std::chrono::seconds(120)));
    ASSERT_FALSE(localCopyError) << *localCopyError;
    // The copy is made at the seal and the studio confirms the end on its own time, either first.
    ASSERT_TRUE(test::waitUntil([&] { auto h = lastHealth(); return h && h->emissionComplete && h->allConfirmed; },
                                std::chrono::seconds(120)))
        << "the studio never confirmed the take";
    EXPECT_EQ(firstSegments.load(), 1);
    const auto h = lastHealth();
    ASSERT_TRUE(h);
    EXPECT_TRUE(h->allConfirmed && h->emissionComplete && !h->incomplete);
    EXPECT_TRUE(errors.empty());

    // The server has every file once, the end marker last; joined, each track decodes whole
    // and the picture track holds every frame the encoder made (15 start-up frames are dropped).
    const auto files = standIn.studio().files("north", "Cam_A-1");
    const auto order = standIn.studio().putOrder("north", "Cam_A-1");
    ASSERT_FALSE(order.empty());
    EXPECT_EQ(order.back(), "_ended");
    EXPECT_EQ(order.size(), files.size());
    for (const auto& [name, body] : files) EXPECT_EQ(standIn.studio().acceptedPuts(name), 1) << name;
    for (const char* kind : {"video", "audio"}) {
        std::string joined = files.at(std::string(kind) + "_init.mp4");
        int fragments = 0;
        for (const auto& [name, body] : files)
            if (name.rfind(std::string(kind) + "_0", 0) == 0) {
                joined += body;
                ++fragments;
            }
        EXPECT_GE(fragments, 4) << kind;
        const auto file = home / (std::string(kind) + ".mp4");
        test::writeText(file, joined);
        EXPECT_TRUE(test::decodesWhole(file)) << kind;
        if (std::string(kind) == "video") {
            EXPECT_EQ(test::probe(file, "stream=nb_read_frames", true), "135\n");
        }
    }

    // The local copy: both tracks, whole, the picture starting where its first frame was
    // captured relative to the sound (within one AAC frame), and staging emptied of media.
    ASSERT_TRUE(localCopy);
    EXPECT_EQ(localCopy->filename(), "Cam_A-1.mp4");
    EXPECT_TRUE(test::decodesWhole(*localCopy));
    EXPECT_EQ(test::probe(*localCopy, "stream=codec_type"), "video\naudio\n");
    const double expected = 15.0 / 30.0 + 1024.0 / 48000.0; // dropped start-up frames, AAC priming
    EXPECT_NEAR(test::startTime(*localCopy, "v:0") - test::startTime(*localCopy, "a:0"), expected, 1024.0 / 48000.0);
    for (const auto& entry : std::filesystem::directory_iterator(staging("Cam_A-1")))
        EXPECT_EQ(entry.path().extension() == ".m4s" || entry.path().filename() == "video_init.mp4", false)
            << entry.path();
}

// The local copy is the user's: it is written from the staging as soon as the take is sealed,
// while the studio still refuses every part (it waited for the studio's confirmation of the
// end, so a studio away or an app closed meanwhile left the user without it); what the studio
// has not confirmed stays staged for the upload.
TEST_F(CameraTake, TheLocalCopyIsWrittenAtTheSealWithoutWaitingForTheStudio)
{
    standIn.studio().refuseWhen([](const std::string& participant) { return participant == "Cam_K-1"; });
    auto recorder = make("Cam_K-1", true);
    ASSERT_TRUE(recorder);
    feed(*recorder, 75);
    recorder->stop();
    ASSERT_TRUE(test::waitUntil([&] { std::lock_guard l(mutex); return localCopy || localCopyError; }, std::chrono::seconds(60)))
        << "no copy while the studio refuses the take";
    {
        std::lock_guard lock(mutex);
        ASSERT_TRUE(localCopy) << localCopyError.value_or("");
        EXPECT_EQ(localCopy->filename(), "Cam_K-1.mp4");
        EXPECT_EQ(test::probe(*localCopy, "stream=codec_type"), "video\naudio\n");
    }
    EXPECT_FALSE(CMAFRecoveryItem::uploadCompleted(staging("Cam_K-1")));
    EXPECT_TRUE(std::filesystem::exists(staging("Cam_K-1") / "video_init.mp4")) << "kept for the upload";
    standIn.studio().refuseWhen({});
    recorder->drain();
}

// A take shorter than a fragment has its first picture fragment cut at the stop, so the seal
// starts its local copy just as the uploader is handed the take's first files. A copy written
// before the uploader journaled any of them must leave them staged for the upload (it took
// their missing journal for an upload already done and removed them: the uploader then asked
// for the first fragment for ever and the take was never sealed).
TEST_F(CameraTake, ACopyWrittenBeforeTheUploaderJournalsLeavesTheUploadItsFiles)
{
    test::HeldGate gate;
    test::HeldWallClock clock(gate);
    auto recorder = make("Cam_L-1", true, true, &clock);
    ASSERT_TRUE(recorder);
    feed(*recorder, 45);
    recorder->stop();
    gate.waitUntilHeld();
    const bool copied = test::waitUntil([&] { std::lock_guard l(mutex); return localCopy || localCopyError; },
                                        std::chrono::seconds(60));
    std::vector<std::string> kept;
    for (const auto& entry : std::filesystem::directory_iterator(staging("Cam_L-1")))
        kept.push_back(entry.path().filename().string());
    std::sort(kept.begin(), kept.end());
    gate.release();
    ASSERT_TRUE(copied) << "the copy waited for the uploader";
    {
        std::lock_guard lock(mutex);
        ASSERT_TRUE(localCopy) << localCopyError.value_or("");
    }
    EXPECT_EQ(std::count(kept.begin(), kept.end(), "upload-journal.json"), 0) << "the uploader journaled first";
    for (const char* name : {"video_init.mp4", "audio_init.mp4", "video_00000_1000.m4s"})
        EXPECT_EQ(std::count(kept.begin(), kept.end(), name), 1) << name << " kept for the upload";

    ASSERT_TRUE(test::waitUntil([&] { auto h = lastHealth(); return h && h->emissionComplete && h->allConfirmed; },
                                std::chrono::seconds(60)))
        << "never sealed";
    const auto order = standIn.studio().putOrder("north", "Cam_L-1");
    for (const auto& name : kept) {
        if (!name.ends_with(".m4s") && !name.ends_with(".mp4")) continue;
        EXPECT_NE(std::find(order.begin(), order.end(), name), order.end()) << name << " never reached the studio";
    }
    ASSERT_FALSE(order.empty());
    EXPECT_EQ(order.back(), "_ended");
    // Confirmed after the copy was written: the staging lets them go.
    recorder->drain();
    for (const auto& entry : std::filesystem::directory_iterator(staging("Cam_L-1")))
        EXPECT_NE(entry.path().extension(), ".m4s") << entry.path();
}

TEST_F(CameraTake, WithoutALocalCopyConfirmedFilesLeaveTheStagingFolder)
{
    auto recorder = make("Cam_B-1", false, false);
    ASSERT_TRUE(recorder);
    feed(*recorder, 60);
    recorder->stop();
    ASSERT_TRUE(test::waitUntil([&] { auto h = lastHealth(); return h && h->emissionComplete && h->allConfirmed; },
                                std::chrono::seconds(60)));
    recorder->drain();
    std::vector<std::string> left;
    for (const auto& entry : std::filesystem::directory_iterator(staging("Cam_B-1")))
        left.push_back(entry.path().filename().string());
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{"recovery.json", "upload-journal.json"}));
}

TEST_F(CameraTake, NamesThatWouldLeaveTheRecordingsRootAreRefused)
{
    for (auto [slug, participant] : {std::pair{"..", "cam"}, std::pair{"north", "../cam"}, std::pair{"a/b", "c"},
                                     std::pair{"north", ""}}) {
        CMAFRecorder::Options options;
        options.slug = slug;
        options.participantId = participant;
        options.profile = test::studioProfile();
        auto made = CMAFRecorder::create(options);
        ASSERT_FALSE(made.ok()) << slug << " " << participant;
        EXPECT_EQ(made.error().domain, "CMAFRecorder");
    }
    EXPECT_FALSE(std::filesystem::exists(home / "cam"));
    EXPECT_FALSE(std::filesystem::exists(home / "KIVO Recordings" / "cam"));
}

TEST_F(CameraTake, AFragmentThatCannotBeStagedIsReportedAndTheTakeIsNeverCalledWhole)
{
    auto recorder = make("Cam_C-1", false, false);
    ASSERT_TRUE(recorder);
    feed(*recorder, 75); // the second key frame (one second after the first kept frame) cuts a fragment
    ASSERT_TRUE(test::waitUntil([&] { return firstSegments.load() == 1; }, std::chrono::seconds(60)));
    recorder->drain();
    // The staging folder turns into a file: every later write fails. The uploader may still be
    // writing its journal there as the folder goes, so removal is tried until it holds.
    ASSERT_TRUE(test::waitUntil([&] {
        std::error_code error;
        std::filesystem::remove_all(staging("Cam_C-1"), error);
        return !error;
    }, std::chrono::seconds(10)));
    test::writeText(staging("Cam_C-1"), "in the way");
    feed(*recorder, 45, 75);
    recorder->stop();
    recorder->drain();
    ASSERT_TRUE(test::waitUntil([&] { auto h = lastHealth(); return h && h->emissionComplete == false && h->incomplete; },
                                std::chrono::seconds(30)));
    EXPECT_TRUE(recorder->isIncomplete());
    std::lock_guard lock(mutex);
    ASSERT_FALSE(errors.empty());
    EXPECT_EQ(errors.front().rfind("Failed to stage fragment video_0000", 0), 0u) << errors.front();
    EXPECT_EQ(errors.back().rfind("Could not seal the take: ", 0), 0u) << errors.back();
    EXPECT_EQ(health->status, RecordingHealth::Status::degraded);
    EXPECT_EQ(standIn.studio().acceptedPuts("_ended"), 0);
}

TEST_F(CameraTake, AFailedLocalCopyKeepsEveryStagedFragment)
{
    test::writeText(home / "copies", "a file where the folder should be");
    auto recorder = make("Cam_D-1", true, false);
    ASSERT_TRUE(recorder);
    feed(*recorder, 60);
    recorder->stop();
    ASSERT_TRUE(test::waitUntil([&] { std::lock_guard l(mutex); return localCopy || localCopyError; }, std::chrono::seconds(60)));
    EXPECT_FALSE(localCopy);
    int fragments = 0;
    for (const auto& entry : std::filesystem::directory_iterator(staging("Cam_D-1")))
        fragments += entry.path().extension() == ".m4s";
    EXPECT_GE(fragments, 1);
    EXPECT_TRUE(std::filesystem::exists(staging("Cam_D-1") / "video_init.mp4"));
}

TEST_F(CameraTake, AnAudioWriterFailureIsReportedAndTheTakeIsIncomplete)
{
    auto recorder = make("Cam_E-1", false);
    ASSERT_TRUE(recorder);
    feed(*recorder, 40);
    // A block no converter takes: the sound track fails from here on.
    recorder->appendAudio(std::vector<std::uint8_t>(4000), MediaTime(1040, 30), 2, 700000.0);
    PCMBuffer bad = PCMBuffer::make(AudioFormat{SampleFormat::s16, true, 2, 48000.0}, 10);
    bad.format.sampleRate = 5'000'000;
    SampleTiming timing;
    timing.presentationTimeStamp = MediaTime(1041, 30);
    recorder->appendAudio(SampleBuffer::makeAudio(std::move(bad), timing));
    feed(*recorder, 40, 40);
    recorder->stop();
    ASSERT_TRUE(test::waitUntil([&] { auto h = lastHealth(); return h && h->emissionComplete && h->allConfirmed; },
                                std::chrono::seconds(60)));
    EXPECT_TRUE(recorder->isIncomplete());
    EXPECT_TRUE(lastHealth()->incomplete);
    std::lock_guard lock(mutex);
    ASSERT_FALSE(errors.empty());
    EXPECT_EQ(errors.front().rfind("Audio recording failed: ", 0), 0u) << errors.front();
}

// The uploaded tracks alone, placed by their own decode times as a server combining them
// would: both on the take's one timeline (the capture clock's), so a flash and a beep of one
// capture instant meet within one frame. For takes of several lengths and one whose
// microphone stalls for half a second before the beep. Read by ffprobe and by mp4box.js.
TEST_F(CameraTake, UploadedTracksShareTheTakesTimelineAndAFlashMeetsItsBeep)
{
    if (!test::haveMp4box()) FAIL() << "mp4box.js is missing: run scripts/install-deps";
    struct Case {
        const char* name;
        int frames;
        int flashAt;       // picture index of the flash, and the beep's capture instant
        int stallFrom = 0; // microphone blocks [stallFrom, stallTo) never come
        int stallTo = 0;
    };
    const Case cases[] = {{"short", 60, 40}, {"longer", 240, 200}, {"microphone stall", 120, 90, 45, 60}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string participant = "Cam_S-" + std::to_string(c.frames) + "-" + std::to_string(c.stallFrom);
        auto recorder = make(participant, false);
        ASSERT_TRUE(recorder);
        // Dark pictures, bright for three from the flash on; silence, a 1 kHz tone from the
        // flash's capture instant on. Both on one clock from 1000/30 s.
        const auto pcm = test::beepTrack(std::int64_t(c.frames) * 1600, std::int64_t(c.flashAt) * 1600);
        for (int i = 0; i < c.frames; ++i) {
            const bool bright = i >= c.flashAt && i < c.flashAt + 3;
            recorder->appendVideo(test::flatPicture(320, 240, bright ? 235 : 16), MediaTime(1000 + i, 30));
            if (i >= c.stallFrom && i < c.stallTo) continue;
            std::vector<std::uint8_t> block(1600 * 4);
            std::memcpy(block.data(), pcm.data() + std::size_t(i) * 1600 * 2, block.size());
            recorder->appendAudio(block, MediaTime(1000, 30) + MediaTime(std::int64_t(i) * 1600, 48000), 2, 48000);
        }
        recorder->stop();
        ASSERT_TRUE(test::waitUntil([&] { auto h = lastHealth(); return h && h->emissionComplete && h->allConfirmed; },
                                    std::chrono::seconds(120)));

        const auto files = standIn.studio().files("north", participant);
        std::map<std::string, double> start, onset;
        for (const char* kind : {"video", "audio"}) {
            const auto file = home / (participant + "-" + kind + ".mp4");
            test::writeText(file, test::joinedTrack(files, kind));
            start[kind] = test::startTime(file, kind == std::string("video") ? "v:0" : "a:0");
            // An onset counts from the start of the file as ffmpeg plays it; the start puts it
            // back on the track's own timeline.
            const auto found = test::measureOnsets(file);
            const auto at = kind == std::string("video") ? found.video : found.audio;
            ASSERT_TRUE(at) << kind;
            onset[kind] = *at + start[kind];

            // mp4box.js reads the same first decode time from the init segment and fragments.
            std::vector<std::filesystem::path> pieces{home / (participant + "-" + kind + "-init.mp4")};
            test::writeText(pieces.back(), files.at(std::string(kind) + "_init.mp4"));
            for (const auto& [name, body] : files)
                if (name.rfind(std::string(kind) + "_0", 0) == 0) {
                    pieces.push_back(home / (participant + "-" + name));
                    test::writeText(pieces.back(), body);
                }
            const auto read = test::mp4boxRead(pieces);
            ASSERT_TRUE(read.is_object()) << kind;
            ASSERT_EQ(read["tracks"].size(), 1u) << kind;
            const auto& track = read["tracks"][0];
            EXPECT_NEAR(track["firstDts"].get<double>() / track["timescale"].get<double>(), start[kind], 1e-3) << kind;
            EXPECT_TRUE(read["fragmented"].get<bool>());
            const auto brands = read["brands"].get<std::vector<std::string>>();
            EXPECT_NE(std::find(brands.begin(), brands.end(), "cmfc"), brands.end()) << kind;
        }
        // The picture starts with its first kept frame (15 start-up frames are dropped), the
        // sound one AAC frame of priming ahead of its first sample: both at their capture times.
        EXPECT_NEAR(start["video"], (1000 + 15) / 30.0, 1e-3);
        EXPECT_NEAR(start["audio"], 1000 / 30.0 - 1024.0 / 48000, 1e-3);
        EXPECT_NEAR(onset["video"], (1000 + c.flashAt) / 30.0, 1e-3);
        EXPECT_NEAR(onset["audio"] - onset["video"], 0.0, 1.0 / 30);
        std::printf("%s: uploaded tracks' flash-to-beep offset %+.1f ms\n", c.name,
                    (onset["audio"] - onset["video"]) * 1000);
    }
}

// The owner lets a recorder go as soon as it is told the take is sealed (the app does, to
// free the take's encoder while the next take runs). The confirmation that seals the take
// reaches the recorder just before that report: its local copy must still be written and
// reported, whichever thread gets there first. Several takes, each released inside the very
// report that calls it sealed, so a copy lost to that order shows.
TEST_F(CameraTake, ALocalCopyIsWrittenAndReportedWhenTheOwnerLetsGoAtTheSeal)
{
    for (int take = 1; take <= 6; ++take) {
        SCOPED_TRACE("take " + std::to_string(take));
        const std::string participant = "Cam_F-" + std::to_string(take);
        {
            std::lock_guard lock(mutex);
            localCopy.reset();
            localCopyError.reset();
        }
        auto recorder = make(participant, true, false);
        ASSERT_TRUE(recorder);
        auto owner = std::make_shared<std::shared_ptr<CMAFRecorder>>(recorder);
        std::weak_ptr<CMAFRecorder> watched = recorder;
        recorder->onHealth = [this, owner](const RecordingHealth& h) {
            std::shared_ptr<CMAFRecorder> letGo;
            {
                std::lock_guard lock(mutex);
                health = h;
                if (h.allConfirmed && h.emissionComplete) letGo = std::exchange(*owner, nullptr);
            }
        };
        feed(*recorder, 45);
        recorder->stop();
        recorder.reset();
        ASSERT_TRUE(test::waitUntil([&] { return watched.expired(); }, std::chrono::seconds(60))) << "never sealed";
        ASSERT_TRUE(test::waitUntil([&] { std::lock_guard l(mutex); return localCopy || localCopyError; },
                                    std::chrono::seconds(60)))
            << "the local copy was neither written nor reported failed";
        std::lock_guard lock(mutex);
        ASSERT_FALSE(localCopyError) << *localCopyError;
        EXPECT_EQ(localCopy->filename(), participant + ".mp4");
        EXPECT_TRUE(std::filesystem::exists(*localCopy));
    }
}

// A take let go right after stop() (as the app's controller does when it goes while a take
// runs) still stages its last fragment and its end marker: the next start's recovery then
// finishes and seals it instead of finding a take that never ended.
TEST_F(CameraTake, ATakeLetGoRightAfterStopStillStagesItsEnd)
{
    auto recorder = make("Cam_G-1", true, false);
    ASSERT_TRUE(recorder);
    std::weak_ptr<CMAFRecorder> watched = recorder;
    feed(*recorder, 75);
    recorder->stop();
    recorder.reset();
    // The uploader's thread may hold it a moment longer (inside a report); then it goes there.
    ASSERT_TRUE(test::waitUntil([&] { return watched.expired(); }, std::chrono::seconds(30)));
    // What was staged, as the upload's journal lists it (the take's copy, made at once from
    // the whole staging, lets the files the studio confirmed go).
    std::vector<std::string> fragments;
    const auto staged = [&] {
        fragments.clear();
        bool ended = false;
        std::ifstream in(staging("Cam_G-1") / "upload-journal.json");
        std::stringstream text;
        text << in.rdbuf();
        for (const auto& entry : FragmentUploader::decodeJournal(text.str()).value_or(std::vector<FragmentUploader::Entry>{})) {
            ended = ended || entry.name == "_ended";
            if (std::filesystem::path(entry.name).extension() == ".m4s") fragments.push_back(entry.name);
        }
        return ended;
    };
    EXPECT_TRUE(test::waitUntil(staged, std::chrono::seconds(30))) << "the end was never staged";
    // 60 kept pictures of one-second fragments: two, the second cut only by stop().
    EXPECT_EQ(fragments.size(), 2u);
}

// A take is a take from its first picture fragment on. One stopped before it has any (a record
// key pressed twice in a row) ends quietly: the studio hears nothing of it (no initialization
// segment, no sound, no end marker), its staging and take folders go, no local copy is tried
// and no error is said; its last report says it ended empty, so its owner lets it go. A take
// whose only picture fragment is cut by the stop is a real one, uploaded and sealed as ever.
TEST_F(CameraTake, ATakeStoppedBeforeItsFirstPictureFragmentEndsQuietly)
{
    struct Case {
        const char* participant;
        int pictures; // fed with the matching sound; the encoder drops the first 15 pictures
        int soundOnlyFrames; // then sound alone, in frames' worth at 30 fps
        bool real;
    };
    for (const Case& c : {Case{"Cam_H-1", 0, 0, false},    // stopped at once
                          Case{"Cam_H-2", 0, 45, false},   // sound only: its init and a fragment
                          Case{"Cam_H-3", 12, 45, false},  // pictures, all dropped as start-up ones
                          Case{"Cam_H-4", 20, 0, true}}) { // five kept pictures: the stop cuts a fragment
        SCOPED_TRACE(c.participant);
        {
            std::lock_guard lock(mutex);
            errors.clear();
            localCopy.reset();
            localCopyError.reset();
        }
        firstSegments = 0;
        auto recorder = make(c.participant, true);
        ASSERT_TRUE(recorder);
        feed(*recorder, c.pictures);
        for (int i = c.pictures; i < c.pictures + c.soundOnlyFrames; ++i)
            recorder->appendAudio(test::toneBlock(std::int64_t(i) * 1600, 1600, MediaTime(1000, 30)));
        recorder->stop();
        ASSERT_TRUE(test::waitUntil([&] { auto h = lastHealth(); return h && h->emissionComplete && h->allConfirmed; },
                                    std::chrono::seconds(60)))
            << "the take never ended";
        if (c.real) {
            ASSERT_TRUE(test::waitUntil([&] { std::lock_guard l(mutex); return localCopy || localCopyError; },
                                        std::chrono::seconds(60)));
            EXPECT_FALSE(lastHealth()->endedEmpty);
            EXPECT_EQ(firstSegments.load(), 1);
            const auto files = standIn.studio().files("north", c.participant);
            EXPECT_EQ(files.count("video_init.mp4"), 1u);
            EXPECT_EQ(files.count("_ended"), 1u);
            std::lock_guard lock(mutex);
            EXPECT_FALSE(localCopyError) << *localCopyError;
            EXPECT_TRUE(errors.empty());
            continue;
        }
        recorder->drain();
        const auto h = lastHealth();
        EXPECT_TRUE(h->endedEmpty);
        EXPECT_FALSE(h->incomplete);
        EXPECT_EQ(h->confirmed + h->pending, 0);
        EXPECT_EQ(firstSegments.load(), 0);
        EXPECT_TRUE(standIn.studio().putOrder("north", c.participant).empty()) << "the studio heard of the take";
        EXPECT_FALSE(std::filesystem::exists(staging(c.participant).parent_path())) << "the take's folder stayed";
        recorder.reset(); // its queues run out: a local copy would be tried by now
        std::lock_guard lock(mutex);
        EXPECT_TRUE(errors.empty()) << errors.front();
        EXPECT_FALSE(localCopy);
        EXPECT_FALSE(localCopyError) << *localCopyError;
    }
}
