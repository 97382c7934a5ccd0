// Window titles are other programs' text (a browser's carries the page's title). Here they
// come the way they do on a desktop: X clients on a private Xvfb name their windows with the
// hostile names, the X11 backend reads the titles from the server, and the picker lists them.
// Every entry and its tooltip show the characters, and nothing in the dialog reads markup.
#include "Velmora/capture/picker/QtScreenContentSharingPicker.h"
#include "Velmora/capture/picker/ScreenPickerDialog.h"
#include "Velmora/platform/x11/X11ScreenCaptureBackend.h"
#include "tests/media/display/OffscreenApplication.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/XvfbServer.h"
#include "tests/ui/midnight/HostileText.h"

#include <QApplication>
#include <QListWidget>

#include <gtest/gtest.h>


namespace velmora {
namespace {

using namespace std::chrono_literals;

const std::string patternClient = std::string(VELMORA_BINARY_DIR) + "/tests/support/x11/velmora-test-pattern-window";

TEST(ScreenPickerWindowTitles, TitlesReadFromTheXServerAreShownAsText)
{
    // The dialog is drawn offscreen in this process; the windows live on the test's Xvfb.
    test::ensureApplication();
    if (!test::XvfbServer::available()) GTEST_SKIP() << "Xvfb is not installed (package xvfb)";
    test::XvfbServer xvfb(1280, 720);
    ASSERT_TRUE(xvfb.ok()) << xvfb.failure();

    const auto names = test::hostileNames();
    std::vector<std::unique_ptr<test::ChildProcess>> windows;
    for (std::size_t k = 0; k < names.size(); ++k) {
        SCOPED_TRACE(names[k].what);
        const std::string at = std::to_string(10 + 20 * k);
        test::ChildProcess::Options options;
        options.stdoutPipe = true;
        options.stdinPipe = true;
        options.environment = {"DISPLAY=" + xvfb.display()};
        windows.push_back(std::make_unique<test::ChildProcess>(
            std::vector<std::string>{patternClient, "--window", names[k].text, at, at, "200", "100"}, options));
        ASSERT_EQ(windows.back()->readLine(60s).value_or("").rfind("ready ", 0), 0u) << "the window did not appear";
    }

    X11ScreenCaptureBackend backend(xvfb.display());
    QtScreenContentSharingPicker picker(backend);
    picker.setActive(true);
    picker.present();
    ScreenPickerDialog* dialog = picker.dialog();
    ASSERT_NE(dialog, nullptr);
    QApplication::processEvents();
    for (const auto& name : names) {
        SCOPED_TRACE(name.what);
        // The backend reads the first 4 KiB of a title (the 10 kB one is cut there).
        const QString title = QString::fromStdString(name.text.substr(0, 4096));
        const QListWidgetItem* entry = nullptr;
        for (int i = 0; i < dialog->list()->count(); ++i)
            if (dialog->list()->item(i)->text() == title) entry = dialog->list()->item(i);
        ASSERT_NE(entry, nullptr) << "no entry shows the title as it is";
        EXPECT_EQ(test::toolTipShows(entry->toolTip()).simplified(),
                  ("Window: " + title + QString::fromUtf8(" (200 \u00D7 100)")).simplified());
    }
    test::expectNothingInterpreted(*dialog);
    dialog->reject();
    QApplication::processEvents();
}

} // namespace
} // namespace velmora
