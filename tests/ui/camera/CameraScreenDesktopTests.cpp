// The camera screen on a desktop, offscreen with real pointer moves and clicks: a move over the
// window brings the hidden chrome back, the pointer resting on a key keeps it there, so the
// first click on the key does its work; at rest over the picture the chrome hides again after
// its 4 s. A viewer's long chat line shows as its start on a toast of bounded size.
// Screenshots in <build>/tests/ui/camera/screenshots/.
#include "Velmora/ui/camera/CameraControlBar.h"
#include "Velmora/ui/camera/CameraScreenView.h"
#include "Velmora/ui/camera/CameraToastView.h"
#include "Velmora/ui/camera/model/CameraScreenModel.h"
#include "Velmora/ui/midnight/MidnightKeyButton.h"
#include "base/PeerText.h"
#include "tests/support/clock/TestClock.h"
#include "tests/ui/camera/model/FakeCameraScreenServices.h"
#include "tests/ui/midnight/MidnightTestSupport.h"
#include "tests/ui/midnight/PointerLeave.h"

#include <memory>

#include <QApplication>
#include <QDir>
#include <QLabel>
#include <QPainter>
#include <QTest>

#include <gtest/gtest.h>

namespace velmora {
namespace {

using Role = ControlBarKey::Role;

class CameraScreenPointer : public ::testing::TestWithParam<QSize> {
protected:
    void SetUp() override
    {
        test::ensureMidnightApplication();
        in.record = test::openShareRecord();
        in.isCaptureReady = true;
        in.currentCameraID = "cam-a";
        in.isStreaming = true;
        in.sharingState = CameraSharingState::live;
        model = std::make_unique<CameraScreenModel>(
            CameraScreenModel::Dependencies{&clock, [](std::function<void()> work) { work(); }, &services});
        CameraScreenView::Parts parts;
        auto* picture = new QLabel;
        picture->setAutoFillBackground(true);
        picture->setStyleSheet("background: rgb(96, 110, 128);");
        parts.picture = picture;
        parts.reduceMotion = true;
        view = std::make_unique<CameraScreenView>(*model, parts);
        model->onChange = [this] { view->refresh(); };
        view->resize(GetParam());
        model->appear(in);
        view->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(view.get()));
        settle();
    }
    void settle()
    {
        QApplication::processEvents();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
    void shot(const std::string& name)
    {
        settle();
        test::settleBackdrops(*view);
        const QString dir = QString(VELMORA_BINARY_DIR) + "/tests/ui/camera/screenshots";
        QDir().mkpath(dir);
        EXPECT_TRUE(view->grab().save(QString("%1/pointer-%2-%3x%4.png")
                                          .arg(dir, QString::fromStdString(name))
                                          .arg(view->width())
                                          .arg(view->height())));
    }
    /// A point of the picture far from every piece of chrome.
    QPoint onThePicture() const { return {view->width() / 2, view->height() / 3}; }

    TestClock clock;
    test::FakeCameraScreenServices services;
    CameraScreenInputs in;
    std::unique_ptr<CameraScreenModel> model;
    std::unique_ptr<CameraScreenView> view;
};

TEST_P(CameraScreenPointer, AMoveBringsTheChromeBackAndTheFirstClickOnAKeyWorks)
{
    ASSERT_FALSE(view->chromeShown()) << "a live share starts with its chrome hidden";
    shot("hidden");

    QTest::mouseMove(view.get(), onThePicture());
    settle();
    ASSERT_TRUE(view->chromeShown()) << "a move over the window brings the chrome back";
    MidnightKeyButton* pause = view->controlBar()->key(Role::pause);
    ASSERT_TRUE(pause && pause->isVisible());
    shot("revealed");

    // Resting on the key: the 4 s pass, the chrome stays, the first click does its work.
    QTest::mouseMove(pause, pause->rect().center());
    clock.advance(std::chrono::seconds(5));
    settle();
    EXPECT_TRUE(view->chromeShown()) << "the pointer resting on a key keeps the chrome";
    ASSERT_TRUE(pause->isVisible());
    services.calls.clear();
    QTest::mouseClick(pause, Qt::LeftButton);
    EXPECT_EQ(services.calls, (std::vector<std::string>{"pauseSharing"})) << "the first click on the key did its work";

    // At rest over the picture, the chrome goes after its 4 s (a move meanwhile starts them again).
    QTest::mouseMove(view.get(), onThePicture());
    clock.advance(std::chrono::seconds(4));
    settle();
    clock.advance(std::chrono::seconds(4));
    settle();
    EXPECT_FALSE(view->chromeShown());
}

// The pointer leaving the window neither hides the chrome at once nor holds it: the 4 s count
// from the leave, also when the pointer left from a key that was keeping the chrome; hidden
// chrome stays hidden.
TEST_P(CameraScreenPointer, LeavingTheWindowRestartsTheHideTimer)
{
    const auto advance = [this](std::chrono::milliseconds d) {
        clock.advance(d);
        settle();
    };
    QTest::mouseMove(view.get(), onThePicture());
    settle();
    ASSERT_TRUE(view->chromeShown());
    advance(std::chrono::milliseconds(3000));
    test::pointerLeavesWindow(*view);
    EXPECT_TRUE(view->chromeShown()) << "leaving does not hide the chrome at once";
    shot("left");
    advance(std::chrono::milliseconds(3900));
    EXPECT_TRUE(view->chromeShown()) << "4 s counted from the leave";
    advance(std::chrono::milliseconds(200));
    EXPECT_FALSE(view->chromeShown()) << "and no longer: the move before the leave does not start them again";

    test::pointerLeavesWindow(*view);
    settle();
    EXPECT_FALSE(view->chromeShown()) << "a leave is no hand coming back";
    shot("left-hidden");

    // From a key that held the chrome: off the window, it goes 4 s later.
    QTest::mouseMove(view.get(), onThePicture() + QPoint(7, 7));
    settle();
    ASSERT_TRUE(view->chromeShown());
    MidnightKeyButton* pause = view->controlBar()->key(Role::pause);
    ASSERT_TRUE(pause && pause->isVisible());
    QTest::mouseMove(pause, pause->rect().center());
    advance(std::chrono::milliseconds(5000));
    ASSERT_TRUE(view->chromeShown());
    test::pointerLeavesWindow(*view);
    advance(std::chrono::milliseconds(3900));
    EXPECT_TRUE(view->chromeShown());
    advance(std::chrono::milliseconds(200));
    EXPECT_FALSE(view->chromeShown()) << "off the key, the chrome is no longer held";
}

// A viewer's toast on screen when the 4 s end holds the chrome; once the toast is gone, a move
// over the picture starts the count again, so the chrome does not stay over the picture.
TEST_P(CameraScreenPointer, AMoveAfterAToastHeldTheChromeLetsItHideAgain)
{
    QTest::mouseMove(view.get(), onThePicture());
    settle();
    ASSERT_TRUE(view->chromeShown());
    clock.advance(std::chrono::seconds(1));
    settle();
    CameraViewerMessage chat;
    chat.id = "c0";
    chat.senderName = "Ana";
    chat.message = "hello";
    model->enqueueOperatorToast(chat);
    settle();
    clock.advance(std::chrono::seconds(60)); // the count ended under the toast, then it went
    settle();
    ASSERT_FALSE(model->operatorToastText());
    EXPECT_TRUE(view->chromeShown()) << "the hide waits for a hand";

    QTest::mouseMove(view.get(), onThePicture() + QPoint(7, 7));
    clock.advance(std::chrono::seconds(4));
    settle();
    clock.advance(std::chrono::seconds(4));
    settle();
    EXPECT_FALSE(view->chromeShown()) << "at rest over the picture after the move, the chrome goes";
    shot("hidden-after-toast");
}

// A viewer's line of 2000 characters (what the chat keeps) covers the picture for seconds: the
// toast holds its start and an ellipsis, a few lines high.
TEST_P(CameraScreenPointer, AViewersLongLineShowsItsStartOnABoundedToast)
{
    CameraViewerMessage chat;
    chat.id = "c1";
    chat.senderName = "Ana";
    std::string words;
    while (words.size() < CameraViewerMessage::messageLimit) words += "word ";
    chat.message = cleanPeerText(words, CameraViewerMessage::messageLimit);
    model->enqueueOperatorToast(chat);
    settle();
    ASSERT_TRUE(model->operatorToastText());
    EXPECT_EQ(*model->operatorToastText(), "Ana: " + shortPeerText(words, toastTextLimit));
    EXPECT_EQ(model->operatorToastText()->size(), std::string("Ana: ").size() + 139 + std::string("\u2026").size())
        << "140 characters cut after the last whole one, no trailing space";
    CameraToastView* toast = view->operatorToast();
    ASSERT_TRUE(toast->isVisible());
    EXPECT_LT(toast->height(), 5 * toast->fontMetrics().height()) << "a few lines, not the whole screen";
    shot("long-line-toast");
}

// A line with no space in it (a pasted code, one long name) is wider than the toast: it
// breaks where it reaches the edge, so the whole of it shows on the plate, none cut off.
TEST_P(CameraScreenPointer, ARunWithoutSpacesWrapsInsideTheToast)
{
    CameraViewerMessage chat;
    chat.id = "c2";
    chat.senderName = "Ana";
    chat.message = std::string(130, 'x');
    model->enqueueOperatorToast(chat);
    settle();
    CameraToastView* toast = view->operatorToast();
    ASSERT_TRUE(toast->isVisible());
    const QString shown = toast->text();
    ASSERT_GT(toast->fontMetrics().horizontalAdvance(shown.mid(5)), 460) << "the run must be wider than a line";
    EXPECT_LE(toast->width(), 460 + 2 * 12 + 1) << "the toast keeps its width";
    EXPECT_LE(toast->geometry().right(), view->width()) << "the toast stays in the window";

    // Every character is drawn: the plate holds as much ink as the text on one long line.
    auto ink = [](const QImage& image) {
        int count = 0;
        for (int y = 0; y < image.height(); ++y)
            for (int x = 0; x < image.width(); ++x)
                if (qGray(image.pixel(x, y)) > 160) ++count;
        return count;
    };
    QImage line(toast->fontMetrics().horizontalAdvance(shown) + 20, toast->fontMetrics().height() + 10,
                QImage::Format_RGB32);
    line.fill(Qt::black);
    {
        QPainter p(&line);
        p.setFont(toast->font());
        p.setPen(Qt::white);
        p.drawText(QRect(QPoint(10, 5), line.size() - QSize(20, 10)), Qt::AlignLeft | Qt::AlignVCenter, shown);
    }
    const QImage plate = toast->grab().toImage().convertToFormat(QImage::Format_RGB32);
    // (Anti-aliasing differs a little between the lines; a cut loses about half.)
    EXPECT_GT(ink(plate), ink(line) * 3 / 4) << "part of the run is cut off";
    shot("unbroken-run-toast");
}

INSTANTIATE_TEST_SUITE_P(BothShapes, CameraScreenPointer, ::testing::Values(QSize(1000, 680), QSize(520, 820)),
                         [](const ::testing::TestParamInfo<QSize>& shape) {
                             return shape.param.width() > shape.param.height() ? "landscape" : "portrait";
                         });

} // namespace
} // namespace velmora
