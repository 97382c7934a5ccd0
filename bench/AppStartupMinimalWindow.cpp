// bench_app_startup's reference for the entry screen: the smallest Qt program that puts a
// 1000 x 680 window on screen. A program of its own, linking Qt alone, so its start-up loads
// nothing the app's binary carries. Prints "drawn" at its first paint and exits.
#include <QApplication>
#include <QEvent>
#include <QTimer>
#include <QWidget>

#include <cstdio>
#include <cstdlib>

namespace {

class FirstPaint : public QObject {
public:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (event->type() == QEvent::Paint) {
            QTimer::singleShot(0, [] {
                std::printf("drawn\n");
                std::fflush(stdout);
                std::_Exit(0); // the measurement is over; tearing down is not part of it
            });
        }
        return QObject::eventFilter(watched, event);
    }
};

} // namespace

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    QWidget window;
    window.resize(1000, 680);
    FirstPaint filter;
    window.installEventFilter(&filter);
    window.show();
    return app.exec();
}
