#include "Velmora/ui/camera/CameraSettingsPanel.h"

#include "Velmora/media/StreamingQualityPreset.h"
#include "Velmora/ui/camera/CameraPlate.h"
#include "Velmora/ui/camera/model/CameraScreenModel.h"
#include "Velmora/ui/midnight/MidnightChoiceMenu.h"
#include "Velmora/ui/midnight/MidnightColor.h"
#include "Velmora/ui/midnight/MidnightFocusTrap.h"
#include "Velmora/ui/midnight/MidnightFonts.h"
#include "Velmora/ui/midnight/MidnightKeyButton.h"
#include "Velmora/ui/midnight/MidnightMotion.h"
#include "Velmora/ui/midnight/MidnightPainting.h"
#include "Velmora/ui/midnight/MidnightPlainText.h"
#include "Velmora/ui/midnight/MidnightSegments.h"
#include "Velmora/ui/midnight/MidnightToggle.h"
#include "Velmora/ui/midnight/MidnightToneButton.h"
#include "Velmora/ui/midnight/SettingsRow.h"

#include <QHBoxLayout>
#include <QKeyEvent>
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
    setFocusPolicy(Qt::StrongFocus);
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
    build();
    updateContent();
    // It opens as it is: the chosen segment lit, not lighting up from unlit.
    finishRunningMotion(content_);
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
    if (menus_->isHidden()) return; // no device menus shown (a screen source)
    const auto cameras = devices_.cameras ? devices_.cameras() : std::vector<CameraDeviceChoice>{};
    const auto microphones = devices_.microphones ? devices_.microphones() : std::vector<CameraDeviceChoice>{};
    if (cameras != cameras_ || microphones != microphones_) model_.refreshDeviceCatalog();
}

void CameraSettingsPanel::refresh()
{
    if (shownKey() != shown_) updateContent();
    placeCard();
}

void CameraSettingsPanel::build()
{
    // Every row the panel can show is made once and shown or hidden by update(): a change of
    // what the panel shows (a device plugged in, the stream starting, a switch under way) keeps
    // the keys where they are, so a key held down still clicks and the focus stays.
    content_ = new QWidget;
    auto* sections = new QVBoxLayout(content_);
    sections->setContentsMargins(24, 24, 24, 24);
    sections->setSpacing(20);

    // Quality and HDR.
    qualityGroup_ = new SettingsGroup("Quality", QString(), content_);
    std::vector<QString> labels;
    for (auto preset : streaming_quality_preset::allCases) labels.push_back(QString::fromStdString(label(preset)));
    quality_ = new MidnightSegments("", labels, [this](int index) {
        model_.chooseQuality(streaming_quality_preset::allCases[static_cast<std::size_t>(index)]);
    });
    quality_->setContentsMargins(12, 12, 12, 12);
    qualityGroup_->addRow(quality_);
    qualityGroup_->addRow(new SettingsDivider);
    hdrRow_ = new SettingsRowTitle(QString(), QString());
    hdrRow_->setContentsMargins(16, 8, 16, 8);
    hdrRow_->setMinimumHeight(56);
    qualityGroup_->addRow(hdrRow_);
    qualityFooter_ = qualityGroup_->footer();
    sections->addWidget(qualityGroup_);
    hdrNotice_ = textLabel(QString(), midnightTextFont(12), QColor(255, 214, 10), content_);
    hdrNotice_->setContentsMargins(4, 0, 4, 0);
    sections->addWidget(hdrNotice_);

    // Camera and microphone, or the screen.
    inputGroup_ = new SettingsGroup(QString(), QString(), content_);
    menus_ = new QWidget;
    auto* menuColumn = new QVBoxLayout(menus_);
    menuColumn->setContentsMargins(16, 16, 16, 16);
    menuColumn->setSpacing(14);
    // A pick names a place in the list the menu showed; the list may have changed since (a
    // device unplugged), and a place past its end picks nothing.
    const auto menu = [&](std::vector<CameraDeviceChoice>& list, std::function<void(const std::string&)> choose) {
        auto* m = new MidnightChoiceMenu(QString(), {}, false, [&list, choose = std::move(choose)](int index) {
            if (index < 0 || static_cast<std::size_t>(index) >= list.size()) return;
            choose(list[static_cast<std::size_t>(index)].id);
        });
        menuColumn->addWidget(m);
        return m;
    };
    cameraMenu_ = menu(cameras_, [this](const std::string& id) { model_.chooseLocalCamera(id); });
    microphoneMenu_ = menu(microphones_, [this](const std::string& id) { model_.chooseLocalMicrophone(id); });
    inputGroup_->addRow(menus_);
    menusDivider_ = new SettingsDivider;
    inputGroup_->addRow(menusDivider_);
    cameraOnRow_ = new QWidget;
    auto* line = new QHBoxLayout(cameraOnRow_);
    line->setContentsMargins(16, 0, 16, 0);
    line->addWidget(new SettingsRowTitle("Camera on", std::nullopt, cameraOnRow_));
    line->addStretch(1);
    cameraOn_ = new MidnightToggle(settingsToggleTint(), cameraOnRow_);
    cameraOn_->setAccessibleName("Camera on");
    connect(cameraOn_, &QAbstractButton::toggled, this, [this](bool on) {
        if (!syncing_) model_.setCameraOn(on);
    });
    line->addWidget(cameraOn_);
    cameraOnRow_->setMinimumHeight(50);
    inputGroup_->addRow(cameraOnRow_);
    cameraOnDivider_ = new SettingsDivider;
    inputGroup_->addRow(cameraOnDivider_);
    if (offersPermissions_) {
        permissions_ = new RowButton("Permissions", std::nullopt, [this] { model_.openPermissions(); }, nullptr);
        inputGroup_->addRow(permissions_);
    }
    sections->addWidget(inputGroup_);

    // The session.
    sessionGroup_ = new SettingsGroup("Session", std::nullopt, content_);
    QFont digits(midnightDigitsFont);
    digits.setPixelSize(34);
    sessionCode_ = textLabel(QString(), digits, qColor(MidnightColor::primaryText()), nullptr);
    sessionCode_->setWordWrap(false);
    sessionCode_->setContentsMargins(16, 12, 16, 12);
    sessionGroup_->addRow(sessionCode_);
    sessionGroup_->addRow(new SettingsDivider);
    auto* changeCode = new RowButton("Change code", std::nullopt, [this] { model_.changeSessionCode(); }, nullptr);
    changeCode_ = changeCode;
    sessionGroup_->addRow(changeCode_);
    sections->addWidget(sessionGroup_);

    stopStreaming_ = new MidnightToneButton("Stop streaming", "stop.fill", MidnightTone::program, content_);
    connect(stopStreaming_, &QAbstractButton::clicked, this, [this] { model_.stopStreamingFromSettings(); });
    sections->addWidget(stopStreaming_);
    auto* revoke = new MidnightKeyButton("Revoke control", "", {false, false, MidnightTone::selection, true}, content_);
    revoke->setMinimumHeight(44);
    connect(revoke, &QAbstractButton::clicked, this, [this] { model_.revokeControl(); });
    revoke_ = revoke;
    sections->addWidget(revoke);
    sections->addStretch(1);
    scroll_->setWidget(content_);
}

void CameraSettingsPanel::updateContent()
{
    shown_ = shownKey();
    const CameraScreenInputs& in = model_.inputs();
    syncing_ = true;

    qualityGroup_->setTexts("Quality", QString::fromStdString(velmora::qualityFooter(in)));
    std::vector<bool> chosen;
    for (auto preset : streaming_quality_preset::allCases) chosen.push_back(preset == in.streamingQuality);
    quality_->setChosen(chosen);
    quality_->setEnabled(!qualityLocked(in));
    const HDRRow hdr = hdrRow(in);
    hdrRow_->setTexts(QString::fromStdString(hdr.title), QString::fromStdString(hdr.detail));
    hdrNotice_->setText(QString::fromStdString(in.hdrAvailabilityNotice.value_or("")));
    hdrNotice_->setVisible(in.hdrAvailabilityNotice.has_value());

    inputGroup_->setTexts(QString::fromStdString(inputGroupTitle(in)), QString::fromStdString(inputGroupFooter(in)));
    const bool menus = !in.isScreenSource;
    menus_->setVisible(menus);
    menusDivider_->setVisible(menus);
    if (menus) {
        // While a switch runs, the menu shows the device it is moving to and says so.
        const auto show = [&](MidnightChoiceMenu* m, const char* title, const std::vector<CameraDeviceChoice>& list,
                              const std::optional<std::string>& current, const std::optional<std::string>& switching) {
            std::vector<QString> names;
            std::vector<bool> picked;
            const std::optional<std::string>& shown = switching ? switching : current;
            for (const auto& device : list) {
                names.push_back(QString::fromStdString(device.label));
                picked.push_back(shown && device.id == *shown);
            }
            m->setTitle(switching ? QString(title) + QString::fromUtf8(" \u00b7 switching\u2026") : QString(title));
            m->setOptions(std::move(names));
            m->setChosen(picked);
            m->setEnabled(!in.recordingCountdownRemaining);
        };
        cameras_ = devices_.cameras ? devices_.cameras() : std::vector<CameraDeviceChoice>{};
        microphones_ = devices_.microphones ? devices_.microphones() : std::vector<CameraDeviceChoice>{};
        show(cameraMenu_, "Camera", cameras_, in.currentCameraID, model_.switchingCamera());
        show(microphoneMenu_, "Microphone", microphones_, in.currentMicrophoneID, model_.switchingMicrophone());
    }
    const bool cameraOn = showsCameraOnRow(in);
    cameraOnRow_->setVisible(cameraOn);
    cameraOnDivider_->setVisible(cameraOn);
    cameraOn_->setChecked(in.isSharedCameraEnabled);

    const auto footer = sessionFooter(in);
    sessionGroup_->setTexts("Session", footer ? std::optional<QString>(QString::fromStdString(*footer)) : std::nullopt);
    const QString code = QString::fromStdString(sessionCodeText(in));
    sessionCode_->setText(code);
    sessionCode_->setAccessibleName("Session code, " + code);
    static_cast<SettingsRow*>(changeCode_)->setValue(in.isStreaming ? std::optional<QString>("Stops streaming") : std::nullopt);
    stopStreaming_->setVisible(in.isStreaming);
    revoke_->setVisible(in.controllingRequest.has_value());
    syncing_ = false;
}

namespace {
template <typename T>
T* ifShown(const QWidget* row, T* widget)
{
    return row && !row->isHidden() ? widget : nullptr;
}
} // namespace

MidnightChoiceMenu* CameraSettingsPanel::cameraMenu() const { return ifShown(menus_, cameraMenu_); }
MidnightChoiceMenu* CameraSettingsPanel::microphoneMenu() const { return ifShown(menus_, microphoneMenu_); }
MidnightToneButton* CameraSettingsPanel::stopStreamingKey() const { return ifShown(stopStreaming_, stopStreaming_); }
QWidget* CameraSettingsPanel::revokeControlKey() const { return ifShown(revoke_, revoke_); }
MidnightToggle* CameraSettingsPanel::cameraOnSwitch() const { return ifShown(cameraOnRow_, cameraOn_); }

std::vector<QWidget*> CameraSettingsPanel::sections() const
{
    std::vector<QWidget*> out;
    if (!content_) return out;
    for (int i = 0; i < content_->layout()->count(); ++i)
        if (QWidget* w = content_->layout()->itemAt(i)->widget(); w && !w->isHidden()) out.push_back(w);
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

void CameraSettingsPanel::keyPressEvent(QKeyEvent* event)
{
    if (event->key() == Qt::Key_Escape) {
        model_.setShowSettings(false);
        return;
    }
    QWidget::keyPressEvent(event);
}

bool CameraSettingsPanel::focusNextPrevChild(bool next) { return midnightFocusWithin(*this, next); }

} // namespace velmora
