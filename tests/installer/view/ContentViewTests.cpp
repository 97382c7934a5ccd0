// The installer's window drawn offscreen: the launch arguments drive it, the keys are off
// while a step runs, the status line stops at three lines (the whole text its tooltip), and a screenshot of each main state
// goes to <build>/tests/installer/screenshots/ for a person to look at.
#include "Velmora/ui/midnight/MidnightKeyButton.h"
#include "Velmora/ui/midnight/MidnightPlainText.h"
#include "base/MainQueue.h"
#include "installer/app/view/ContentView.h"
#include "installer/model/VirtualDeviceInstaller.h"
#include "tests/installer/support/InstallerFakes.h"
#include "tests/support/TemporaryDirectory.h"
#include "tests/support/qt/ApplicationEnd.h"

#include <QApplication>
#include <QDir>
#include <QImage>
#include <QLabel>

#include <gtest/gtest.h>

namespace velmora {
namespace {

using L = InstallerLocations;

// Widgets need a QApplication, and a process can hold just one, so the static initializer builds
// it on the first call and later calls reuse it.
void ensureApplication()
{
    static QApplication* app = [] {
        // Qt picks its platform plugin while QApplication is constructed, so the variable has to
        // be set first; offscreen needs no display.
        qputenv("QT_QPA_PLATFORM", "offscreen");
        // QApplication keeps a reference to argc and the argv pointer for its whole life, which is
        // why they are static and not plain locals of the lambda.
        static int argc = 1;
        static char name[] = "velmora-installer-tests";
        static char* argv[] = {name, nullptr};
        return new QApplication(argc, argv);
    }();
    test::endApplicationAfterTheTests();
    (void)app;
}

class ContentViewTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ensureApplication();
        // MainQueue outlives a single test, so work still posted by an earlier one is run here,
        // before this test's installer exists.
        MainQueue::drain();
        locations = L::under(root.path());
        test::layOutApp(locations);
    }

    // Builds the installer on the fakes and a hidden view over it. The fakes are shared, so a test
    // can change an answer or read the log after this call. Each call replaces `installer`, and
    // the arguments take effect when the view is shown, not here.
    std::unique_ptr<ContentView> makeView(std::vector<std::string> arguments = {})
    {
        VirtualDeviceInstaller::Environment environment;
        environment.locations = locations;
        environment.services = services;
        environment.helper = helper;
        environment.runInBackground = work.executor();
        environment.arguments = std::move(arguments);
        installer = VirtualDeviceInstaller::make(std::move(environment));
        // With this step run, the queue is empty on return, so a later waiting() counts just what
        // the view has requested.
        work.runOne(); // the helper's status, asked on the worker at creation
        auto view = std::make_unique<ContentView>(installer);
        view->resize(760, 520);
        return view;
    }

    // Gives the install key's state and records a failure if the other two keys differ from it, so
    // one result speaks for all three. The restart key is not included.
    bool keysEnabled(const ContentView& view)
    {
        const bool install = view.installKey()->isEnabled();
        EXPECT_EQ(view.reregisterKey()->isEnabled(), install);
        EXPECT_EQ(view.uninstallKey()->isEnabled(), install);
        return install;
    }

    // The window as shown, saved as <build>/tests/installer/screenshots/<name>.png.
    QImage screenshot(ContentView& view, const std::string& name)
    {
        // Pending layout and label updates are handled first, so the grabbed picture matches the
        // state the test has just reached.
        QApplication::processEvents();
        QImage image = view.grab().toImage();
        const QString dir = QString(VELMORA_BINARY_DIR) + "/tests/installer/screenshots";
        QDir().mkpath(dir);
        EXPECT_TRUE(image.save(dir + "/" + QString::fromStdString(name) + ".png")) << name;
        return image;
    }

    test::TemporaryDirectory root;
    L locations;
    std::shared_ptr<test::FakeServiceManager> services = std::make_shared<test::FakeServiceManager>();
    std::shared_ptr<test::FakeAudioHelper> helper = std::make_shared<test::FakeAudioHelper>();
    // Declared before `installer`, so it is destroyed after it: the executor handed to the
    // installer captures a pointer to this object.
    test::HeldWork work;
    std::shared_ptr<VirtualDeviceInstaller> installer;
};

// Text shown in a label of the window, anywhere.
bool shows(const ContentView& view, const std::string& text)
{
    // The search is recursive and compares the whole text exactly. It does not ask whether a label
    // is visible, so a hidden label with the text counts too.
    for (const auto* label : view.findChildren<QLabel*>()) {
        if (label->text().toStdString() == text) return true;
    }
    return false;
}

// Counts the labels holding exactly this text, each match adding 1. A driver row stands both under
// the keys and in the grid, so a consistent window gives 2, and 1 would mean that one of the
// places was not updated.
int showing(const ContentView& view, const std::string& text)
{
    int count = 0;
    for (const auto* label : view.findChildren<QLabel*>()) count += label->text().toStdString() == text;
    return count;
}

// The restart key shows only while the helper says a PipeWire restart finishes its step, and a
// click on it restarts PipeWire.
TEST_F(ContentViewTest, TheRestartKeyShowsWhereARestartIsNeeded)
{
    // The answer is a success whose text still asks for a PipeWire restart; that is the case in
    // which the key has to appear.
    helper->uninstallAnswer =
        HelperAnswer::reply(true, "Audio plugin removed, but PipeWire still runs Velmora Audio. Restart PipeWire to unload it.");
    auto view = makeView();
    view->show();
    EXPECT_FALSE(view->restartPipeWireKey()->isVisible());
    view->uninstallKey()->click();
    work.runAll();
    ASSERT_TRUE(view->restartPipeWireKey()->isVisible());
    screenshot(*view, "installer-restart-offered");
    view->restartPipeWireKey()->click();
    work.runAll();
    EXPECT_FALSE(view->restartPipeWireKey()->isVisible());
    EXPECT_TRUE(shows(*view, "PipeWire restarted: Velmora Audio follows what is installed now."));
    // The fake logs a restart as the verb followed by the units joined with spaces, so this checks
    // all three units, their order and that they went in a single call.
    EXPECT_EQ(services->calls().back(), "restart pipewire.service pipewire-pulse.service wireplumber.service");
}

TEST_F(ContentViewTest, MainStatesWithScreenshots)
{
    auto view = makeView();
    view->show();
    EXPECT_TRUE(keysEnabled(*view));
    EXPECT_TRUE(shows(*view, "Ready to install A/V outputs."));
    EXPECT_TRUE(shows(*view, "Driver Status"));
    EXPECT_EQ(showing(*view, "Audio plugin missing"), 2) << "each row shows under the keys and in the grid";
    const QImage ready = screenshot(*view, "installer-ready");
    EXPECT_EQ(ready.size(), QSize(760, 520));

    // The click only queues the step in `work`. Until runAll() the window stays in its busy state,
    // which is what the next checks and the screenshot rely on.
    view->installKey()->click();
    EXPECT_FALSE(keysEnabled(*view)) << "a step runs";
    EXPECT_TRUE(shows(*view, "Setting up A/V outputs..."));
    screenshot(*view, "installer-busy");

    work.runAll();
    EXPECT_TRUE(keysEnabled(*view));
    EXPECT_EQ(showing(*view, "✓ Bridge video extension ready"), 2);
    EXPECT_EQ(showing(*view, "✓ Audio plugin ready"), 2);
    EXPECT_EQ(showing(*view, "✓ Audio helper ready"), 2);
    EXPECT_TRUE(shows(*view, "Setting up audio devices... other audio apps may briefly pause."));
    const QImage installed = screenshot(*view, "installer-installed");
    EXPECT_NE(installed, ready);

    // The fake reads its answer when the step runs, so setting it before the click is enough to
    // make this removal fail.
    helper->uninstallAnswer = HelperAnswer::reply(false, "Audio plugin removal failed: Permission denied");
    view->uninstallKey()->click();
    work.runAll();
    EXPECT_TRUE(shows(*view, "Audio plugin removal failed: Permission denied"));
    EXPECT_EQ(showing(*view, "Audio plugin failed"), 2);
    screenshot(*view, "installer-removal-failed");

    // The second removal starts from the failed state and shows that a failure does not block
    // another try.
    helper->uninstallAnswer = HelperAnswer::reply(true, "Audio plugin removed. Restart PipeWire to unload it.");
    view->uninstallKey()->click();
    work.runAll();
    EXPECT_EQ(showing(*view, "Bridge video extension removed"), 2);
    EXPECT_EQ(showing(*view, "Audio helper missing"), 2);
    screenshot(*view, "installer-removed");
}

// The fault: a status line longer than three lines lost its end (an error's path, what to do
// next) with nothing to show it. The third line now ends with an ellipsis, everything on the
// label fits its three lines, and the whole text, markup shown as written, is its tooltip. A
// text that fits is shown as it is, without a tooltip.
TEST_F(ContentViewTest, ALongStatusLineStopsAtTheThirdLineAndKeepsItsEndInTheTooltip)
{
    // `cut` says whether the answer is too long for three lines, and so which of the two outcomes
    // below is expected.
    struct Case {
        const char* name;
        std::string answer;
        bool cut;
    };
    const Case cases[] = {
        {"long", "Audio plugin install failed: the module could not be copied into the library folder because the "
                 "folder is on a file system mounted read-only, and the old module stays in place until the folder "
                 "can be written again; ask the administrator to remount /usr/lib/<pipewire>/modules and press "
                 "Install again.",
         true},
        {"short", "Audio plugin install failed: Permission denied", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        helper->installAnswer = HelperAnswer::reply(false, c.answer);
        auto view = makeView();
        view->show();
        view->installKey()->click();
        work.runAll();
        // The label's size is read next, so the layout requests caused by the new text must be
        // handled first.
        QApplication::processEvents();
        const QLabel* status = view->statusLabel();
        const int lines = status->fontMetrics().lineSpacing();
        EXPECT_EQ(status->width(), 300);
        // height() is the room the label got, while heightForWidth() is the room its text needs at
        // that width. Checking both rules out a label that is small enough only because its text
        // is clipped.
        EXPECT_LE(status->height(), 3 * lines);
        EXPECT_LE(status->heightForWidth(300), 3 * lines) << "what the label holds is cut by its height";
        if (c.cut) {
            EXPECT_TRUE(status->text().endsWith(QChar(0x2026))) << status->text().toStdString();
            // The tooltip must hold the uncut answer. The long case contains <pipewire>, which
            // would vanish as an unknown tag if it were not escaped.
            EXPECT_EQ(status->toolTip(), plainToolTip(QString::fromStdString(c.answer)));
            EXPECT_TRUE(status->toolTip().contains("&lt;pipewire&gt;")) << "markup is shown as written";
            screenshot(*view, "installer-long-status");
        } else {
            EXPECT_EQ(status->text().toStdString(), c.answer);
            EXPECT_TRUE(status->toolTip().isEmpty());
        }
    }
}

// statusLine, keysEnabled and stepsWaiting describe the moment right after show(), while the
// requested steps are still held. The name becomes part of the test's name and of the screenshot's
// file name.
struct LaunchCase {
    const char* name;
    std::vector<std::string> arguments;
    const char* statusLine;
    bool keysEnabled;
    std::size_t stepsWaiting;
};

class LaunchArguments : public ContentViewTest, public ::testing::WithParamInterface<LaunchCase> {};

TEST_P(LaunchArguments, AreHandledEachTimeTheContentIsShown)
{
    const auto& c = GetParam();
    auto view = makeView(c.arguments);
    EXPECT_EQ(work.waiting(), 0u) << "nothing is requested before the window shows";
    view->show();
    EXPECT_TRUE(shows(*view, c.statusLine));
    EXPECT_EQ(keysEnabled(*view), c.keysEnabled);
    EXPECT_EQ(work.waiting(), c.stepsWaiting);
    screenshot(*view, std::string("installer-launch-") + c.name);
    // Whatever the arguments started, the keys must be on again once the steps have finished. It
    // also empties the queue, so the count after the second show() starts from zero.
    work.runAll();
    EXPECT_TRUE(keysEnabled(*view));

    view->hide();
    view->show(); // shown again: the arguments are handled again
    EXPECT_EQ(work.waiting(), c.stepsWaiting);
    work.runAll();
}

// Uninstall alone turns the keys off and queues two steps. With both arguments the expected values
// equal those of postinstall alone, one step and keys on, so postinstall wins and no removal is
// started.
INSTANTIATE_TEST_SUITE_P(
    Installer, LaunchArguments,
    ::testing::Values(LaunchCase{"none", {}, "Ready to install A/V outputs.", true, 0},
                      LaunchCase{"postinstall", {"--velmora-postinstall"}, "Requesting Velmora Camera activation...", true, 1},
                      LaunchCase{"uninstall", {"--velmora-uninstall"}, "Removing Velmora drivers...", false, 2},
                      LaunchCase{"both", {"--velmora-postinstall", "--velmora-uninstall"},
                                 "Requesting Velmora Camera activation...", true, 1}),
    [](const auto& param) { return std::string(param.param.name); });

} // namespace
} // namespace velmora
