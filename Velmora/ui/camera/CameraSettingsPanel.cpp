#include "Velmora/ui/camera/CameraSettingsPanel.h"

#include "Velmora/media/StreamingQualityPreset.h"
#include "Velmora/ui/camera/CameraPlate.h"
#include "Velmora/ui/camera/model/CameraScreenModel.h"
#include "Velmora/ui/midnight/MidnightChoiceMenu.h"
#include "Velmora/ui/midnight/MidnightColor.h"
#include "Velmora/ui/midnight/MidnightFonts.h"
#include "Velmora/ui/midnight/MidnightKeyButton.h"
#include "Velmora/ui/midnight/MidnightPainting.h"
#include "Velmora/ui/midnight/MidnightPlainText.h"
#include "Velmora/ui/midnight/MidnightSegments.h"
#include "Velmora/ui/midnight/MidnightToggle.h"
#include "Velmora/ui/midnight/MidnightToneButton.h"
#include "Velmora/ui/midnight/SettingsRow.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QScrollArea>
#include <QVBoxLayout>

namespace velmora {

namespace {

// A clickable row: the settings row look with the whole row as its hit area.
class RowButton : public SettingsRow {
public:
    RowButton(const QString& title, std::optional<QString> value, std::function<void()> action, QWidget* parent)
        : SettingsRow(title, std::move(value), "chevron.right", parent), action_(std::move(action))
    {
        setCursor(Qt::PointingHandCursor);
        setAccessibleName(title);
    }

protected:
    void mouseReleaseEvent(QMouseEvent* event) override
    {
        if (rect().contains(event->position().toPoint())) action_();
    }

private:
    std::function<void()> action_;
};

QLabel* textLabel(const QString& text, QFont font, QColor color, QWidget* parent)
{
    auto* label = plainTextLabel(text, parent);
    label->setFont(font);
    label->setWordWrap(true);
    QPalette palette = label->palette();
    palette.setColor(QPalette::WindowText, color);
    label->setPalette(palette);
    return label;
}

QLabel* findLabel(QWidget* root, const QString& text)
{
    for (QLabel* label : root->findChildren<QLabel*>())
        if (label->text() == text) return label;
    return nullptr;
}

} // namespace

CameraSettingsPanel::CameraSettingsPanel(CameraScreenModel& model, DeviceLists devices, bool offersPermissions, QWidget* parent)
    : QWidget(parent), model_(model), devices_(std::move(devices)), offersPermissions_(offersPermissions),
      // The card is opaque: its keys are tinted at low opacity, and the picture and the control
      // bar it covers would otherwise show through them.
      card_(new CameraPlate(24, QColor(16, 20, 28), QColor(255, 255, 255, 26), 0.5, this)),
      closeKey_(new MidnightKeyButton("", "xmark", {false, false, MidnightTone::selection, true}, card_)),
      scroll_(new QScrollArea(card_))
{
    registerMidnightFonts();
    setAccessibleName("Close settings");
    if (devices_.hotPlug) hotPlug_ = devices_.hotPlug->subscribe([this](CaptureMediaType) { checkDevices(); });
    auto* column = new QVBoxLayout(card_);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    auto* header = new QHBoxLayout;
    header->setContentsMargins(24, 12, 24, 12);
    title_ = textLabel("Settings", midnightTitleFont(26), qColor(MidnightColor::primaryText()), card_);
    header->addWidget(title_);
    header->addStretch(1);
    closeKey_->setAccessibleName("Close settings");
    closeKey_->setObjectName("camera.settings.close");
    closeKey_->setFixedSize(44, 44);
    connect(closeKey_, &QAbstractButton::clicked, this, [this] { model_.setShowSettings(false); });
    header->addWidget(closeKey_);
    column->addLayout(header);
    auto* divider = new QWidget(card_);
    divider->setFixedHeight(1);
    divider->setStyleSheet("background: rgba(255,255,255,20);");
    column->addWidget(divider);
    scroll_->setWidgetResizable(true);
    styleMidnightScrollArea(*scroll_);
    scroll_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    // The sections follow the card's width; a sideways bar would only show the scroll area's
    // own default look under the last row.
    scroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    column->addWidget(scroll_, 1);
    rebuild();
}

std::string CameraSettingsPanel::shownKey() const
{
    const CameraScreenInputs& in = model_.inputs();
    std::string key;
    for (const std::string& part : std::initializer_list<std::string>
         {velmora::qualityFooter(in), rawValue(in.streamingQuality), hdrRow(in).title, in.hdrAvailabilityNotice.value_or(""),
          inputGroupTitle(in), in.currentCameraID.value_or(""), in.currentMicrophoneID.value_or(""),
          std::string(in.recordingCountdownRemaining ? "countdown" : ""), std::string(showsCameraOnRow(in) ? "cameraOn" : ""),
          std::string(in.isSharedCameraEnabled ? "on" : "off"), sessionCodeText(in), sessionFooter(in).value_or(""),
          std::string(in.isStreaming ? "streaming" : ""), std::string(in.controllingRequest ? "controlled" : ""),
          std::to_string(model_.deviceCatalogRevision()), model_.switchingCamera().value_or(""),
          model_.switchingMicrophone().value_or("")})
        key += part + "|";
    return key;
}

void CameraSettingsPanel::checkDevices()
{
    if (!cameraMenu_) return; // no device menus shown (a screen source)
    const auto cameras = devices_.cameras ? devices_.cameras() : std::vector<CameraDeviceChoice>{};
    const auto microphones = devices_.microphones ? devices_.microphones() : std::vector<CameraDeviceChoice>{};
    if (cameras != cameras_ || microphones != microphones_) model_.refreshDeviceCatalog();
}

void CameraSettingsPanel::refresh()
{
    if (shownKey() != shown_) rebuild();
    placeCard();
}

void CameraSettingsPanel::rebuild()
{
    shown_ = shownKey();
    const CameraScreenInputs& in = model_.inputs();
    // The old content goes later, never now: the rebuild may run inside a click on one of its
    // keys (a device picked from its menu), and setWidget() would delete it at once.
    if (QWidget* old = scroll_->takeWidget()) {
        old->hide();
        old->deleteLater();
    }
    content_ = new QWidget;
    auto* sections = new QVBoxLayout(content_);
    sections->setContentsMargins(24, 24, 24, 24);
    sections->setSpacing(20);
    const QColor primary = qColor(MidnightColor::primaryText());

    // Quality and HDR.
    auto* qualityGroup = new SettingsGroup("Quality", QString::fromStdString(velmora::qualityFooter(in)), content_);
    std::vector<QString> labels;
    for (auto preset : streaming_quality_preset::allCases) labels.push_back(QString::fromStdString(label(preset)));
    quality_ = new MidnightSegments("", labels, [this](int index) {
        model_.chooseQuality(streaming_quality_preset::allCases[static_cast<std::size_t>(index)]);
    });
    std::vector<bool> chosen;
    for (auto preset : streaming_quality_preset::allCases) chosen.push_back(preset == in.streamingQuality);
    quality_->setChosen(chosen);
    quality_->setEnabled(!qualityLocked(in));
    quality_->setContentsMargins(12, 12, 12, 12);
    qualityGroup->addRow(quality_);
    qualityGroup->addRow(new SettingsDivider);
    const HDRRow hdr = hdrRow(in);
    hdrRow_ = new SettingsRowTitle(QString::fromStdString(hdr.title), QString::fromStdString(hdr.detail));
    hdrRow_->setContentsMargins(16, 8, 16, 8);
    hdrRow_->setMinimumHeight(56);
    qualityGroup->addRow(hdrRow_);
    qualityFooter_ = findLabel(qualityGroup, QString::fromStdString(velmora::qualityFooter(in)));
    sections->addWidget(qualityGroup);
    if (in.hdrAvailabilityNotice) {
        auto* notice = textLabel(QString::fromStdString(*in.hdrAvailabilityNotice), midnightTextFont(12), QColor(255, 214, 10), content_);
        notice->setContentsMargins(4, 0, 4, 0);
        sections->addWidget(notice);
    }

    // Camera and microphone, or the screen.
    auto* input = new SettingsGroup(QString::fromStdString(inputGroupTitle(in)), QString::fromStdString(inputGroupFooter(in)), content_);
    cameraMenu_ = microphoneMenu_ = nullptr;
    cameraOn_ = nullptr;
    if (!in.isScreenSource) {
        auto* menus = new QWidget;
        auto* menuColumn = new QVBoxLayout(menus);
        menuColumn->setContentsMargins(16, 16, 16, 16);
        menuColumn->setSpacing(14);
        // While a switch runs, the menu shows the device it is moving to and says so.
        auto menu = [&](const char* title, std::vector<CameraDeviceChoice>& list, const std::optional<std::string>& current,
                        const std::optional<std::string>& switching, std::function<void(const std::string&)> choose) {
            std::vector<QString> names;
            std::vector<bool> picked;
            const std::optional<std::string>& shown = switching ? switching : current;
            for (const auto& device : list) {
                names.push_back(QString::fromStdString(device.label));
                picked.push_back(shown && device.id == *shown);
            }
            const QString caption = switching ? QString(title) + QString::fromUtf8(" \u00b7 switching\u2026") : QString(title);
            auto* m = new MidnightChoiceMenu(caption, names, false, [&list, choose](int index) {
                choose(list[static_cast<std::size_t>(index)].id);
            });
            m->setChosen(picked);
            m->setEnabled(!in.recordingCountdownRemaining);
            menuColumn->addWidget(m);
            return m;
        };
        cameras_ = devices_.cameras ? devices_.cameras() : std::vector<CameraDeviceChoice>{};
        microphones_ = devices_.microphones ? devices_.microphones() : std::vector<CameraDeviceChoice>{};
        cameraMenu_ = menu("Camera", cameras_, in.currentCameraID, model_.switchingCamera(),
                           [this](const std::string& id) { model_.chooseLocalCamera(id); });
        microphoneMenu_ = menu("Microphone", microphones_, in.currentMicrophoneID, model_.switchingMicrophone(),
                               [this](const std::string& id) { model_.chooseLocalMicrophone(id); });
        input->addRow(menus);
        input->addRow(new SettingsDivider);
    }
    if (showsCameraOnRow(in)) {
        auto* row = new QWidget;
        auto* line = new QHBoxLayout(row);
        line->setContentsMargins(16, 0, 16, 0);
        line->addWidget(new SettingsRowTitle("Camera on", std::nullopt, row));
        line->addStretch(1);
        cameraOn_ = new MidnightToggle(settingsToggleTint(), row);
        cameraOn_->setAccessibleName("Camera on");
        cameraOn_->setChecked(in.isSharedCameraEnabled);
        connect(cameraOn_, &QAbstractButton::toggled, this, [this](bool on) { model_.setCameraOn(on); });
        line->addWidget(cameraOn_);
        row->setMinimumHeight(50);
        input->addRow(row);
        input->addRow(new SettingsDivider);
    }
    permissions_ = nullptr;
    if (offersPermissions_) {
        permissions_ = new RowButton("Permissions", std::nullopt, [this] { model_.openPermissions(); }, nullptr);
        input->addRow(permissions_);
    }
    sections->addWidget(input);

    // The session.
    auto* session = new SettingsGroup("Session", sessionFooter(in) ? std::optional<QString>(QString::fromStdString(*sessionFooter(in))) : std::nullopt,
                                      content_);
    QFont digits(midnightDigitsFont);
    digits.setPixelSize(34);
    const QString code = QString::fromStdString(sessionCodeText(in));
    sessionCode_ = textLabel(code, digits, primary, nullptr);
    sessionCode_->setWordWrap(false);
    sessionCode_->setContentsMargins(16, 12, 16, 12);
    sessionCode_->setAccessibleName("Session code, " + code);
    session->addRow(sessionCode_);
    session->addRow(new SettingsDivider);
    changeCode_ = new RowButton("Change code", in.isStreaming ? std::optional<QString>("Stops streaming") : std::nullopt,
                                [this] { model_.changeSessionCode(); }, nullptr);
    session->addRow(changeCode_);
    sections->addWidget(session);

    stopStreaming_ = nullptr;
    revoke_ = nullptr;
    if (in.isStreaming) {
        stopStreaming_ = new MidnightToneButton("Stop streaming", "stop.fill", MidnightTone::program, content_);
        connect(stopStreaming_, &QAbstractButton::clicked, this, [this] { model_.stopStreamingFromSettings(); });
        sections->addWidget(stopStreaming_);
    }
    if (in.controllingRequest) {
        auto* revoke = new MidnightKeyButton("Revoke control", "", {false, false, MidnightTone::selection, true}, content_);
        revoke->setMinimumHeight(44);
        connect(revoke, &QAbstractButton::clicked, this, [this] { model_.revokeControl(); });
        revoke_ = revoke;
        sections->addWidget(revoke);
    }
    sections->addStretch(1);
    scroll_->setWidget(content_);
}

std::vector<QWidget*> CameraSettingsPanel::sections() const
{
    std::vector<QWidget*> out;
    if (!content_) return out;
    for (int i = 0; i < content_->layout()->count(); ++i)
        if (QWidget* w = content_->layout()->itemAt(i)->widget()) out.push_back(w);
    return out;
}

void CameraSettingsPanel::placeCard()
{
    const SettingsCardSize size = settingsCardSize(width(), height(), model_.inputs().isStreaming);
    if (width() > height()) card_->setGeometry(width() - size.width, 0, size.width, size.height);
    else card_->setGeometry(0, height() - size.height, size.width, size.height);
}

void CameraSettingsPanel::resizeEvent(QResizeEvent*) { placeCard(); }

void CameraSettingsPanel::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    fillInBands(painter, rect(), QColor(0, 0, 0, 102));
}

void CameraSettingsPanel::mousePressEvent(QMouseEvent* event)
{
    // A click on the dimmed backdrop (outside the card) closes the panel.
    if (!card_->geometry().contains(event->position().toPoint())) model_.setShowSettings(false);
}

} // namespace velmora
