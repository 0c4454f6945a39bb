#pragma once
#include "Services/Vocabulary/VocabularyLearner.h"

#include <QObject>
#include <QPointer>
#include <QRect>
#include <QTimer>
#include <functional>
#include <memory>

class QPropertyAnimation;

namespace brintovale {

class FloatingSurface;
class VocabularyStore;
class VocabularyToastModel;

// The learned-rule toast: a never-focus floating panel at the top right of the
// main screen that lists newly learned rules, gathers more while open, fades
// out 6 s after it appeared unless the pointer rests on it, and whose undo
// reverts every listed rule. Main thread.
class VocabularyToastWindow : public QObject {
    Q_OBJECT
public:
    struct Options {
        std::function<VocabularyStore &()> store;
        std::function<QPoint()> pointer;         // the pointer's screen position
        std::function<std::optional<QRect>()> screenFrame; // the main screen's visible frame
        int autoHideMilliseconds = 6000;
    };

    static VocabularyToastWindow &shared();
    explicit VocabularyToastWindow(Options options, QObject *parent = nullptr);
    ~VocabularyToastWindow() override;

    void showContextRules(const QList<VocabularyToastItem> &items);
    void hide();

    VocabularyToastModel &model() const { return *m_model; }
    bool isVisible() const;
    bool isHiding() const { return m_isHiding; }
    bool autoHideArmed() const { return m_autoHide.isActive(); }
    QRect frame() const { return m_frame; }
    FloatingSurface *surface() const { return m_surface.get(); }
    // The hover check the pointer monitor runs.
    void checkHoverState();

Q_SIGNALS:
    void hidden();

private:
    void showItems(const QList<VocabularyToastItem> &items);
    void restartAutoHideTimer();
    void undoAll();
    void fadeTo(qreal opacity, int ms, bool easeOut);

    Options m_options;
    std::unique_ptr<VocabularyToastModel> m_model;
    std::unique_ptr<FloatingSurface> m_surface;
    QTimer m_autoHide;
    QTimer m_pointerMonitor;
    QPointer<QPropertyAnimation> m_fade;
    bool m_isHiding = false;
    bool m_visible = false;
    QRect m_frame;
};

} // namespace brintovale
