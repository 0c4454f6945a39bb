/*
 * Builds the page's widgets once, in a single column, and leaves every text that depends on state
 * or language to refresh(). The constructor makes the labels empty, wires the copy button to the
 * controller and the controller's change signal to refresh(), then calls refresh() itself for the
 * first fill. Nothing read from the controller is kept here, so one signal is enough to bring the
 * whole page up to date. The page holds a bare pointer and takes no ownership, so the controller
 * must outlive any call to refresh().
 */
#include "Views/AgentConnection/AgentConnectionPage.h"
#include "Views/AgentConnection/AgentConnectionController.h"

#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

namespace brintovale {

namespace {
const char *kSuccess = "color: #2e9d57";
const char *kMuted = "color: palette(placeholder-text)";
const char *kDestructive = "color: #c0392b";
} // namespace

AgentConnectionPage::AgentConnectionPage(AgentConnectionController *controller, QWidget *parent)
    : QWidget(parent), m_controller(controller)
{
    setObjectName(QStringLiteral("agentConnectionPage"));
    auto *page = new QVBoxLayout(this);
    page->setContentsMargins(24, 24, 24, 24);
    page->setSpacing(16);

    auto *header = new QHBoxLayout;
    m_title = new QLabel;
    QFont titleFont = m_title->font();
    // The title scales from the default font's point size: 10 pt becomes 16 pt.
    titleFont.setPointSizeF(titleFont.pointSizeF() * 1.6);
    titleFont.setBold(true);
    m_title->setFont(titleFont);
    auto *tag = new QLabel(QStringLiteral("MCP"));
    tag->setStyleSheet(QStringLiteral("border: 1px solid palette(mid); border-radius: 4px; padding: 1px 6px;"));
    header->addWidget(m_title);
    header->addWidget(tag);
    header->addStretch(1);
    page->addLayout(header);
    m_subtitle = new QLabel;
    m_subtitle->setStyleSheet(QString::fromLatin1(kMuted));
    page->addWidget(m_subtitle);

    m_serviceGroup = new QGroupBox;
    auto *service = new QFormLayout(m_serviceGroup);
    m_statusCaption = new QLabel;
    m_status = new QLabel;
    m_status->setObjectName(QStringLiteral("serviceStatus"));
    service->addRow(m_statusCaption, m_status);
    page->addWidget(m_serviceGroup);

    auto *connect = new QHBoxLayout;
    auto *texts = new QVBoxLayout;
    m_connectTitle = new QLabel;
    QFont medium = m_connectTitle->font();
    medium.setWeight(QFont::Medium);
    m_connectTitle->setFont(medium);
    m_connectDescription = new QLabel;
    m_connectDescription->setStyleSheet(QString::fromLatin1(kMuted));
    texts->addWidget(m_connectTitle);
    texts->addWidget(m_connectDescription);
    connect->addLayout(texts);
    connect->addStretch(1);
    m_copy = new QPushButton;
    m_copy->setObjectName(QStringLiteral("copyMCPConfiguration"));
    m_copy->setDefault(true);
    // Fixed both ways, the button keeps its size hint, and the stretch before it takes the spare
    // width.
    m_copy->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    connect->addWidget(m_copy);
    page->addLayout(connect);
    // The assistants the setup text works with, as a row of names.
    m_logos = new QLabel(QStringLiteral("MCP · stdio"));
    // Fixed text, so refresh() leaves this label alone.
    m_logos->setStyleSheet(QString::fromLatin1(kMuted));
    page->addWidget(m_logos);
    m_error = new QLabel;
    m_error->setObjectName(QStringLiteral("copyError"));
    m_error->setWordWrap(true);
    QFont caption = m_error->font();
    caption.setPointSizeF(caption.pointSizeF() * 0.9);
    m_error->setFont(caption);
    m_error->setStyleSheet(QString::fromLatin1(kDestructive));
    page->addWidget(m_error);

    m_jobGroup = new QGroupBox;
    auto *job = new QHBoxLayout(m_jobGroup);
    m_job = new QLabel;
    m_job->setObjectName(QStringLiteral("agentJob"));
    job->addWidget(new QLabel(QStringLiteral("〜")));
    job->addWidget(m_job, 1);
    page->addWidget(m_jobGroup);
    // The trailing stretch takes the spare height, which keeps the sections packed at the top when
    // the error or the job group is hidden.
    page->addStretch(1);

    // Qualified because the local layout named connect hides QObject's member function of that
    // name here.
    QObject::connect(m_copy, &QPushButton::clicked, m_controller, &AgentConnectionController::copyMCPConfiguration);
    QObject::connect(m_controller, &AgentConnectionController::changed, this, &AgentConnectionPage::refresh);
    refresh();
}

void AgentConnectionPage::refresh()
{
    AgentConnectionController &c = *m_controller;
    m_title->setText(c.render(QStringLiteral("AI Agent 连接")));
    m_subtitle->setText(c.render(QStringLiteral("让 AI 使用 Brintovale 转录音视频。")));
    m_serviceGroup->setTitle(c.render(QStringLiteral("本地服务")));
    m_statusCaption->setText(c.render(QStringLiteral("服务状态")));
    m_status->setText(c.serviceStatusText());
    m_status->setStyleSheet(QString::fromLatin1(c.isServerRunning() ? kSuccess : kMuted));
    m_connectTitle->setText(c.render(QStringLiteral("连接你的 AI Agent")));
    m_connectDescription->setText(c.render(QStringLiteral("复制指引，粘贴给你的 AI 完成连接。")));
    m_copy->setText(c.copyButton().title);
    m_error->setText(c.copyError().value_or(QString()));
    // Visibility follows whether an error is present, not whether its text is empty. While hidden,
    // the label takes no room in the column.
    m_error->setVisible(c.copyError().has_value());
    // Asked once, so the job text and the group's visibility below rest on the same answer within
    // one redraw.
    const bool hasJob = c.activeRemoteJob().has_value();
    m_jobGroup->setTitle(c.render(QStringLiteral("AI 工具任务")));
    m_job->setText(hasJob ? c.apiStatusText() : QString());
    m_jobGroup->setVisible(hasJob);
}

} // namespace brintovale
