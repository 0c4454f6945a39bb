#include "App/AppDelegate.h"
#include "App/LaterServices.h"

#include "Platform/Core/UserDefaults.h"
#include "Platform/Logging/AppLog.h"
#include "Services/Account/AuthLive.h"
#include "Services/Account/AuthSessionStore.h"
#include "Services/FileJobs/TranscriptionJobManager.h"
#include "Services/NoteTaker/Workspace/NoteTakerWorkspace.h"
#include "Views/MainWindow/MainWindowViewModel.h"
#include "Views/MainWindow/SidebarItem.h"
#include "Views/NoteTaker/NoteTakerAudioTransportActions.h"
#include "Views/NoteTaker/NoteTakerPageModel.h"
#include "Views/NoteTaker/NoteTakerWindowLifecycle.h"

#include <QCoreApplication>
#include <QDir>
#include <QPointer>
#include <QTimer>
#include <QWindow>

namespace brintovale {

namespace {

const AppLog &wireNoteTakerLog()
{
    static const AppLog l(QStringLiteral("NoteTaker"));
    return l;
}

// The signed-in account, read afresh at every call: none while signed out or before
// sign-in has been built.
std::optional<QUuid> signedInAccount()
{
    AuthLive *live = AuthLive::existing();
    if (!live)
        return std::nullopt;
    const auto &user = live->session().session().currentUser;
    return user ? std::optional<QUuid>(user->id) : std::nullopt;
}

// Binds the page to the signed-in account: runs an activation for it now. Failures
// are the workspace's own message; nothing more is reported here.
void bind(NoteTakerWorkspace *workspace)
{
    [](QPointer<NoteTakerWorkspace> ws) -> QCoro::Task<> {
        try {
            QCoro::Task<> loading = ws->ensureLoaded(ws->currentAccountID());
            co_await loading;
        } catch (const std::exception &e) {
            wireNoteTakerLog().info(QStringLiteral("note vault not loaded: %1").arg(QString::fromUtf8(e.what())));
        }
    }(workspace);
}

struct NoteTakerParts {
    NoteTakerWorkspace *workspace = nullptr;
    NoteTakerWindowLifecycle *lifecycle = nullptr;
    std::optional<QUuid> lastAccount;
    bool followingSignIn = false;
    // The window's account block reads the session-end notice again through this.
    std::function<void()> refreshAccount;
    QString lastNotice;
};

} // namespace

NoteTakerSlot LaterServices::wireNoteTaker(AppDelegate &app)
{
    if (app.launchOptions().unitTestHost)
        return {};
    auto parts = std::make_shared<NoteTakerParts>();
    AppDelegate *delegate = &app;

    // Made on first use and kept for the life of the process: a session that never
    // shows its notes reads no vault.
    auto workspace = [parts, delegate]() -> NoteTakerWorkspace * {
        if (parts->workspace)
            return parts->workspace;
        // The English texts are in place before the first note-taker message is made.
        NoteTakerPageModel::registerResources();
        QPointer<AppDelegate> shell(delegate);
        auto managerProvider = [shell]() -> TranscriptionJobManager * {
            if (!shell || !shell->services().fileJobs.jobManager)
                return nullptr;
            return shell->services().fileJobs.jobManager();
        };
        auto make = NoteTakerWorkspace::defaultMakeRuntime(managerProvider);
        // An account's default vault folder is made on its first activation.
        auto makeRuntime = [make](const QString &folder) {
            QDir().mkpath(folder);
            return make(folder);
        };
        // BRINTOVALE_NOTE_VAULT puts the accounts' vault folders under another base
        // folder (tests, a vault kept elsewhere).
        const QString base = qEnvironmentVariable("BRINTOVALE_NOTE_VAULT");
        parts->workspace =
            new NoteTakerWorkspace(UserDefaults::standard(), base.isEmpty() ? std::nullopt : std::optional<QString>(base),
                                   signedInAccount, managerProvider, makeRuntime, delegate);
        parts->lifecycle = new NoteTakerWindowLifecycle(parts->workspace, delegate);
        parts->lifecycle->onFailure = [shell] {
            if (!shell)
                return;
            Q_EMIT shell->mainWindowRequested();
            MainWindowViewModel::postNavigation(SidebarItem::manualNote);
        };
        parts->lastAccount = signedInAccount();
        QObject::connect(parts->workspace, &NoteTakerWorkspace::changed, parts->workspace, [parts] {
            const QString notice = parts->workspace->sessionEndNotice().value_or(QString());
            if (notice == parts->lastNotice)
                return;
            parts->lastNotice = notice;
            if (parts->refreshAccount)
                parts->refreshAccount();
        });
        // A change of the signed-in account leaves the meeting shown and binds the
        // page to the new account (or to none after a sign-out).
        auto followSignIn = [parts](AuthLive &live) {
            if (parts->followingSignIn)
                return;
            parts->followingSignIn = true;
            QObject::connect(&live.session(), &AuthSessionStore::sessionChanged, parts->workspace, [parts] {
                NoteTakerWorkspace *ws = parts->workspace;
                ws->accountMayHaveChanged();
                const auto account = signedInAccount();
                if (account == parts->lastAccount)
                    return;
                parts->lastAccount = account;
                ws->invalidatePlayback();
                ws->setSelection(std::nullopt);
                bind(ws);
            });
            parts->workspace->accountMayHaveChanged();
            if (signedInAccount() != parts->lastAccount) {
                parts->lastAccount = signedInAccount();
                bind(parts->workspace);
            }
        };
        AuthLive::whenReady(parts->workspace, followSignIn);
        wireNoteTakerLog().info(QStringLiteral("note-taker workspace made"));
        return parts->workspace;
    };

    NoteTakerSlot slot;
    slot.available = true;
    slot.showWindow = [delegate] {
        Q_EMIT delegate->mainWindowRequested();
        MainWindowViewModel::postNavigation(SidebarItem::manualNote);
    };
    slot.sessionEndNotice = [parts] { return parts->lastNotice; };
    slot.hostPage = [workspace, parts](MainWindowViewModel &vm) {
        // The page's transport bar imports its module: registered before any engine
        // of the window loads the page, whichever engine that is.
        NoteTakerAudioTransportActions::registerModule();
        vm.setPage(SidebarItem::manualNote, {NoteTakerPageModel::pageSource(), [workspace](QObject *parent) -> QObject * {
                                                 return new NoteTakerPageModel(workspace(), parent);
                                             }});
        // Showing the notes page binds it to the signed-in account.
        QPointer<MainWindowViewModel> window(&vm);
        parts->refreshAccount = [window] {
            if (window)
                window->refreshAccount();
        };
        QObject::connect(&vm, &MainWindowViewModel::selectionChanged, &vm, [window, workspace] {
            if (window && window->selection() == SidebarItem::manualNote)
                bind(workspace());
        });
        if (vm.selection() == SidebarItem::manualNote)
            bind(workspace());
    };
    slot.attachWindow = [workspace, parts](QWindow *window) {
        workspace();
        parts->lifecycle->attach(window);
        NoteTakerAudioTransportActions::registerModule();
    };
    // Quitting (menu, logout, SIGTERM/SIGINT/SIGHUP through the shell's signal road)
    // waits until every open note is saved; the shell bounds that wait for a signal or
    // the session's end, so a stuck save never hangs a logout. A failed save keeps the
    // application open with the notes page showing why.
    slot.requestTermination = [parts](std::function<void(bool)> reply) {
        if (!parts->workspace || !parts->workspace->runtime()) {
            reply(true);
            return;
        }
        parts->lifecycle->requestTermination([reply = std::move(reply)](bool proceed) {
            wireNoteTakerLog().info(proceed ? QStringLiteral("quit: every note is saved")
                               : QStringLiteral("quit: a note could not be saved; the application stays open"));
            reply(proceed);
        });
    };
    slot.rescueUnsavedNotes = [parts] {
        if (!parts->workspace || !parts->workspace->runtime())
            return;
        for (const QString &file : parts->workspace->runtime()->rescueUnsavedNotes())
            wireNoteTakerLog().warning(QStringLiteral("quit: unsaved note text kept in %1").arg(file));
    };
    if (QCoreApplication::arguments().contains(QStringLiteral("--notes")))
        QTimer::singleShot(0, delegate, slot.showWindow);
    return slot;
}

} // namespace brintovale
