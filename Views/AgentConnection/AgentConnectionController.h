#pragma once
#include "Services/FileJobs/JobSnapshot.h"

#include <QObject>
#include <QString>
#include <QUrl>
#include <functional>
#include <optional>

namespace brintovale {

class LocalAPIConnectionService;

// What the agent connection page shows and does: whether the local service runs,
// the one action that copies the MCP setup text for an AI assistant, and the
// agent job in progress. It keeps only the two pieces of copy state; everything
// else is read through its ports each time. Main thread.
class AgentConnectionController : public QObject {
    Q_OBJECT
    // What the page draws; every value is read afresh on `changed`.
    Q_PROPERTY(bool serverRunning READ isServerRunning NOTIFY changed)
    Q_PROPERTY(QString serviceStatus READ serviceStatusText NOTIFY changed)
    Q_PROPERTY(QString copyTitle READ copyTitle NOTIFY changed)
    Q_PROPERTY(bool isCopied READ isCopied NOTIFY changed)
    Q_PROPERTY(bool isError READ isError NOTIFY changed)
    Q_PROPERTY(QString copyErrorText READ copyErrorText NOTIFY changed)
    Q_PROPERTY(bool hasActiveJob READ hasActiveJob NOTIFY changed)
    Q_PROPERTY(QString jobText READ apiStatusText NOTIFY changed)
public:
    struct Ports {
        std::function<bool()> isServerRunning;
        // Whether the connection files were written.
        std::function<bool()> refreshConnectionManifest;
        // The companion's location; none when the application's own cannot be told.
        std::function<std::optional<QString>()> helperLocation;
        std::function<bool(const QString &)> isExecutableFile; // empty: an executable regular file
        // The setup text; empty when it cannot be built.
        std::function<QString(const QString &helper, const QString &language)> instruction;
        std::function<void(const QString &)> writeClipboard; // clears, then sets plain text
        std::function<const JobMap *()> jobs;                 // none: no job manager yet
        std::function<QString()> language;                   // the interface language code
    };

    // The live ports over a connection service (and its job manager).
    static Ports live(LocalAPIConnectionService *service, std::function<bool()> isServerRunning);
    // Beside the application: the installed helper folder, else the build tree's.
    static std::optional<QString> defaultHelperLocation();

    explicit AgentConnectionController(Ports ports, QObject *parent = nullptr);

    struct CopyButton {
        QString title;
        bool isCopied = false;
        bool isError = false;
        friend bool operator==(const CopyButton &, const CopyButton &) = default;
    };

    bool didCopyMCPConfiguration() const { return m_didCopy; }
    const std::optional<QString> &copyError() const { return m_copyError; }
    CopyButton copyButton() const;
    bool isServerRunning() const;
    // "已就绪" or "未启动", rendered.
    QString serviceStatusText() const;
    std::optional<JobSnapshot> activeRemoteJob() const;
    QString apiStatusText() const;
    QString render(const QString &key, const QStringList &args = {}) const;

    Q_INVOKABLE void copyMCPConfiguration();
    // The service's state, its jobs or the language changed: the page reads again.
    Q_INVOKABLE void refresh() { Q_EMIT changed(); }
    int copiedResetMs = 2000;

    QString copyTitle() const { return copyButton().title; }
    bool isCopied() const { return copyButton().isCopied; }
    bool isError() const { return copyButton().isError; }
    QString copyErrorText() const { return m_copyError.value_or(QString()); }
    bool hasActiveJob() const { return activeRemoteJob().has_value(); }

    // The page's component (its resources are loaded on the first call).
    static QUrl pageSource();

Q_SIGNALS:
    void changed();

private:
    void fail(const QString &message);

    Ports m_ports;
    bool m_didCopy = false;
    std::optional<QString> m_copyError;
};

} // namespace brintovale
