/*
 * Sends desktop notices and turns clicks on them into actions. The two sides meet in the userInfo
 * map: a sender stores an "action" string, and handleResponse picks the reaction from it when the
 * center reports a response. "openFile" also carries "filePath" and goes to the reveal function,
 * while "openSettings" is posted on the shared NotificationCenter. The completion notice first
 * asks for the authorisation status and is dropped unless that is authorized; the still-running
 * notice is added without asking.
 */
#include "App/NotificationManager.h"

#include "Models/L10n.h"

#include "Platform/Core/NotificationCenter.h"
#include "Platform/Logging/AppLog.h"
#include "Platform/Notifications/UserNotificationCenter.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDesktopServices>
#include <QFileInfo>
#include <QPointer>
#include <QUrl>
#include <QUuid>

namespace brintovale {

namespace {
const AppLog &notificationManagerLog()
{
    static const AppLog l(QStringLiteral("NotificationManager"));
    return l;
}
} // namespace

// An empty reveal is replaced by revealInFileManager, so handleResponse can call m_reveal without
// checking it. The center is held by reference and must outlive this object.
NotificationManager::NotificationManager(UserNotificationCenter &center, std::function<void(const QString &)> reveal,
                                         QObject *parent)
    : QObject(parent), m_center(center), m_reveal(reveal ? std::move(reveal) : revealInFileManager)
{
    connect(&m_center, &UserNotificationCenter::responseReceived, this,
            [this](const QString &, const QVariantMap &userInfo) { handleResponse(userInfo); });
    m_center.requestAuthorization([](bool granted, const QString &error) {
        // A refusal that comes without an error text leaves no log line.
        if (granted)
            notificationManagerLog().info(QStringLiteral("Notification permissions granted"));
        else if (!error.isEmpty())
            notificationManagerLog().error(QStringLiteral("Notification permissions error: ") + error);
    });
}

void NotificationManager::sendCompletionNotification(const QString &filePath)
{
    // The settings answer comes through a callback, so the manager may be gone by then; the
    // guarded pointer turns that case into a plain return.
    QPointer<NotificationManager> self(this);
    m_center.notificationSettings([self, filePath](NotificationAuthorizationStatus status) {
        if (!self || status != NotificationAuthorizationStatus::authorized)
            return;
        UserNotificationRequest request;
        // A fresh UUID gives each completion notice its own identifier, whereas the still-running
        // notice reuses one fixed identifier.
        request.identifier = QStringLiteral("transcription-complete-")
                             + QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper();
        request.title = QStringLiteral("Brintovale");
        request.body = L10n::translated(QStringLiteral("昨日录音转写完成"));
        request.playsDefaultSound = true;
        request.userInfo = {{QStringLiteral("action"), QStringLiteral("openFile")},
                            {QStringLiteral("filePath"), filePath}};
        self->m_center.add(request, [](const QString &error) {
            if (!error.isEmpty())
                notificationManagerLog().error(QStringLiteral("Failed to add notification: ") + error);
        });
    });
}

void NotificationManager::sendStillRunningNotification()
{
    UserNotificationRequest request;
    request.identifier = QStringLiteral("still-running");
    request.title = QStringLiteral("Brintovale");
    request.body = L10n::translated(QStringLiteral(
        "Brintovale 仍在后台运行，快捷键照常可用。再次打开 Brintovale 即可回到窗口；要退出，请点窗口左下角的“退出 Brintovale”或按 Ctrl+Q。"));
    request.userInfo = {{QStringLiteral("action"), QStringLiteral("openSettings")}};
    m_center.add(request, [](const QString &error) {
        if (!error.isEmpty())
            notificationManagerLog().error(QStringLiteral("Failed to add notification: ") + error);
    });
}

void NotificationManager::handleResponse(const QVariantMap &userInfo)
{
    const QVariant action = userInfo.value(QStringLiteral("action"));
    // The type is compared without conversion. A missing "action" yields an invalid QVariant,
    // which fails the comparison too, so foreign or incomplete maps are ignored.
    if (action.typeId() != QMetaType::QString)
        return;
    if (action.toString() == QLatin1String("openFile")) {
        const QVariant path = userInfo.value(QStringLiteral("filePath"));
        if (path.typeId() == QMetaType::QString)
            m_reveal(path.toString());
    } else if (action.toString() == QLatin1String("openSettings")) {
        NotificationCenter::shared().post(QStringLiteral("OpenSettings"));
    }
}

void NotificationManager::revealInFileManager(const QString &filePath)
{
    QDBusMessage call = QDBusMessage::createMethodCall(QStringLiteral("org.freedesktop.FileManager1"),
                                                       QStringLiteral("/org/freedesktop/FileManager1"),
                                                       QStringLiteral("org.freedesktop.FileManager1"),
                                                       QStringLiteral("ShowItems"));
    call << QStringList{QUrl::fromLocalFile(filePath).toString()} << QString();
    // Blocks the calling thread for up to 3 seconds. A missing service or a time-out comes back as
    // an error message, which leads to the fallback below.
    const QDBusMessage reply = QDBusConnection::sessionBus().call(call, QDBus::Block, 3000);
    if (reply.type() != QDBusMessage::ErrorMessage)
        return;
    // The fallback opens the folder without selecting the file: for "/a/b.txt" it opens "/a".
    QDesktopServices::openUrl(QUrl::fromLocalFile(QFileInfo(filePath).absolutePath()));
}

} // namespace brintovale
