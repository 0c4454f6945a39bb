#pragma once
#include <QObject>

namespace brintovale {

// Enter presses the focused button, as Space does: Qt Quick buttons take only the
// keys the desktop's theme names (Space alone outside GNOME), so on other desktops
// a keyboard user's Enter on a button did nothing. Installed once on the
// application; a button's own Enter handling comes first.
class ButtonKeyActivation : public QObject {
    Q_OBJECT
public:
    static void install();

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    using QObject::QObject;
    bool m_forwarding = false;
};

} // namespace brintovale
