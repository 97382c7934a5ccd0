// The names a hostile peer would choose, for the tests of every place that shows a peer's
// text: each place must draw the characters (after the one cleaning of peer names), never
// read them as markup, links, images or shortcuts.
#pragma once

#include "base/MainQueue.h"
#include "base/PeerText.h"

#include <QCoreApplication>
#include <QFontMetrics>
#include <QLabel>
#include <QString>
#include <QTextBlock>
#include <QTextDocument>
#include <QWidget>

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace velmora::test {

struct HostileName {
    const char* what;
    std::string text;
};

inline std::vector<HostileName> hostileNames()
{
    return {
        // Rich text would show "Boss" and hide everything after the comment's start.
        {"markup and a comment", "<b>Boss</b><!-- "},
        // Rich text would make Qt read the device file without end.
        {"image of a device file", "<img src=\"file:///dev/zero\">"},
        {"link", "<a href=\"https://example.com/x\">click</a>"},
        {"entities", "&lt;b&gt;Ann&amp;Co&#x202E;"},
        // A button or menu would take "&J" as the shortcut Alt+J.
        {"ampersand", "Tom & &Jerry"},
        {"bidi override", "\u202Eevil\u202C name\u2066"},
        {"line breaks", "Ann\nsays yes\r\n\u2028"},
        {"10 kB", std::string(10'000, 'W')},
    };
}

/// A peer's name as it reaches the screen, cleaned once (what the messaging layer does).
inline QString cleanedName(const std::string& text, std::size_t limit = peerNameLimit)
{
    return QString::fromStdString(cleanPeerName(text, limit));
}

/// The label draws `expected` as plain text: its format, its text, and (for one line) the
/// width it asks for, which is that of the characters themselves, markup included.
inline void expectDrawnAsText(const QLabel& label, const QString& expected)
{
    EXPECT_EQ(label.textFormat(), Qt::PlainText);
    EXPECT_FALSE(label.openExternalLinks());
    EXPECT_EQ(label.text(), expected);
    if (!label.wordWrap() && label.sizePolicy().horizontalPolicy() != QSizePolicy::Ignored) {
        const QMargins m = label.contentsMargins();
        const int drawn = label.sizeHint().width() - m.left() - m.right() - 2 * label.margin();
        EXPECT_NEAR(drawn, QFontMetrics(label.font()).horizontalAdvance(expected), 2);
    }
}

/// Nothing under `root` reads text as markup: every label shows its text as plain text (an
/// empty one too: it is one setText() away from reading markup) and opens no link, and no
/// tooltip, read as Qt reads tooltips, holds an image or a link. For a whole screen with
/// hostile text planted in it.
inline void expectNothingInterpreted(const QWidget& root)
{
    std::vector<const QWidget*> widgets{&root};
    for (const QWidget* child : root.findChildren<QWidget*>()) widgets.push_back(child);
    for (const QWidget* widget : widgets) {
        QString where = widget->metaObject()->className() + QStringLiteral(" ") + widget->objectName();
        for (const QWidget* up = widget->parentWidget(); up && up != &root; up = up->parentWidget())
            where += QStringLiteral(" in ") + up->metaObject()->className();
        if (const auto* label = qobject_cast<const QLabel*>(widget); label) {
            EXPECT_EQ(label->textFormat(), Qt::PlainText) << where.toStdString() << ": " << label->text().left(80).toStdString();
            EXPECT_FALSE(label->openExternalLinks()) << where.toStdString();
        }
        const QString tip = widget->toolTip();
        if (tip.isEmpty() || !Qt::mightBeRichText(tip)) continue;
        QTextDocument document;
        document.setHtml(tip);
        for (QTextBlock block = document.begin(); block.isValid(); block = block.next())
            for (auto fragment = block.begin(); !fragment.atEnd(); ++fragment) {
                const QTextCharFormat format = fragment.fragment().charFormat();
                EXPECT_FALSE(format.isAnchor() || format.isImageFormat())
                    << where.toStdString() << " tooltip: " << tip.left(80).toStdString();
            }
    }
}

/// Whether work posted to the main queue now runs within `limit` (the GUI did not freeze on
/// what it was shown), running the event loop meanwhile.
inline bool mainQueueBeats(std::chrono::seconds limit = std::chrono::seconds(10))
{
    auto beat = std::make_shared<bool>(false);
    MainQueue::post([beat] { *beat = true; });
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!*beat && std::chrono::steady_clock::now() < end) QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    return *beat;
}

/// What a tooltip made of `html` shows, read as Qt reads tooltips.
inline QString toolTipShows(const QString& tip)
{
    if (!Qt::mightBeRichText(tip)) return tip;
    QTextDocument document;
    document.setHtml(tip);
    return document.toPlainText();
}

} // namespace velmora::test
