/*
 * Builds a fixed set of labels and a text area once, then refills them for each recovered text.
 * setViewed is the single way in for data, so the same widget can show one text after another
 * without being rebuilt.
 */
#include "Views/RetainedText/RetainedTextViewerContent.h"

#include "Models/L10n.h"
#include "Views/RetainedText/RetainedTextReadOnlyView.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QLocale>
#include <QVBoxLayout>

namespace brintovale {

namespace {
QFont captionFont(const QFont &base)
{
    QFont f = base;
    // Two points below the base but not under 8: 13 gives 11, 9 gives 8. A font sized in pixels
    // reports -1 points and also ends at 8.
    f.setPointSizeF(std::max(8.0, base.pointSizeF() - 2));
    return f;
}

// The default colour is invalid, which leaves the label in the theme's own text colour.
QLabel *caption(QWidget *parent, const QColor &color = {})
{
    auto *label = new QLabel(parent);
    label->setFont(captionFont(label->font()));
    if (color.isValid()) {
        QPalette p = label->palette();
        p.setColor(QPalette::WindowText, color);
        label->setPalette(p);
    }
    return label;
}
} // namespace

RetainedTextViewerContent::RetainedTextViewerContent(QWidget *parent) : QWidget(parent)
{
    const QColor secondary = palette().color(QPalette::PlaceholderText);
    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(16, 16, 16, 16);
    column->setSpacing(10);

    m_status = caption(this, secondary);
    m_status->setWordWrap(true);
    m_status->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    column->addWidget(m_status);

    auto *row = new QHBoxLayout;
    row->setSpacing(8);
    m_mode = caption(this);
    m_date = caption(this, secondary);
    m_noAudio = caption(this, QColor(0xff, 0x95, 0x00));
    m_noAudio->setText(L10n::translated(QStringLiteral("无可用音频")));
    row->addWidget(m_mode, 0, Qt::AlignVCenter);
    row->addWidget(m_date, 0, Qt::AlignVCenter);
    row->addStretch(1);
    row->addWidget(m_noAudio, 0, Qt::AlignVCenter);
    column->addLayout(row);

    m_text = new RetainedTextReadOnlyView(this);
    m_text->setMinimumHeight(220);
    column->addWidget(m_text, 1);

    setMinimumSize(420, 300);
}

QString RetainedTextViewerContent::formatDate(const QDateTime &date)
{
    const QLocale locale;
    const QDateTime local = date.toLocalTime();
    // Hours and minutes: some locales' short time format still carries seconds.
    QString timeFormat = locale.timeFormat(QLocale::ShortFormat);
    // For example "h:mm:ss AP" becomes "h:mm AP". The date pattern below is fixed, while its month
    // name follows the locale.
    timeFormat.remove(QLatin1String(":ss"));
    return locale.toString(local.date(), QStringLiteral("MMM d, yyyy")) + QLatin1Char(' ')
        + locale.toString(local.time(), timeFormat);
}

void RetainedTextViewerContent::setViewed(const RetainedTextRecoveryService::ViewedText &viewed)
{
    m_status->setText(viewed.status);
    m_mode->setText(viewed.modeLabel);
    m_date->setText(formatDate(viewed.date));
    // Looked up again on each fill, because the language may have changed since the constructor
    // ran.
    m_noAudio->setText(L10n::translated(QStringLiteral("无可用音频")));
    m_noAudio->setVisible(!viewed.hasAudio);
    m_text->showText(viewed.text);
}

} // namespace brintovale
