/*
 * A dimmed overlay whose box near the bottom edge holds two text fields, a notice line and a send
 * key. Each text change checks the key again, and a change of name also restarts the timer that
 * leads to the settings store. Sending hands both texts to the model, and the model's notice comes
 * back only when refresh() copies it into the label and lays the box out again. Whoever shows the
 * sheet therefore has to call refresh() after the model changes.
 */
#include "Velmora/ui/camera/CameraMessageSheet.h"

#include "Velmora/ui/camera/CameraPlate.h"
#include "Velmora/ui/camera/model/CameraScreenModel.h"
#include "Velmora/ui/midnight/MidnightColor.h"
#include "Velmora/ui/midnight/MidnightKeyButton.h"
#include "Velmora/ui/midnight/MidnightPainting.h"
#include "Velmora/ui/midnight/MidnightPlainText.h"
#include "Velmora/ui/midnight/MidnightTextField.h"
#include "base/UserDefaults.h"

#include <nlohmann/json.hpp>

#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QTimer>
#include <QVBoxLayout>

namespace velmora {

namespace {

// A faint rounded panel with a hairline edge, white text.
MidnightTextField::Look fieldLook()
{
    return {QColor(255, 255, 255, 18), QColor(255, 255, 255, 46), 8, QMargins(10, 7, 10, 7), Qt::white, QColor()};
}

} // namespace

// Members are initialised in the header's order: box_ has to stay ahead of the fields, the key and
// the notice, which take it as their parent.
CameraMessageSheet::CameraMessageSheet(CameraScreenModel& model, UserDefaults* defaults, QWidget* parent)
    : QWidget(parent), model_(model), defaults_(defaults), box_(new CameraPlate(18, QColor(18, 22, 30, 245), QColor(255, 255, 255, 30), 1, this)), name_(new MidnightTextField(fieldLook(), box_)),
      message_(new MidnightTextField(fieldLook(), box_)), send_(new MidnightKeyButton("Send", "", {true, true, MidnightTone::selection, true}, box_)),
      notice_(plainTextLabel(QString(), box_)), nameSave_(new QTimer(this))
{
    auto* title = plainTextLabel("Message", box_);
    title->setFont(midnightTextFont(17, QFont::DemiBold));
    title->setAlignment(Qt::AlignCenter);
    QPalette palette = title->palette();
    palette.setColor(QPalette::WindowText, qColor(MidnightColor::primaryText()));
    title->setPalette(palette);
    for (QLineEdit* field : {name_, message_}) field->setFont(midnightTextFont(14));
    name_->setPlaceholderText("Your name");
    message_->setPlaceholderText("Message");
    // Filled in before textChanged is connected below, so loading the stored name does not start
    // the save timer. With no store, or no stored name, the field starts empty.
    name_->setText(QString::fromStdString(defaults_ ? defaults_->stringForKey(nameKey).value_or("") : ""));
    notice_->setWordWrap(true);
    notice_->setAlignment(Qt::AlignCenter);
    notice_->setFont(midnightTextFont(12));
    palette.setColor(QPalette::WindowText, QColor(255, 214, 10));
    notice_->setPalette(palette);
    notice_->hide();
    auto* column = new QVBoxLayout(box_);
    column->setContentsMargins(24, 24, 24, 24);
    column->setSpacing(18);
    column->addWidget(title);
    column->addWidget(name_);
    column->addWidget(message_);
    column->addWidget(notice_);
    column->addWidget(send_, 0, Qt::AlignHCenter);
    // The name is stored once the typing pauses (and when the sheet goes), not at every letter:
    // each store takes the settings' lock, which their writer may hold through a disk write.
    nameSave_->setSingleShot(true);
    nameSave_->setInterval(nameSaveDelay);
    connect(nameSave_, &QTimer::timeout, this, [this] { saveName(); });
    connect(name_, &QLineEdit::textChanged, this, [this] {
        // Starting a running timer restarts it: letters typed at 0, 300 and 600 ms lead to one
        // store, at 1300 ms.
        nameSave_->start();
        updateSendKey();
    });
    connect(message_, &QLineEdit::textChanged, this, [this] { updateSendKey(); });
    auto send = [this] {
        // Return in the message field gets here even while the key is disabled, so this test keeps
        // blank messages back on that path.
        if (!send_->isEnabled()) return;
        model_.sendConversationMessage(name_->text().toStdString(), message_->text().toStdString());
        // Asked after the send, so it sees the state the send left. The name stays in its field
        // either way.
        if (!model_.showConversationChat()) message_->clear();
    };
    connect(send_, &QAbstractButton::clicked, this, send);
    connect(message_, &QLineEdit::returnPressed, this, send);
    updateSendKey();
}

CameraMessageSheet::~CameraMessageSheet()
{
    // A running timer means the last edit of the name is not stored yet. The field can still be
    // read here, since QWidget's destructor deletes the children later.
    if (nameSave_->isActive()) saveName();
}

void CameraMessageSheet::saveName()
{
    nameSave_->stop();
    if (defaults_) defaults_->set(nameKey, name_->text().toStdString());
}

void CameraMessageSheet::updateSendKey()
{
    send_->setEnabled(canSendMessage(name_->text().toStdString(), message_->text().toStdString()));
}

bool CameraMessageSheet::refresh()
{
    const auto& notice = model_.messageSheetNotice();
    const QString text = QString::fromStdString(notice.value_or(""));
    // Compared before the label is touched. isVisibleTo(this) ignores whether the sheet itself is
    // on screen, so a hidden sheet does not report a change on each call.
    const bool changed = notice_->isVisibleTo(this) != notice.has_value() || notice_->text() != text;
    notice_->setVisible(notice.has_value());
    notice_->setText(text);
    // The notice changes the box's height and the box is placed from the bottom edge, so it must
    // be laid out again. The handler ignores its event, so null will do.
    resizeEvent(nullptr);
    return changed;
}

void CameraMessageSheet::resizeEvent(QResizeEvent*)
{
    // A sheet 800 wide gets a box of 420, one 400 wide a box of 360. The width comes first because
    // the wrapped notice's height depends on it, and the move last because it needs the final
    // height.
    box_->setFixedWidth(std::min(420, width() - 40));
    box_->adjustSize();
    box_->move((width() - box_->width()) / 2, height() - box_->height() - 24);
}

void CameraMessageSheet::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    fillInBands(painter, rect(), QColor(0, 0, 0, 110));
}

void CameraMessageSheet::keyPressEvent(QKeyEvent* event)
{
    if (event->key() == Qt::Key_Escape) {
        model_.closeMessageSheet();
        return;
    }
    QWidget::keyPressEvent(event);
}

} // namespace velmora
