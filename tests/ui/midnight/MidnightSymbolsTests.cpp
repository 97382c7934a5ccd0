// The icon face: which of the system's copies of it Qt opens.

#include "Velmora/ui/midnight/MidnightSymbols.h"
#include "tests/ui/midnight/MidnightTestSupport.h"

#include <QFile>
#include <QFontDatabase>
#include <QtGui/private/qfont_p.h>
#include <QtGui/private/qfontengine_p.h>

#include <gtest/gtest.h>

namespace velmora {
namespace {

// The file a font's face is read from, as the GUI thread loads it.
QByteArray faceFile(const QFont& font)
{
    QFontEngine* engine = QFontPrivate::get(font)->engineForScript(QChar::Script_Common);
    if (engine && engine->type() == QFontEngine::Multi) engine = static_cast<QFontEngineMulti*>(engine)->engine(0);
    return engine ? engine->faceId().filename : QByteArray();
}

// Debian installs the icon face as TrueType, WOFF and WOFF2 under one name; a WOFF2 face is
// decompressed by every thread that opens it (tens of milliseconds), so the TrueType file is the
// one drawn, whichever order Qt's database lists them in.
TEST(MidnightSymbols, TheIconFaceIsReadFromItsTrueTypeFile)
{
    test::ensureMidnightApplication();
    const QString woff2 = "/usr/share/fonts/woff/material-design-icons-iconfont/MaterialIcons-Regular.woff2";
    if (!QFile::exists(woff2)) GTEST_SKIP() << "no compressed copy of the icon face installed";
    const QByteArray file = faceFile(midnightSymbolFont(20));
    EXPECT_TRUE(file.endsWith(".ttf")) << file.toStdString();
}

} // namespace
} // namespace velmora
