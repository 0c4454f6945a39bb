/*
 * Keeps one panel for the whole process, built on the first show and refilled on later ones.
 * Position and size are set only while building, so what the user changed survives the next show.
 */
#include "Views/RetainedText/RetainedTextViewerWindow.h"

#include "Models/L10n.h"
#include "Views/RetainedText/RetainedTextViewerContent.h"

#include <QGuiApplication>
#include <QPointer>
#include <QScreen>
#include <QVBoxLayout>
#include <QWidget>

namespace brintovale::RetainedTextViewerWindow {

namespace {
// Both pointers clear themselves on destruction. The content is a child of the panel and goes with
// it, so testing the panel alone is enough before using either.
QPointer<QWidget> g_panel;
QPointer<RetainedTextViewerContent> g_content;

void create()
{
    // A utility window that is shown without being activated and refuses the
    // input focus, so the target application keeps the keyboard.
    auto *panel = new QWidget(nullptr, Qt::Tool | Qt::WindowTitleHint | Qt::WindowCloseButtonHint
                                           | Qt::WindowDoesNotAcceptFocus);
    panel->setAttribute(Qt::WA_ShowWithoutActivating);
    // Closing must not delete the panel, or its place and size would be lost.
    panel->setAttribute(Qt::WA_DeleteOnClose, false);
    panel->setFocusPolicy(Qt::NoFocus);
    auto *layout = new QVBoxLayout(panel);
    layout->setContentsMargins(0, 0, 0, 0);
    auto *content = new RetainedTextViewerContent(panel);
    layout->addWidget(content);
    panel->resize(520, 360);
    if (QScreen *screen = QGuiApplication::primaryScreen()) {
        QRect frame(QPoint(0, 0), panel->size());
        frame.moveCenter(screen->availableGeometry().center());
        panel->move(frame.topLeft());
    }
    g_panel = panel;
    g_content = content;
}
} // namespace

void show(const RetainedTextRecoveryService::ViewedText &viewed)
{
    if (!g_panel)
        create();
    // Filled before the panel is shown, so the previous text does not appear first.
    g_content->setViewed(viewed);
    g_panel->setWindowTitle(L10n::translated(QStringLiteral("找回文字")));
    g_panel->show();
    g_panel->raise();
}

QWidget *panel() { return g_panel; }
RetainedTextViewerContent *content() { return g_content; }

} // namespace brintovale::RetainedTextViewerWindow
