// The composed controls drawn offscreen and used with clicks: the segments (lit choice, picks,
// stacking when labels do not fit), the open-voice key over a fake controller, and the
// settings groups and rows.

#include "Velmora/ui/midnight/MidnightBackground.h"
#include "Velmora/ui/midnight/MidnightKeyButton.h"
#include "Velmora/ui/midnight/MidnightOpenVoiceKey.h"
#include "Velmora/ui/midnight/MidnightPainting.h"
#include "Velmora/ui/midnight/MidnightSegments.h"
#include "Velmora/ui/midnight/MidnightToggle.h"
#include "Velmora/ui/midnight/SettingsRow.h"
#include "tests/ui/midnight/MidnightTestSupport.h"

#include <QCheckBox>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QTest>
#include <QVBoxLayout>

#include <gtest/gtest.h>

namespace velmora {
namespace {

// Draws the kit's composed controls without a screen and checks state, geometry and pixels. Most
// tests build a widget, mark it WA_DontShowOnScreen so that show() gives it a layout without
// opening a window, drive it with QTest events or by changing its data, and pass it to shoot for a
// picture. shoot lends the widget to a backdrop and leaves it parentless and hidden, so a test
// that goes on using it must show it again. FakeVoice stands in for the voice controller: tests
// write its state directly and read back the calls the key made.
class MidnightControlsTest : public ::testing::Test {
protected:
    void SetUp() override { test::ensureMidnightApplication(); }

    // The widget drawn over the Midnight backdrop at `size`, saved as a screenshot.
    static QImage shoot(QWidget& content, QSize size, const std::string& name)
    {
        // Lives on the stack, so whatever is still its child when it goes out of scope is deleted
        // with it.
        MidnightBackground backdrop;
        backdrop.resize(size);
        content.setParent(&backdrop);
        // A margin of 16 on each side: a `size` of 392 x 112 leaves the widget 360 x 80. Callers
        // add 32 to the size they want drawn.
        content.setGeometry(QRect(QPoint(16, 16), size - QSize(32, 32)));
        // setParent hides a widget, so it has to be shown again to appear in the grab.
        content.show();
        const QImage image = test::settled(backdrop).grab().toImage();
        // Must come before the backdrop is destroyed: the caller owns the widget, and a backdrop
        // that still had it as a child would delete it too.
        content.setParent(nullptr);
        test::saveScreenshot(image, name);
        return image;
    }
};

TEST_F(MidnightControlsTest, SegmentsLightTheChoiceAndWriteThePick)
{
    // Parallel to the labels below: segment i stands for values[i].
    std::vector<int> values{720, 1080, 2160};
    int selection = 1080;
    // Declared ahead of its construction because the pick callback needs refresh and refresh needs
    // the pointer. refresh may run only once the pointer is assigned.
    MidnightSegments* segments = nullptr;
    auto refresh = [&] {
        std::vector<bool> chosen;
        // One flag per segment, in order: with 1080 selected the flags are false, true, false.
        for (int v : values)
            chosen.push_back(v == selection);
        segments->setChosen(chosen);
    };
    segments = new MidnightSegments("Quality", {"720p", "1080p", "4K"}, [&](int index) {
        // The control reports only an index, and the test's own variable holds the choice. Index 2
        // writes 2160, and refresh then hands the new flags back to light that key.
        selection = values[static_cast<std::size_t>(index)];
        refresh();
    });
    std::unique_ptr<MidnightSegments> owner(segments);
    segments->setAttribute(Qt::WA_DontShowOnScreen);
    segments->setReduceMotion(true);
    segments->resize(360, 80);
    segments->show();
    refresh();
    EXPECT_TRUE(segments->keys()[1]->keyStyle().lit);
    EXPECT_EQ(segments->keys()[1]->accessibleDescription(), "Selected");
    EXPECT_FALSE(segments->keys()[0]->keyStyle().lit);
    EXPECT_FALSE(segments->stacked());

    QTest::mouseClick(segments->keys()[2], Qt::LeftButton);
    EXPECT_EQ(selection, 2160);
    EXPECT_TRUE(segments->keys()[2]->keyStyle().lit);
    EXPECT_FALSE(segments->keys()[1]->keyStyle().lit);
    QTest::mouseClick(segments->keys()[2], Qt::LeftButton); // the chosen one again: same value
    EXPECT_EQ(selection, 2160);
    segments->hide();
    shoot(*segments, {392, 112}, "segments-wide");

    // Too narrow for the labels side by side: stacked, each segment as wide as the control.
    segments->resize(120, 200);
    segments->show();
    EXPECT_TRUE(segments->stacked());
    // Lets posted layout events run, so the widths read next are those of the stacked layout.
    QCoreApplication::processEvents();
    EXPECT_EQ(segments->keys()[0]->width(), segments->keys()[2]->width());
    // Side by side, three segments in 120 px would get at most 40 each; 110 allows a few pixels of
    // inset.
    EXPECT_GE(segments->keys()[0]->width(), 110);
    segments->hide();
    shoot(*segments, {152, 232}, "segments-stacked");
}

class FakeVoice : public OpenVoiceControl {
public:
    // state() returns this very object by reference, so a field a test writes is what the key
    // reads next.
    OpenVoiceState s;
    // In call order. setMuted leaves no entry; it shows only in the state and in what applyMuted
    // logs.
    std::vector<std::string> calls;
    const OpenVoiceState& state() const override { return s; }
    void setMuted(bool muted) override { s.muted = muted; }
    // Stops at the connecting phase: joined stays false until the test sets it, so the state in
    // between can be examined.
    void join(const std::string& name, SRTPlayer*) override
    {
        calls.push_back("join " + name);
        s.connecting = true;
        s.status = "Connecting to the camera…";
    }
    void leave() override { calls.push_back("leave"); }
    void setCameraOn(bool on) override { calls.push_back(on ? "camera on" : "camera off"); }
    // Logs the flag as it stands at the call, so "apply muted" also shows that setMuted came
    // first; the other order would log "apply open".
    void applyMuted() override { calls.push_back(s.muted ? "apply muted" : "apply open"); }
};

TEST_F(MidnightControlsTest, OpenVoiceKeyFollowsItsController)
{
    // Declared before the key so that it is destroyed after it.
    FakeVoice voice;
    voice.s.available = true;
    MidnightOpenVoiceKey key(voice, "Ana", nullptr);
    key.setReduceMotion(true);
    key.setAttribute(Qt::WA_DontShowOnScreen);
    key.show();
    ASSERT_EQ(key.keys().size(), 1u);
    EXPECT_FALSE(key.captionShown());
    QTest::mouseClick(key.keys()[0], Qt::LeftButton);
    // Compares the whole log, so a second join or any other logged call from the one click would
    // fail too.
    EXPECT_EQ(voice.calls, std::vector<std::string>{"join Ana"});
    // Connecting: the key turns into a disabled "Connecting" under the status caption.
    ASSERT_EQ(key.keys().size(), 1u);
    EXPECT_EQ(key.keys()[0]->text(), "Connecting");
    EXPECT_FALSE(key.keys()[0]->isEnabled());
    EXPECT_TRUE(key.captionShown());
    key.hide();
    shoot(key, {260, 150}, "open-voice-connecting");

    // The connection is completed by hand. These are plain fields that notify nobody, hence the
    // explicit refresh() once they are all set.
    voice.s.joined = true;
    voice.s.connecting = false;
    voice.s.cameraAvailable = true;
    voice.s.processing = "ECHO CANCELLATION";
    voice.s.status.reset();
    key.refresh();
    ASSERT_EQ(key.keys().size(), 3u);
    EXPECT_FALSE(key.captionShown());
    key.setAttribute(Qt::WA_DontShowOnScreen);
    key.show();
    key.adjustSize();
    QCoreApplication::processEvents();
    // The click lands at the key's centre, so the key must have been laid out first.
    ASSERT_FALSE(key.keys()[0]->size().isEmpty());
    QTest::mouseClick(key.keys()[0], Qt::LeftButton); // mute
    EXPECT_TRUE(voice.s.muted);
    // Only the last entry is compared, as the log still begins with "join Ana".
    EXPECT_EQ(voice.calls.back(), "apply muted");
    EXPECT_EQ(key.keys()[0]->keyStyle().tone, MidnightTone::warning);
    key.hide();
    shoot(key, {260, 150}, "open-voice-line");
}

// The processing note hangs under the line row without taking room: the key is only as tall
// as its row, and a note wider than the key is drawn whole, centred, over what lies around.
TEST_F(MidnightControlsTest, OpenVoiceNoteHangsUnderTheRowWhole)
{
    FakeVoice voice;
    voice.s.joined = true;
    voice.s.available = true;
    voice.s.processing = "HEADPHONES \u00b7 NO ECHO CANCELLATION NEEDED";
    for (const QSize size : {QSize(420, 160), QSize(240, 160)}) {
        QWidget host;
        host.setAttribute(Qt::WA_DontShowOnScreen);
        host.resize(size);
        // A child of the host, which is made anew for each size and deletes the key at the end of
        // the pass.
        auto* key = new MidnightOpenVoiceKey(voice, "Ana", nullptr, &host);
        key->setReduceMotion(true);
        key->refresh();
        host.show();
        key->adjustSize();
        key->move((size.width() - key->width()) / 2, 30);
        QCoreApplication::processEvents();
        QLabel* note = key->processingNote();
        ASSERT_NE(note, nullptr);
        EXPECT_TRUE(note->isVisible());
        EXPECT_EQ(note->parentWidget(), &host) << "outside the key, so it is never cut to the key";
        ASSERT_FALSE(key->keys().empty());
        QWidget* first = key->keys().front();
        QWidget* last = key->keys().back();
        // The first y below the row. QRect::bottom() is the last row inside, hence the + 1 in the
        // checks: a key 44 high at y 30 has bottom() 73 and its row ends at 74.
        const int rowBottom = last->mapTo(&host, QPoint(0, last->height())).y();
        EXPECT_EQ(key->geometry().bottom() + 1, rowBottom) << "the note takes no layout space";
        EXPECT_EQ(note->geometry().bottom() + 1, rowBottom + 18);
        EXPECT_GE(note->width(), note->sizeHint().width()) << "drawn whole";
        // Midway between the first key's left edge and the last key's right edge, in host
        // coordinates. The check allows 2 px for integer halving.
        const int rowCentre = (first->mapTo(&host, QPoint(0, 0)).x() + last->mapTo(&host, QPoint(last->width(), 0)).x()) / 2;
        EXPECT_NEAR(note->geometry().center().x(), rowCentre, 2);
        shoot(host, size + QSize(32, 32), "open-voice-note-" + std::to_string(size.width()));

        voice.s.processing.reset();
        key->refresh();
        EXPECT_FALSE(note->isVisible());
        // Put back because both sizes share one voice, and the next pass starts by expecting the
        // note.
        voice.s.processing = "HEADPHONES \u00b7 NO ECHO CANCELLATION NEEDED";
        key->hide();
        EXPECT_FALSE(note->isVisible()) << "it goes with its key";
    }
}

// "Camera on" and the panel's other switches: a click or the space key turns it, the track
// fills with its tint while on and it dims when disabled.
TEST_F(MidnightControlsTest, ToggleTurnsOnClickAndKey)
{
    MidnightToggle toggle(settingsToggleTint());
    toggle.setAttribute(Qt::WA_DontShowOnScreen);
    toggle.resize(toggle.sizeHint());
    toggle.show();
    std::vector<bool> seen;
    // toggled fires only on a real change, so the list compared below holds one entry per turn:
    // true for the click, false for the space key.
    QObject::connect(&toggle, &QAbstractButton::toggled, [&](bool on) { seen.push_back(on); });
    QTest::mouseClick(&toggle, Qt::LeftButton);
    EXPECT_TRUE(toggle.isChecked());
    const QImage on = test::renderOver(toggle, Qt::black);
    // Sampled 8 px from the left end, where the track is uncovered while the knob sits at the
    // right.
    EXPECT_LT(test::channelDistance(on.pixelColor(8, on.height() / 2), qColor(settingsToggleTint())), 40);
    QTest::keyClick(&toggle, Qt::Key_Space);
    EXPECT_FALSE(toggle.isChecked());
    EXPECT_EQ(seen, (std::vector<bool>{true, false}));
    const QImage off = test::renderOver(toggle, Qt::black);
    EXPECT_GT(test::channelDistance(off.pixelColor(off.width() - 8, off.height() / 2), qColor(settingsToggleTint())), 100)
        << "off, the track is dark where the knob is not";
    toggle.setEnabled(false);
    QTest::mouseClick(&toggle, Qt::LeftButton);
    EXPECT_FALSE(toggle.isChecked()) << "a disabled switch does not turn";
    toggle.hide();
    shoot(toggle, {76, 58}, "toggle-off-disabled");
}

// Plain Qt widgets under the kit's widget style sheet (as the app's window sets it) draw dark
// on the Midnight backdrop: no light scroll bar track, check box or push button shows through.
TEST_F(MidnightControlsTest, PlainQtWidgetsTakeTheMidnightLook)
{
    for (const QSize size : {QSize(360, 240), QSize(220, 160)}) {
        QWidget page;
        page.setStyleSheet(midnightWidgetStyleSheet());
        auto* column = new QVBoxLayout(&page);
        auto* scroll = new QScrollArea;
        auto* tall = new QWidget;
        // Taller than either page, so there is always something to scroll.
        tall->setMinimumHeight(600);
        scroll->setWidget(tall);
        scroll->setFrameShape(QFrame::NoFrame);
        scroll->viewport()->setAutoFillBackground(false);
        scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
        column->addWidget(scroll, 1);
        auto* box = new QCheckBox("Remember");
        column->addWidget(box);
        auto* back = new QPushButton("Back to main screen");
        column->addWidget(back);
        page.setAttribute(Qt::WA_DontShowOnScreen);
        page.resize(size);
        page.show();
        QCoreApplication::processEvents();
        const QImage image = shoot(page, size + QSize(32, 32), "plain-widgets-" + std::to_string(size.width()));
        // The brightest pixel of each piece's area stays far from Qt's light default (near white).
        const auto brightestIn = [&](QWidget* w) {
            // shoot places the page at (16, 16) in the picture, so page coordinates shift by that
            // much: a piece at (10, 100) is searched from (26, 116).
            const QRect r(w->mapTo(&page, QPoint(0, 0)) + QPoint(16, 16), w->size());
            int best = 0;
            for (int y = r.top(); y <= r.bottom(); ++y)
                for (int x = r.left(); x <= r.right(); ++x)
                    if (image.rect().contains(x, y)) best = std::max(best, qGray(image.pixel(x, y)));
            return best;
        };
        EXPECT_LT(brightestIn(scroll->verticalScrollBar()), 140) << "scroll bar";
        // This area takes in the label as well as the face, so the limit is loose. The sample near
        // the left edge below tests the face alone.
        EXPECT_LT(brightestIn(back), 240) << "push button: no white face";
        QImage button = back->grab().toImage();
        EXPECT_LT(qGray(button.pixel(4, button.height() / 2)), 120) << "the button's face is dark";
    }
}

TEST_F(MidnightControlsTest, SettingsGroupsAndRows)
{
    SettingsGroup plain("Quality", std::nullopt);
    EXPECT_EQ(plain.partCount(), 2); // no footer line
    auto* group = new SettingsGroup("Camera", QString("The camera the stream starts with."));
    std::unique_ptr<SettingsGroup> owner(group);
    EXPECT_EQ(group->partCount(), 3);
    auto* row = new SettingsRow("Camera", QString("FaceTime HD Camera with a very long name indeed"), "chevron.right");
    group->addRow(row);
    group->addRow(new SettingsDivider);
    auto* disabled = new SettingsRow("Microphone", std::nullopt, "chevron.right");
    disabled->setEnabled(false);
    group->addRow(disabled);
    group->setAttribute(Qt::WA_DontShowOnScreen);
    // Narrow enough that the long camera name cannot fit beside its title, which the ellipsis
    // check below relies on.
    group->resize(320, 220);
    group->show();
    QCoreApplication::processEvents();
    EXPECT_GE(row->height(), 50);
    EXPECT_TRUE(row->shownValue().endsWith(QChar(0x2026))) << row->shownValue().toStdString(); // cut to one line
    EXPECT_EQ(settingsToggleTint().packed(), 0x9EDBBFu);

    // Disabled rows are drawn at 0.45: the title's brightest pixel drops accordingly.
    const auto brightest = [](QWidget& w) {
        // Only the left half is scanned, to keep to the title and leave out the chevron at the
        // right. Over black, opacity scales a pixel directly: a brightest green of 200 becomes 90
        // at 0.45.
        const QImage image = test::renderOver(w, Qt::black);
        int best = 0;
        for (int y = 0; y < image.height(); ++y)
            for (int x = 0; x < image.width() / 2; ++x)
                best = std::max(best, qGreen(image.pixel(x, y)));
        return best;
    };
    // The same title, symbol and size as the disabled row, so the two pictures differ only by the
    // enabled state.
    SettingsRow on("Microphone", std::nullopt, "chevron.right");
    on.resize(300, 50);
    disabled->resize(300, 50);
    EXPECT_NEAR(brightest(*disabled), 0.45 * brightest(on), 4);
    group->hide();
    shoot(*group, {352, 252}, "settings-group");
    group->resize(240, 220);
    // 272 x 252 less the margins is the 240 x 220 just set.
    shoot(*group, {272, 252}, "settings-group-narrow");
}

} // namespace
} // namespace velmora
