// The rows and groups of the camera screen's settings panel: a titled rounded group, hairline
// dividers, and rows of a title, an optional value and a trailing symbol, dimmed when disabled.
#pragma once

#include "Velmora/ui/midnight/MidnightTone.h"

#include <QWidget>

#include <optional>

class QLabel;
class QVBoxLayout;

namespace velmora {

/// The tint of the panel's switches: the signal tone's glow.
const MidnightRGB& settingsToggleTint();

/// A row: title, optional one-line value, symbol at the trailing edge; at least 50 high.
class SettingsRow : public QWidget {
public:
    SettingsRow(const QString& title, std::optional<QString> value, const QString& systemSymbol,
                QWidget* parent = nullptr);

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;
    /// The value as drawn at the current width (cut to one line).
    QString shownValue() const;

protected:
    void paintEvent(QPaintEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    QString title_;
    std::optional<QString> value_;
    QString symbol_;
};

/// A row's title and optional second line: the title at 16 medium in the primary text colour,
/// the detail at 12 in white at 0.5, two apart.
class SettingsRowTitle : public QWidget {
public:
    SettingsRowTitle(const QString& title, std::optional<QString> detail, QWidget* parent = nullptr);

    QLabel* title() const { return title_; }
    /// None without a detail.
    QLabel* detail() const { return detail_; }

private:
    QLabel* title_;
    QLabel* detail_ = nullptr;
};

/// A hairline 0.5 high, indented 16 on the leading side.
class SettingsDivider : public QWidget {
public:
    explicit SettingsDivider(QWidget* parent = nullptr);

protected:
    void paintEvent(QPaintEvent* event) override;
};

/// A titled group: the title upper-cased, the rows in a rounded box, an optional footer.
class SettingsGroup : public QWidget {
public:
    SettingsGroup(const QString& title, std::optional<QString> footer, QWidget* parent = nullptr);

    /// Adds a row (or divider) to the rounded box.
    void addRow(QWidget* row);
    /// The group's children, top to bottom: title, box, and footer when there is one.
    int partCount() const;
    QWidget* box() const { return box_; }

private:
    QWidget* box_;
    QVBoxLayout* rows_;
    bool hasFooter_;
};

} // namespace velmora
