#pragma once
#include "Models/DictationMode.h"
#include "Models/HUDPosition.h"
#include "Platform/Core/NotificationCenter.h"
#include "Views/HUD/HUDState.h"
#include "Views/HUD/RecordingHUDPresentation.h"
#include "Views/HUD/RecordingHUDWindowRules.h"

#include <QObject>
#include <QRegion>
#include <QSet>
#include <functional>
#include <memory>
#include <optional>

class QTimer;

namespace brintovale {

class FloatingSurface;
class RecordingHUDIslandHost;
class WaylandLayerSurface;
class X11PointerEvents;
class RecordingHUDModel;
class RecordingHUDViewState;

// What the HUD window reads and calls around it: the preferences, the recorder, the
// screens and the pointer. live() fills the preference and screen parts from the
// application's shared groups and Qt; the composition root adds the recorder.
struct RecordingHUDEnvironment {
    std::function<HUDPosition()> hudPosition;
    std::function<QString()> appLanguage;
    std::function<DictationMode()> currentMode;
    std::function<QString()> translationTargetLanguage;
    std::function<void()> stopRecording;
    std::function<float()> audioLevel;
    std::function<void(const QString &code)> setOverrideTargetLanguage;
    std::function<RecordingHUDPresentation::InputSources()> presentationSources;
    std::function<std::vector<HUDScreen>()> screens;
    std::function<QPointF()> pointer;
    std::function<std::optional<QString>()> mainScreen;
    // The top form's host; without one the window makes its own notch panel.
    RecordingHUDIslandHost *island = nullptr;
    bool reduceMotion = false;
    // Pointer polling while interactive; tests drive updates themselves with 0.
    int pointerPollMs = 33;
    // Follow the pointer by the X server's motion events instead of the poll, where
    // they can be had (the poll stays the fallback).
    bool pointerMotionEvents = false;
    // The panel is built by preparePanel() (or at the first show) instead of at
    // construction, so building it stays off the start path.
    bool preparePanelLater = false;
    // Where the compositor gives every new window the keyboard focus and cannot be
    // told otherwise (Wayland without a rule for it): true keeps the panel off
    // screen, since keys typed during the recording belong to the field.
    std::function<bool()> keepOffScreen;
    // Where the compositor places windows itself (Wayland): told the panel's frame
    // in screen coordinates whenever it changes, with the panel's window title.
    std::function<void(const QString &title, const QRect &frame)> placeWindow;
    // The panel's window title, for the compositor's rules; empty: none.
    QString windowTitle;
    // Where the compositor has an overlay layer (Wayland layer shell): the panel is
    // drawn there, never taking the keyboard, in every position (the top one too:
    // the island's window could not be kept from the keyboard either).
    std::function<std::unique_ptr<WaylandLayerSurface>()> overlayLayer;

    static RecordingHUDEnvironment live();
};

// The single owner of the recording HUD: keeps its model, chooses its form, places
// it on the right screen, decides from moment to moment whether the panel takes
// clicks, and hides it by itself after an outcome or on request. The panel never
// takes the keyboard focus. Main thread only.
class RecordingHUDWindow : public QObject {
    Q_OBJECT
public:
    explicit RecordingHUDWindow(RecordingHUDEnvironment environment, QObject *parent = nullptr);
    ~RecordingHUDWindow() override;

    void show(const HUDState &state);
    void hide(bool force);
    bool showErrorIfIdle(const QString &message);
    bool showConnectionSuccessIfIdle(const QString &message);
    void setOwnerCancelAction(std::function<void()> action);
    void updateRecordingProgress(double elapsedSeconds, double limitSeconds);
    void updateCountdown(int seconds);
    void resetRecordingProgress();
    void setHovered(const QString &element, bool hovered);
    void pinTargetScreenToCurrentMouse();
    // Re-evaluates the pointer: follows it to its screen and updates click-through.
    void pointerMoved();

    bool processingSessionActive = false;
    std::function<void()> onRetry;
    // The retry control's label key while onRetry does something else (absent: "重试").
    std::optional<QString> retryLabel;
    std::function<void()> onCancel;
    std::optional<QString> appNamePreview;

    quint64 presentationGeneration() const { return m_generation; }
    const HUDState &currentState() const { return m_currentState; }
    RecordingHUDModel *model() const { return m_model; }
    RecordingHUDViewState *viewState() const { return m_view; }
    FloatingSurface *surface() const { return m_surface.get(); }
    // Builds the panel and its content if they are not there yet.
    void preparePanel();
    std::optional<QString> currentTargetScreen() const { return m_currentScreen; }
    // The panel the content is laid out on, on the screen (global coordinates), and
    // the part of it the window covers (panel coordinates).
    QRect panelFrame() const;
    QRect windowFrame() const { return m_frame; }
    bool isPointerMonitoring() const;
    bool isInteractive() const;
    // Whether the panel takes clicks on what it draws rather than letting them through.
    bool holdsClicks() const;
    bool isContentHoverForced() const { return m_forceContentHovered; }

Q_SIGNALS:
    void presented();
    void hidden();

private Q_SLOTS:
    void contentShapeChanged();
    void contentDrawnChanged();

private:
    QRegion contentShape() const;
    void noteCapsuleShape();
    void present(const HUDState &state);
    void presentOnConfiguredSurface();
    void positionPanel(const HUDScreen &screen, const std::vector<HUDScreen> &all);
    QRectF drawnRect() const;
    void setWindowFrame(const QRect &frame);
    void applyWindowGeometry();
    // Tells the scene where the resting pointer now is in the moved window.
    void rehover(const QRect &geometry);
    void placeOnTargetScreen();
    void applyInteractivity();
    void startMouseMonitoring();
    void stopMouseMonitoring();
    void updateIgnoresMouseEvents();
    void moveToCurrentMouseScreenIfNeeded();
    void scheduleAutoHide(int delayMs);
    void clearHover();
    void orderOut();
    void positionPreferenceChanged();
    RecordingHUDIslandHost *island();
    // The position's form is drawn by the island (the top one, off the overlay layer).
    bool drawnByIsland(HUDPosition position) const;

    RecordingHUDEnvironment m_env;
    RecordingHUDModel *m_model;
    RecordingHUDViewState *m_view;
    std::unique_ptr<FloatingSurface> m_surface;
    std::unique_ptr<RecordingHUDIslandHost> m_ownIsland;
    QSet<QString> m_hoveredElements;
    bool m_forceContentHovered = false;
    QTimer *m_hoverDebounceTimer;
    QTimer *m_pointerTimer;
    X11PointerEvents *m_pointerEvents = nullptr;
    bool m_monitoring = false;
    bool m_keptOffScreen = false;
    std::optional<QString> m_pinnedScreen;
    std::optional<QString> m_currentScreen;
    QTimer *m_deferredOrderOutTimer;
    QTimer *m_autoHideTimer;
    QTimer *m_frameSettleTimer;
    QPoint m_panelOrigin;
    QRect m_frame{0, 0, int(RecordingHUDWindowRules::panelWidth), int(RecordingHUDWindowRules::panelHeight)};
    // Every place the capsule or island has covered since the HUD was last hidden
    // (panel coordinates).
    QRegion m_drawnWhileShown;
    std::optional<quint64> m_passiveNoticeGeneration;
    std::function<void()> m_ownerCancelAction;
    HUDState m_currentState = HUDState::recording();
    quint64 m_generation = 0;
    NotificationObservation m_positionObservation;
};

} // namespace brintovale
