// The Qt save panel, offscreen: it asks what the saver asks and answers once.
#include "Velmora/recording/ui/QtSavePanel.h"

#include "tests/support/TemporaryDirectory.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QFileDialog>

namespace velmora {
namespace {

// Presents the save panel twice, once accepted and once rejected, and checks that each round gives
// exactly one answer. present hands back no pointer to the dialog, so openPanel searches the
// application's top-level widgets for a visible one with the panel's object name. The callback
// appends to a vector rather than setting a value, so a repeated answer shows up as a second
// element.
QFileDialog* openPanel()
{
    for (QWidget* w : QApplication::topLevelWidgets())
        if (auto* d = qobject_cast<QFileDialog*>(w); d && d->objectName() == "velmora.savePanel" && d->isVisible()) return d;
    return nullptr;
}

TEST(QtSavePanel, AsksAndAnswersOnce)
{
    // Qt picks its platform plugin while QApplication is constructed, so this has to come first;
    // offscreen needs no display.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    int argc = 1;
    char name[] = "test";
    // QApplication keeps using argc and argv, so they are declared before app and outlive it.
    char* argv[] = {name, nullptr};
    QApplication app(argc, argv);
    test::TemporaryDirectory dir;
    struct Case {
        const char* name;
        bool accept;
    };
    for (const auto& c : {Case{"confirm", true}, Case{"cancel", false}}) {
        SCOPED_TRACE(c.name);
        QtSavePanel panel;
        SavePanel::Request request{"Save Recording", "Choose where to save the recorded clip.", true, "mp4", dir.path(),
                                   "kivo-camera-1.mp4"};
        std::vector<std::optional<std::filesystem::path>> answers;
        panel.present(request, [&](std::optional<std::filesystem::path> chosen) { answers.push_back(chosen); });
        QFileDialog* dialog = openPanel();
        ASSERT_NE(dialog, nullptr);
        EXPECT_EQ(dialog->windowTitle(), "Save Recording");
        EXPECT_EQ(dialog->acceptMode(), QFileDialog::AcceptSave);
        EXPECT_EQ(dialog->directory().absolutePath().toStdString(), dir.path().string());
        EXPECT_TRUE(dialog->nameFilters().join(";").contains("*.mp4"));
        QDialog* asDialog = dialog; // accept() is public on QDialog
        if (c.accept) asDialog->accept();
        else asDialog->reject();
        // Runs queued events before counting, so an answer that arrives late, or a second one, is
        // counted too.
        QApplication::processEvents();
        ASSERT_EQ(answers.size(), 1u);
        if (c.accept) {
            ASSERT_TRUE(answers[0].has_value());
            EXPECT_EQ(*answers[0], dir.path() / "kivo-camera-1.mp4");
        } else {
            EXPECT_FALSE(answers[0].has_value());
        }
    }
}

} // namespace
} // namespace velmora
