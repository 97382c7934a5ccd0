/*
 * These tests run the Qt screen picker on the offscreen platform against a fake backend and act as
 * the user through the dialog's list and buttons. The fixture lists one display and two windows,
 * one of them owned by an excluded process, and a recording observer collects what the picker
 * reports. A test calls present(), works on the dialog, then checks the observer. Closed dialogs
 * are deleted later by the event loop, so tests that present again and expect a fresh state
 * process events first.
 */
#include "Velmora/capture/picker/QtScreenContentSharingPicker.h"

#include "Velmora/capture/picker/ScreenPickerDialog.h"
#include "tests/support/FakeScreenCapture.h"
#include "tests/ui/midnight/HostileText.h"

#include <QApplication>
#include <QListWidget>
#include <QPushButton>

#include <gtest/gtest.h>

#include <cstdlib>

namespace velmora {
namespace {

QApplication& app()
{
    // QApplication keeps references to argc and argv, so they are static and outlive this call.
    static int argc = 1;
    static char name[] = "picker-tests";
    static char* argv[] = {name, nullptr};
    ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
    // Built on the first call, after the platform variable is set, and shared by all tests because
    // Qt allows one application object per process.
    static QApplication instance(argc, argv);
    return instance;
}

struct RecordingObserver : ScreenContentSharingPickerObserver {
    std::vector<ScreenContentFilter> chosen;
    int cancels = 0;
    std::vector<Error> failures;
    void contentSharingPickerDidUpdate(const ScreenContentFilter& f) override { chosen.push_back(f); }
    void contentSharingPickerDidCancel() override { ++cancels; }
    void contentSharingPickerStartDidFail(const Error& e) override { failures.push_back(e); }
};

class PickerFixture : public ::testing::Test {
protected:
    void SetUp() override
    {
        app();
        // Tests rely on this order: the display is row 0 and the editor row 1. The last window
        // belongs to process 77, which the configuration below excludes.
        backend_.content = {
            {ScreenContent::Kind::display, 0, "HDMI-1", 0, 0, 1920, 1080, 0},
            {ScreenContent::Kind::window, 0x400001, "Editor", 10, 10, 800, 600, 4242},
            {ScreenContent::Kind::window, 0x400002, "Our own window", 0, 0, 400, 300, 77},
        };
        picker_ = std::make_unique<QtScreenContentSharingPicker>(backend_);
        observer_ = std::make_shared<RecordingObserver>();
        picker_->addObserver(observer_);
        picker_->addObserver(observer_); // once only
        ScreenContentSharingPickerConfiguration configuration;
        configuration.excludedProcessIDs = {77};
        picker_->setDefaultConfiguration(configuration);
        picker_->setActive(true);
    }
    // The picker was built on backend_, so it goes first.
    void TearDown() override { picker_.reset(); }

    // Needs an open dialog, so present() must have been called.
    QStringList titles() const
    {
        QStringList t;
        for (int i = 0; i < picker_->dialog()->list()->count(); ++i) t << picker_->dialog()->list()->item(i)->text();
        return t;
    }

    test::FakeScreenCaptureBackend backend_;
    std::unique_ptr<QtScreenContentSharingPicker> picker_;
    std::shared_ptr<RecordingObserver> observer_;
};

TEST_F(PickerFixture, ListsDisplaysAndWindowsWithThumbnailsLeavingOutExcludedProcesses)
{
    picker_->present();
    ASSERT_TRUE(picker_->dialog());
    EXPECT_TRUE(picker_->dialog()->isVisible());
    EXPECT_EQ(titles(), (QStringList{"HDMI-1", "Editor"}));
    for (int i = 0; i < 2; ++i) EXPECT_FALSE(picker_->dialog()->list()->item(i)->icon().isNull());
    // Nothing is selected yet, so there is nothing to share.
    EXPECT_FALSE(picker_->dialog()->shareButton()->isEnabled());
    // Presenting again while open keeps the one dialog.
    auto* first = picker_->dialog();
    picker_->present();
    EXPECT_EQ(picker_->dialog(), first);
}

// Window titles are other programs' text (a browser's carries the page's title): the entry and
// its tooltip show the characters; a tooltip read as rich text would load an <img> of a device
// file, hide text behind a comment or open a link.
TEST_F(PickerFixture, WindowTitlesAreShownAsText)
{
    for (const auto& name : test::hostileNames()) {
        SCOPED_TRACE(name.what);
        const QString title = QString::fromStdString(name.text);
        // Entry 1 is the editor window, shown in row 1. The change is made before present(), which
        // lists the content anew.
        backend_.content[1].title = name.text;
        picker_->present();
        ASSERT_TRUE(picker_->dialog());
        const QListWidgetItem* entry = picker_->dialog()->list()->item(1);
        EXPECT_EQ(entry->text(), title);
        const QString tip = entry->toolTip();
        // Both sides have their whitespace collapsed, so line breaks and runs of spaces in a title
        // don't decide the comparison.
        EXPECT_EQ(test::toolTipShows(tip).simplified(), ("Window: " + title + " (800 \u00D7 600)").simplified());
        picker_->dialog()->reject();
        // Lets the closed dialog be deleted before the next name is presented.
        QApplication::processEvents();
    }
}

TEST_F(PickerFixture, ChoosingAWindowReportsItsFilterOnce)
{
    picker_->present();
    picker_->dialog()->list()->setCurrentRow(1);
    EXPECT_TRUE(picker_->dialog()->shareButton()->isEnabled());
    picker_->dialog()->shareButton()->click();
    // The observer was added twice in SetUp, so a count of one also shows that the second
    // registration had no effect.
    ASSERT_EQ(observer_->chosen.size(), 1u);
    EXPECT_EQ(observer_->chosen[0].content, backend_.content[1]);
    EXPECT_EQ(observer_->cancels, 0);
}

TEST_F(PickerFixture, CancelOrDeactivationReportCancelOrNothing)
{
    picker_->present();
    picker_->dialog()->reject();
    EXPECT_EQ(observer_->cancels, 1);
    EXPECT_TRUE(observer_->chosen.empty());

    // Made inactive while open: the dialog closes and nothing is reported.
    picker_->present();
    // A row is selected first, so the checks show that deactivation doesn't report a pending
    // choice.
    picker_->dialog()->list()->setCurrentRow(0);
    picker_->setActive(false);
    // Still the one cancel from the reject() above.
    EXPECT_EQ(observer_->cancels, 1);
    EXPECT_TRUE(observer_->chosen.empty());
    // An inactive picker presents nothing.
    QApplication::processEvents(); // deferred deletion of the closed dialog
    picker_->present();
    EXPECT_FALSE(picker_->dialog());
}

TEST_F(PickerFixture, ModesAndRemovedObservers)
{
    ScreenContentSharingPickerConfiguration displaysOnly;
    displaysOnly.allowsSingleWindow = false;
    // This replaces the fixture's configuration, including its excluded process, so both windows
    // are missing because of the mode alone.
    picker_->setDefaultConfiguration(displaysOnly);
    picker_->present();
    EXPECT_EQ(titles(), (QStringList{"HDMI-1"}));
    // Observers are removed by address. The fixture still owns this one, so its counter can be
    // read afterwards.
    picker_->removeObserver(observer_.get());
    picker_->dialog()->reject();
    EXPECT_EQ(observer_->cancels, 0);
}

TEST_F(PickerFixture, ListingFailureIsReported)
{
    // Returns an error instead of a list. It is declared before the picker that uses it and
    // therefore outlives it.
    struct FailingBackend : test::FakeScreenCaptureBackend {
        Result<std::vector<ScreenContent>> shareableContent() override { return Error{"X11", 1, "Cannot open the X display :9."}; }
    } failing;
    QtScreenContentSharingPicker picker(failing);
    picker.addObserver(observer_);
    picker.setActive(true);
    picker.present();
    // A failed listing opens no dialog, and the backend's message reaches the observer unchanged.
    EXPECT_FALSE(picker.dialog());
    ASSERT_EQ(observer_->failures.size(), 1u);
    EXPECT_EQ(observer_->failures[0].message, "Cannot open the X display :9.");
}

} // namespace
} // namespace velmora
