#include "App/AppDelegate.h"
#include "App/LaterServices.h"

#include "Platform/Core/AppPaths.h"
#include "Platform/Logging/AppLog.h"
#include "Services/NoteTaker/Runtime/NoteTakerRuntime.h"
#include "Views/NoteTaker/NoteTakerWindow.h"

#include <QCoreApplication>
#include <QDir>
#include <QPointer>
#include <QTimer>

namespace brintovale {

namespace {

const AppLog &log()
{
    static const AppLog l(QStringLiteral("NoteTaker"));
    return l;
}

// The vault this session opens: the one named in the environment (tests, a vault kept
// elsewhere), else the default folder under the application's data.
QString vaultRoot()
{
    const QString given = qEnvironmentVariable("BRINTOVALE_NOTE_VAULT");
    const QString root = given.isEmpty() ? AppPaths::applicationSupportURL() + QStringLiteral("/NoteTaker/Vault") : given;
    QDir().mkpath(root);
    return root;
}

struct NoteTakerParts {
    NoteTakerRuntime *runtime = nullptr;
    QPointer<NoteTakerWindow> window;
};

} // namespace

NoteTakerSlot LaterServices::wireNoteTaker(AppDelegate &app)
{
    if (app.launchOptions().unitTestHost)
        return {};
    auto parts = std::make_shared<NoteTakerParts>();
    AppDelegate *delegate = &app;
    // Built on first use: a session that never opens its notes reads no vault.
    auto ensure = [parts, delegate]() -> NoteTakerParts & {
        if (!parts->runtime) {
            const auto jobs = delegate->services().fileJobs.jobManager;
            NoteTakerRuntime::ManagerProvider managerProvider;
            if (jobs)
                managerProvider = [jobs] { return jobs(); };
            parts->runtime = new NoteTakerRuntime(vaultRoot(), std::nullopt, managerProvider, {}, {}, {}, delegate);
            parts->runtime->reload();
            log().info(QStringLiteral("note-taker opened its vault"));
        }
        if (!parts->window) {
            parts->window = new NoteTakerWindow(parts->runtime);
            parts->window->setAttribute(Qt::WA_DeleteOnClose, false);
            // The page binds to the runtime: the window goes with it.
            QObject::connect(parts->runtime, &QObject::destroyed, [w = parts->window] { delete w.data(); });
            QObject::connect(parts->window, &NoteTakerWindow::closeRefused, parts->window, [](const QString &reason) {
                log().warning(QStringLiteral("note window kept open: %1").arg(reason));
            });
        }
        return *parts;
    };

    NoteTakerSlot slot;
    slot.available = true;
    slot.showWindow = [ensure] {
        auto &p = ensure();
        p.window->show();
        p.window->raise();
        p.window->activateWindow();
    };
    // Quitting (menu, logout, SIGTERM/SIGINT/SIGHUP through the shell's signal road)
    // waits until every opened note is saved; the shell bounds that wait, so a stuck
    // save never hangs a logout. A failed save keeps the application open with the
    // window showing why.
    slot.requestTermination = [parts](std::function<void(bool)> reply) {
        if (!parts->runtime) {
            reply(true);
            return;
        }
        [](std::shared_ptr<NoteTakerParts> p, std::function<void(bool)> answer) -> QCoro::Task<> {
            try {
                // Retired work stops before the notes are flushed.
                p->runtime->invalidateTranscription();
                co_await p->runtime->flushAll();
            } catch (const std::exception &e) {
                log().warning(QStringLiteral("quit: a note could not be saved: %1").arg(QString::fromUtf8(e.what())));
                if (p->window)
                    p->window->show();
                answer(false);
                co_return;
            }
            log().info(QStringLiteral("quit: every note is saved"));
            answer(true);
        }(parts, std::move(reply));
    };
    if (QCoreApplication::arguments().contains(QStringLiteral("--notes")))
        QTimer::singleShot(0, delegate, slot.showWindow);
    return slot;
}

} // namespace brintovale
