#pragma once
#include <QObject>
#include <QString>
#include <QVariantMap>
#include <functional>

namespace brintovale {

class UserNotificationCenter;

// The application's one notice ("a transcript has been saved") and what a click
// on a notice does: reveal the file, or open the main window. Created on first
// use, so the authorisation question comes with the first saved transcript.
class NotificationManager : public QObject {
    Q_OBJECT
public:
    // reveal: shows a file in the file manager (the desktop's by default).
    explicit NotificationManager(UserNotificationCenter &center, std::function<void(const QString &)> reveal = {},
                                 QObject *parent = nullptr);

    void sendCompletionNotification(const QString &filePath);
    // The main window was closed with no tray to come back from: where the
    // application went and how to quit it. A click opens the window again.
    void sendStillRunningNotification();
    void handleResponse(const QVariantMap &userInfo);

    // org.freedesktop.FileManager1.ShowItems, else the folder is opened.
    static void revealInFileManager(const QString &filePath);

private:
    UserNotificationCenter &m_center;
    std::function<void(const QString &)> m_reveal;
};

} // namespace brintovale
