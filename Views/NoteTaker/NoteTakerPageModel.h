#pragma once
#include "Services/NoteTaker/PostMeeting/NoteTakerPostMeetingCoordinator.h"
#include "Services/NoteTaker/Vault/NoteTakerDocumentSession.h"
#include "Services/NoteTaker/Workspace/NoteTakerWorkspace.h"

#include <QObject>
#include <QPointer>
#include <QStringList>
#include <QUrl>
#include <QVariantList>
#include <QVariantMap>
#include <functional>

namespace brintovale {


// What the note-taker page shows, projected from the workspace: the meeting rows, which
// detail branch stands, the editor's save label, the post-meeting action the record
// allows, and the message area. Every page action is one workspace or runtime call.
// The rows notify apart from the rest, so typing never rebuilds the list.
class NoteTakerPageModel : public QObject {
    Q_OBJECT
    Q_PROPERTY(QObject *workspace READ workspaceObject CONSTANT)
    Q_PROPERTY(QVariantList items READ items NOTIFY itemsChanged)
    Q_PROPERTY(bool signedIn READ signedIn NOTIFY stateChanged)
    Q_PROPERTY(bool canCreateNote READ canCreateNote NOTIFY stateChanged)
    Q_PROPERTY(QString branch READ branch NOTIFY stateChanged)
    Q_PROPERTY(QString emptyText READ emptyText NOTIFY stateChanged)
    Q_PROPERTY(QString documentEpoch READ documentEpoch NOTIFY stateChanged)
    Q_PROPERTY(QString noteText READ noteText NOTIFY stateChanged)
    Q_PROPERTY(QString saveLabel READ saveLabelText NOTIFY stateChanged)
    Q_PROPERTY(bool saveFailed READ saveFailed NOTIFY stateChanged)
    Q_PROPERTY(bool canReload READ canReload NOTIFY stateChanged)
    Q_PROPERTY(QString documentError READ documentError NOTIFY stateChanged)
    Q_PROPERTY(QString archivePath READ archivePath NOTIFY stateChanged)
    Q_PROPERTY(QString archiveNotes READ archiveNotes NOTIFY stateChanged)
    Q_PROPERTY(QString archiveTranscript READ archiveTranscript NOTIFY stateChanged)
    Q_PROPERTY(bool hasTranscription READ hasTranscription NOTIFY stateChanged)
    Q_PROPERTY(QString transcriptionStatus READ transcriptionStatus NOTIFY stateChanged)
    Q_PROPERTY(QString transcriptionAction READ transcriptionAction NOTIFY stateChanged)
    Q_PROPERTY(bool showLater READ showLater NOTIFY stateChanged)
    Q_PROPERTY(QString prepareLabel READ prepareLabel NOTIFY stateChanged)
    Q_PROPERTY(QStringList transcriptionWarnings READ transcriptionWarnings NOTIFY stateChanged)
    Q_PROPERTY(QString transcriptionIssue READ transcriptionIssue NOTIFY stateChanged)
    Q_PROPERTY(QStringList globalIssues READ globalIssues NOTIFY stateChanged)
    Q_PROPERTY(QString errorMessage READ errorMessage NOTIFY stateChanged)
    Q_PROPERTY(QString notice READ notice NOTIFY stateChanged)
    Q_PROPERTY(QString recoveryFolderURL READ recoveryFolderURL NOTIFY stateChanged)
    Q_PROPERTY(QUrl transportSource READ transportSource CONSTANT)

public:
    // Post-meeting actions, first matching row of the page's table.
    enum class Action { none, cancel, start, prepareCorrection, retry };

    explicit NoteTakerPageModel(NoteTakerWorkspace *workspace, QObject *parent = nullptr);
    ~NoteTakerPageModel() override;

    static QString saveLabel(NoteTakerDocumentSession::SaveState state);
    static Action action(bool busy, const NoteTakerPostMeetingCoordinator::Record &record);
    // "重试准备校对" after a failed or interrupted preparation, else "准备校对" (key texts).
    static QString prepareLabelKey(const NoteTakerPostMeetingCoordinator::Record &record);
    // Loads the page's QML and its English texts (once).
    static void registerResources();
    static QUrl pageSource();

    NoteTakerWorkspace *workspace() const { return m_workspace; }
    QVariantList items() const { return m_items; }
    // The main window asks a signed-out user to sign in in the page's place.
    bool signedIn() const { return m_workspace && m_workspace->currentAccountID().has_value(); }
    bool canCreateNote() const;
    QString branch() const;
    QString emptyText() const;
    QString documentEpoch() const;
    QString noteText() const;
    QString saveLabelText() const;
    bool saveFailed() const;
    // The open note changed on disk: a retry cannot succeed, a reload can.
    bool canReload() const;
    QString documentError() const;
    QString archivePath() const;
    QString archiveNotes() const;
    QString archiveTranscript() const;
    bool hasTranscription() const;
    QString transcriptionStatus() const;
    QString transcriptionAction() const;
    bool showLater() const;
    QString prepareLabel() const;
    QStringList transcriptionWarnings() const;
    QString transcriptionIssue() const;
    QStringList globalIssues() const;
    QString errorMessage() const;
    QString notice() const;
    QString recoveryFolderURL() const;
    QUrl transportSource() const;

    Q_INVOKABLE void createNote();
    Q_INVOKABLE void select(const QString &path);
    Q_INVOKABLE QString notes(const QString &epoch) const;
    Q_INVOKABLE void updateNotes(const QString &text, const QString &epoch);
    Q_INVOKABLE void retry();
    Q_INVOKABLE void reload();
    // Copies the archive's note (transcript false) or transcript as plain text, only
    // while the archive the button was built for is still the one shown.
    Q_INVOKABLE void copyArchivedText(const QString &path, bool transcript);
    Q_INVOKABLE void cancelTranscription();
    Q_INVOKABLE void startTranscription(bool retry);
    Q_INVOKABLE void postponeTranscription();
    Q_INVOKABLE void prepareCorrection();
    Q_INVOKABLE void openFolder(const QString &folder);
    Q_INVOKABLE void openRecoveryFolder();

    // How folders are opened (the file manager; tests record the call).
    void setFolderOpener(std::function<void(const QString &)> open) { m_openFolder = std::move(open); }

Q_SIGNALS:
    void itemsChanged();
    void stateChanged();

private:
    QObject *workspaceObject() const;
    void refresh();
    void follow(QObject *source, QList<QMetaObject::Connection> &into);

    QPointer<NoteTakerWorkspace> m_workspace;
    QVariantList m_items;
    QPointer<QObject> m_document;
    QPointer<QObject> m_coordinator;
    QList<QMetaObject::Connection> m_documentConnections;
    QList<QMetaObject::Connection> m_coordinatorConnections;
    std::function<void(const QString &)> m_openFolder;
};

} // namespace brintovale
