#pragma once
#include <QList>
#include <QObject>
#include <QStringList>

namespace brintovale {

// The click-to-record key field: captures modifiers in press order, optionally
// closed by Space or Tab, and commits the combination as a shortcut string.
class ShortcutRecorderController : public QObject {
    Q_OBJECT
    Q_PROPERTY(QString shortcut READ shortcut WRITE setShortcut NOTIFY shortcutChanged)
    Q_PROPERTY(bool isRecording READ isRecording NOTIFY stateChanged)
    Q_PROPERTY(QStringList keyCaps READ keyCaps NOTIFY stateChanged)
    Q_PROPERTY(bool showsPrompt READ showsPrompt NOTIFY stateChanged)
public:
    explicit ShortcutRecorderController(QObject *parent = nullptr);

    QString shortcut() const { return m_shortcut; }
    void setShortcut(const QString &value);
    bool isRecording() const { return m_isRecording; }
    QStringList keyCaps() const;
    bool showsPrompt() const { return m_isRecording && m_recordingKeyCodes.isEmpty(); }
    QList<quint16> recordingKeyCodes() const { return m_recordingKeyCodes; }

    Q_INVOKABLE void click();
    // A key event from the window: returns whether it is swallowed.
    Q_INVOKABLE bool keyEvent(int qtKey, int nativeScanCode, bool pressed);
    // The same in the engine's key codes.
    bool keyDown(quint16 keyCode);
    bool modifierChanged(quint16 keyCode, bool pressed);
    // The recorder leaves the screen.
    Q_INVOKABLE void cleanup();

    // Internal code of a Qt key event: the X keycode (scan code) tells left from right.
    static std::optional<quint16> keyCodeFor(int qtKey, int nativeScanCode);

Q_SIGNALS:
    void shortcutChanged();
    void stateChanged();

private:
    void startRecording();
    void stopRecording();
    void commitRecording();

    QString m_shortcut;
    bool m_isRecording = false;
    QList<quint16> m_recordingKeyCodes;
};

} // namespace brintovale
