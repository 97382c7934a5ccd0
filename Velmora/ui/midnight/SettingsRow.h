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
    void setValue(std::optional<QString> value);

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
    QLabel* detail() const;
    /// New texts in the same labels.
    void setTexts(const QString& title, std::optional<QString> detail);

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
    /// New texts in the same labels (no footer: none shown).
    void setTexts(const QString& title, std::optional<QString> footer);
    /// The group's children, top to bottom: title, box, and footer when there is one.
    int partCount() const;
    QWidget* box() const { return box_; }
    /// The footer line (hidden without a footer).
    QLabel* footer() const { return footer_; }

private:
    QWidget* box_;
    QVBoxLayout* rows_;
    QLabel* caption_;
    QLabel* footer_;
};

} // namespace velmora
