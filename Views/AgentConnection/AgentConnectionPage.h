#pragma once
#include <QWidget>

class QGroupBox;
class QLabel;
class QPushButton;

namespace brintovale {

class AgentConnectionController;

// The "AI Agent" page: the local service's state, the copy control for the MCP
// setup text, and the agent job in progress. It draws what its controller says
// and redraws on refresh().
class AgentConnectionPage : public QWidget {
    Q_OBJECT
public:
    explicit AgentConnectionPage(AgentConnectionController *controller, QWidget *parent = nullptr);

    void refresh();
    QPushButton *copyButton() const { return m_copy; }

private:
    AgentConnectionController *m_controller;
    QLabel *m_title = nullptr;
    QLabel *m_subtitle = nullptr;
    QGroupBox *m_serviceGroup = nullptr;
    QLabel *m_statusCaption = nullptr;
    QLabel *m_status = nullptr;
    QLabel *m_connectTitle = nullptr;
    QLabel *m_connectDescription = nullptr;
    QPushButton *m_copy = nullptr;
    QLabel *m_logos = nullptr;
    QLabel *m_error = nullptr;
    QGroupBox *m_jobGroup = nullptr;
    QLabel *m_job = nullptr;
};

} // namespace brintovale
