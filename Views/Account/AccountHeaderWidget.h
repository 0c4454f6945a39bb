#pragma once
#include <QPointer>
#include <QWidget>

class QLabel;
class QQuickView;

namespace brintovale {

class AccountViewModel;
class AuthLive;

// The account row of a widget window: avatar, name (or the invitation to sign in)
// and a click that opens the account panel. The panel's QML loads on first open,
// so a window that never opens it pays nothing for the QML engine.
class AccountHeaderWidget : public QWidget {
    Q_OBJECT
public:
    explicit AccountHeaderWidget(QWidget *parent = nullptr);
    ~AccountHeaderWidget() override;

    void setAuth(AuthLive *auth);
    AccountViewModel *model() const { return m_model; }
    QQuickView *panel() const { return m_panel; }
    bool isPanelShown() const;
    void togglePanel();

protected:
    void paintEvent(QPaintEvent *event) override;
    void mousePressEvent(QMouseEvent *event) override;
    void keyPressEvent(QKeyEvent *event) override;
    void enterEvent(QEnterEvent *event) override;
    void leaveEvent(QEvent *event) override;

private Q_SLOTS:
    void closePanel();

private:
    void refresh();

    AccountViewModel *m_model;
    QLabel *m_first;
    QLabel *m_second;
    QQuickView *m_panel = nullptr; // owned
    bool m_hovered = false;
};

} // namespace brintovale
