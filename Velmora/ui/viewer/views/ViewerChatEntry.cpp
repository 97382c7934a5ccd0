#include "Velmora/ui/viewer/views/ViewerChatEntry.h"

#include "Velmora/ui/midnight/MidnightKeyButton.h"
#include "Velmora/ui/midnight/MidnightPainting.h"
#include "Velmora/ui/midnight/MidnightTextField.h"
#include "Velmora/ui/viewer/WatchScreenModel.h"
#include "Velmora/ui/viewer/views/ViewerLook.h"
#include "Velmora/ui/viewer/views/ViewerMotion.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QKeyEvent>

namespace velmora {

using namespace viewerlook;

ViewerChatEntry::ViewerChatEntry(WatchScreenModel& model, QWidget* parent) : QWidget(parent), model_(model)
{
    const MidnightKeyStyle compact{false, false, MidnightTone::selection, true};
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    chatKey_ = new MidnightKeyButton("", "bubble.left.fill", compact, this);
    chatKey_->setAccessibleName("Write message");
    connect(chatKey_, &QAbstractButton::clicked, this, [this] { model_.openChatComposer(); });
    layout->addWidget(chatKey_, 0, Qt::AlignLeft);

    composer_ = new QWidget(this);
    auto* row = new QHBoxLayout(composer_);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(8);
    // A translucent pill: drawn by the field itself, as a style sheet would, without the wait
    // on Qt's thread pool a style sheet's rounded fill costs at every letter.
    field_ = new MidnightTextField({QColor(0, 0, 0, 150), QColor(255, 255, 255, 20), 14, QMargins(12, 9, 12, 9), pale,
                                    qColor(color(MidnightTone::selection))},
                                   composer_);
    field_->setPlaceholderText("Message");
    field_->setFont(mono(13));
    field_->setMaximumWidth(240);
    field_->installEventFilter(this);
    connect(field_, &QLineEdit::textEdited, this, [this](const QString& t) { model_.setChatText(t.toStdString()); });
    connect(field_, &QLineEdit::returnPressed, this, [this] { model_.sendChat(); });
    row->addWidget(field_, 1);
    sendKey_ = new MidnightKeyButton("", "arrow.up", compact, composer_);
    sendKey_->setAccessibleName("Send message");
    // A click sends without taking the focus from the field: the bar stays ready for the next
    // line (the key is still reached with Tab).
    sendKey_->setFocusPolicy(Qt::TabFocus);
    connect(sendKey_, &QAbstractButton::clicked, this, [this] { model_.sendChat(); });
    row->addWidget(sendKey_);
    closeKey_ = new MidnightKeyButton("", "xmark", compact, composer_);
    closeKey_->setAccessibleName("Close message");
    connect(closeKey_, &QAbstractButton::clicked, this, [this] { model_.closeChatComposer(); });
    row->addWidget(closeKey_);
    layout->addWidget(composer_);
    refresh();
}

bool ViewerChatEntry::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == field_) {
        if (event->type() == QEvent::FocusIn) model_.setChatFieldFocused(true);
        if (event->type() == QEvent::FocusOut) model_.setChatFieldFocused(false);
        if (event->type() == QEvent::KeyPress && static_cast<QKeyEvent*>(event)->key() == Qt::Key_Escape) {
            model_.closeChatComposer();
            return true;
        }
    }
    return QWidget::eventFilter(watched, event);
}

void ViewerChatEntry::refresh()
{
    const WatchScreenState& s = model_.state();
    // The bar opening or closing: what comes fades in where what goes was, at once gone.
    const std::optional<ViewerCurve> curve =
        model_.parameters().reduceMotion ? std::nullopt : std::optional(viewermotion::composer());
    QWidget* coming = s.chatExpanded ? composer_ : chatKey_;
    QWidget* going = s.chatExpanded ? chatKey_ : composer_;
    ViewerFade::show(going, false, std::nullopt);
    ViewerFade::show(coming, true, isVisible() ? curve : std::nullopt);
    if (field_->text().toStdString() != s.chatText) field_->setText(qs(s.chatText));
    sendKey_->setEnabled(model_.canSendChat());
    if (s.chatExpanded && s.chatFieldFocused && !field_->hasFocus() && isVisible()) field_->setFocus();
}

} // namespace velmora
