/*
 * Builds the sharing settings sheet once, then keeps its four choice menus in step with the model
 * by replacing them. A pick goes to a model setter, and the model's onChange leads back to
 * rebuild(), which makes new menus from the current values. The device lists are read again on the
 * refresh key, when the app becomes active and after the permissions sheet closes. The boxes and
 * labels must exist before the first rebuild, so the callback is set at the end of the
 * constructor.
 */
#include "Velmora/ui/shell/EntryInputSettings.h"

#include "Velmora/ui/midnight/MidnightBackground.h"
#include "Velmora/ui/midnight/MidnightChoiceMenu.h"
#include "Velmora/ui/midnight/MidnightGlassPanel.h"
#include "Velmora/ui/midnight/MidnightKeyButton.h"
#include "Velmora/ui/shell/PermissionsView.h"
#include "Velmora/ui/shell/ShellSheet.h"
#include "Velmora/ui/shell/ShellText.h"

#include <QGuiApplication>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QVBoxLayout>

#include <array>

namespace velmora {
namespace {

constexpr MidnightKeyStyle plainKey{false, false, MidnightTone::selection, true};

// Returns the column inside the new panel, not the panel, so callers can go on filling it. The
// panel has no parent until addWidget hands it to the widget that owns the layout.
QVBoxLayout* glassBox(QVBoxLayout* parent, int spacing, const char* name)
{
    auto* panel = new MidnightGlassPanel;
    panel->setObjectName(name);
    auto* box = new QVBoxLayout(panel);
    box->setContentsMargins(20, 20, 20, 20);
    box->setSpacing(spacing);
    parent->addWidget(panel);
    return box;
}

// Labels and lit flags run in parallel with the options: with ids a, b, c and b chosen, the flags
// are false, true, false. A chosen id that matches no option lights nothing. The pick callback
// gets the option's id, not its label.
template <class Pick>
MidnightChoiceMenu* menuFor(const QString& title, const SharingSettingsModel::Menu& menu, const std::string& chosen,
                            Pick pick)
{
    std::vector<QString> labels;
    std::vector<bool> lit;
    for (const auto& [id, label] : menu.options) {
        labels.push_back(QString::fromStdString(label));
        lit.push_back(id == chosen);
    }
    // The callback keeps its own copy of the options, since rebuild() passes menus that are locals
    // and gone by the time of a click. An index outside the list, -1 included, is dropped.
    auto* widget = new MidnightChoiceMenu(title, labels, menu.warning, [options = menu.options, pick](int index) {
        if (index >= 0 && static_cast<std::size_t>(index) < options.size()) pick(options[index].first);
    });
    widget->setChosen(lit);
    return widget;
}

// Puts a new menu at a fixed place in the box. In the device box, taking out the camera menu
// leaves the microphone menu at 0, and inserting at 0 puts the new camera menu above it again; the
// index of a slot must therefore stay the same from call to call.
void replaceMenu(QVBoxLayout* box, MidnightChoiceMenu*& slot, MidnightChoiceMenu* fresh, int index)
{
    if (slot) {
        box->removeWidget(slot);
        // Deletion waits for the event loop, because a pick can lead here through the model's
        // onChange while the old menu is still inside its own callback.
        slot->deleteLater();
    }
    slot = fresh;
    box->insertWidget(index, fresh);
}

} // namespace

EntryInputSettings::EntryInputSettings(SharingSettingsModel::Dependencies dependencies,
                                             PermissionsScreenModel::Dependencies permissions,
                                             std::function<void()> dismiss, QWidget* parent)
    : QWidget(parent), model_(std::make_unique<SharingSettingsModel>(std::move(dependencies))),
      permissions_(std::move(permissions)), dismiss_(std::move(dismiss)), background_(new MidnightBackground(this))
{
    setObjectName("sharingSettings");
    setFixedWidth(500);
    background_->lower();
    auto* stack = new QVBoxLayout(this);
    stack->setContentsMargins(28, 28, 28, 28);
    stack->setSpacing(24);

    auto* header = new QHBoxLayout;
    header->addWidget(ShellText::make("Sharing settings", ShellText::titleFamily(), 26, QFont::Bold, ShellText::primary()));
    header->addStretch(1);
    auto* close = new MidnightKeyButton("", "xmark", plainKey);
    close->setObjectName("closeSettingsKey");
    close->setAccessibleName("Close settings");
    header->addWidget(close);
    stack->addLayout(header);
    stack->addWidget(ShellText::make("Choose what you’ll share. Nothing goes live until you press Start.", {}, 13,
                                     QFont::Normal, ShellText::secondary()));

    // The two labels start empty and get their text in rebuild(), which also inserts the quality
    // menu at index 0, above them.
    qualityBox_ = glassBox(stack, 8, "qualityPanel");
    qualityDescription_ = ShellText::make({}, {}, 12, QFont::Normal, ShellText::secondary());
    qualitySpecification_ = ShellText::make({}, {}, 10, QFont::Normal, ShellText::secondary());
    qualityBox_->addWidget(qualityDescription_);
    qualityBox_->addWidget(qualitySpecification_);
    deviceBox_ = glassBox(stack, 20, "devicePanel");
    hdrBox_ = glassBox(stack, 12, "hdrPanel");
    hdrBox_->addWidget(ShellText::make("HLG for broadcast and everyday screens; PQ for grading. Cameras are SDR.", {}, 10,
                                       QFont::Normal, ShellText::secondary()));
    hdrBox_->addWidget(ShellText::make("While watching a code, the camera key sends it to Velmora AV Camera and Audio.",
                                       {}, 10, QFont::Normal, ShellText::secondary()));
    stack->addWidget(ShellText::make(
        "Your choices are remembered on this computer. Choose a screen or window when you select Share my screen.", {},
        12, QFont::Normal, ShellText::secondary()));

    auto* keys = new QHBoxLayout;
    auto* permissionsKey = new MidnightKeyButton("Permissions…", "", plainKey);
    permissionsKey->setObjectName("permissionsKey");
    auto* refresh = new MidnightKeyButton("Refresh devices", "", plainKey);
    refresh->setObjectName("refreshDevicesKey");
    auto* done = new MidnightKeyButton("Done", "", MidnightKeyStyle{false, true, MidnightTone::selection, true});
    done->setObjectName("doneKey");
    keys->addWidget(permissionsKey);
    keys->addWidget(refresh);
    keys->addStretch(1);
    keys->addWidget(done);
    stack->addLayout(keys);

    const auto closeSheet = [this] {
        if (dismiss_) dismiss_();
    };
    QObject::connect(close, &QAbstractButton::clicked, this, closeSheet);
    QObject::connect(done, &QAbstractButton::clicked, this, closeSheet);
    QObject::connect(refresh, &QAbstractButton::clicked, this, [this] { model_->reloadDevices(); });
    QObject::connect(permissionsKey, &QAbstractButton::clicked, this, [this] { showPermissions(); });

    // A camera or microphone plugged in or out while the sheet is open shows at once: the
    // model follows the hot-plug notifier (a redraw happens only when a list changed). The
    // lists are also read again whenever the app becomes active.
    if (auto* app = qobject_cast<QGuiApplication*>(QCoreApplication::instance())) {
        QObject::connect(app, &QGuiApplication::applicationStateChanged, this, [this](Qt::ApplicationState state) {
            if (state == Qt::ApplicationActive) model_->reloadDevices();
        });
    }

    // Set before the stored choices load, so a change reported during the load already draws the
    // menus; the constructor itself makes none.
    model_->onChange = [this] { rebuild(); };
    model_->loadStoredChoices();
}

EntryInputSettings::~EntryInputSettings() { model_->onChange = nullptr; }

QSize EntryInputSettings::sizeHint() const { return {500, layout()->sizeHint().height()}; }

// Menus are made anew rather than updated, so a list that grew or shrank needs no separate
// handling. Pointers taken from cameraMenu() and its siblings go stale with the next run.
void EntryInputSettings::rebuild()
{
    const StreamingQualityPreset quality = model_->quality();
    SharingSettingsModel::Menu qualities;
    for (StreamingQualityPreset preset : streaming_quality_preset::allCases)
        qualities.options.emplace_back(rawValue(preset), label(preset));
    // The raw value serves as the option's id and is parsed back on a pick; one that names no
    // preset is ignored.
    replaceMenu(qualityBox_, qualityMenu_, menuFor("Quality", qualities, rawValue(quality), [this](const std::string& raw) {
                    if (auto preset = streamingQualityPresetFromRawValue(raw)) model_->setQuality(*preset);
                }), 0);
    qualityDescription_->setText(QString::fromStdString(SharingSettingsModel::qualityDescription(quality)));
    qualitySpecification_->setText(QString::fromStdString(SharingSettingsModel::qualitySpecification(quality)));

    replaceMenu(deviceBox_, cameraMenu_, menuFor("Camera", model_->cameraMenu(), model_->cameraID(),
                                                 [this](const std::string& id) { model_->setCameraID(id); }), 0);
    replaceMenu(deviceBox_, microphoneMenu_, menuFor("Microphone", model_->microphoneMenu(), model_->microphoneID(),
                                                     [this](const std::string& id) { model_->setMicrophoneID(id); }), 1);
    SharingSettingsModel::Menu modes;
    for (ScreenHDR mode : ScreenHDR::allCases) modes.options.emplace_back(mode.rawValue(), mode.displayName());
    replaceMenu(hdrBox_, hdrMenu_, menuFor("Screen HDR", modes, model_->screenHDR().rawValue(), [this](const std::string& raw) {
                    if (auto mode = ScreenHDR::fromRawValue(raw)) model_->setScreenHDR(*mode);
                }), 0);
    cameraMenu_->setObjectName("cameraMenu");
    microphoneMenu_->setObjectName("microphoneMenu");
    qualityMenu_->setObjectName("qualityMenu");
    hdrMenu_->setObjectName("hdrMenu");
}

void EntryInputSettings::showPermissions()
{
    // With a parent, the sheet is hosted there and not by this widget, whose fixed width of 500 is
    // less than the 580 of the permissions view.
    QWidget* host = parentWidget() ? parentWidget() : this;
    // The view is made inside its sheet, styled once where it stays.
    auto* sheet = new ShellSheet(host);
    sheet->setObjectName("permissionsSheet");
    auto* view = new PermissionsView(permissions_, {}, sheet->contentParent());
    view->setFixedSize(580, 560);
    sheet->setContent(view);
    // "Continue" closes the sheet; however it closes, the device lists are read again.
    sheet->onDismiss = [this] { model_->reloadDevices(); };
    // The view was given an empty done callback, so its Continue key is found by object name and
    // wired to the sheet here. The name must match the one PermissionsView sets, or there is no
    // key to connect.
    QObject::connect(view->findChild<QAbstractButton*>("continueKey"), &QAbstractButton::clicked, sheet,
                     [sheet] { sheet->dismiss(); });
}

void EntryInputSettings::resizeEvent(QResizeEvent* event)
{
    background_->setGeometry(rect());
    QWidget::resizeEvent(event);
}

// Return and Enter act like the Done key. Returning without the base call leaves the event
// accepted, so it does not travel on to the parent; other keys go to QWidget.
void EntryInputSettings::keyPressEvent(QKeyEvent* event)
{
    if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) {
        if (dismiss_) dismiss_();
        return;
    }
    QWidget::keyPressEvent(event);
}

} // namespace velmora
