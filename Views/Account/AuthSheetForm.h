#pragma once
#include <QObject>
#include <QPointer>
#include <QString>

namespace brintovale {

class AuthSheet;

// What the sign-in sheet keeps of its own: the typed values and its pre-check
// message, and every rule that derives from them and the controller (titles,
// enabled buttons, the one banner shown). The controller owns everything else.
class AuthSheetForm : public QObject {
    Q_OBJECT
    Q_PROPERTY(QString displayName READ displayName WRITE setDisplayName NOTIFY formChanged)
    Q_PROPERTY(QString email READ email WRITE setEmail NOTIFY formChanged)
    Q_PROPERTY(QString password READ password WRITE setPassword NOTIFY formChanged)
    Q_PROPERTY(QString code READ code WRITE setCode NOTIFY formChanged)
    Q_PROPERTY(QString validationMessage READ validationMessage NOTIFY formChanged)
    Q_PROPERTY(QString mode READ mode NOTIFY formChanged)
    Q_PROPERTY(bool busy READ busy NOTIFY formChanged)
    Q_PROPERTY(bool configured READ configured NOTIFY formChanged)
    Q_PROPERTY(bool codeSent READ codeSent NOTIFY formChanged)
    Q_PROPERTY(bool googleEnabled READ googleEnabled NOTIFY formChanged)
    Q_PROPERTY(bool continueEnabled READ continueEnabled NOTIFY formChanged)
    Q_PROPERTY(bool verifyEnabled READ verifyEnabled NOTIFY formChanged)
    Q_PROPERTY(bool credentialsActionEnabled READ credentialsActionEnabled NOTIFY formChanged)
    Q_PROPERTY(QString bannerText READ bannerText NOTIFY formChanged)
    Q_PROPERTY(QString bannerKind READ bannerKind NOTIFY formChanged)
    Q_PROPERTY(QString switchPrompt READ switchPrompt NOTIFY formChanged)
    Q_PROPERTY(QString language READ language NOTIFY formChanged)
public:
    explicit AuthSheetForm(AuthSheet &sheet, QObject *parent = nullptr);

    QString displayName() const { return m_displayName; }
    void setDisplayName(const QString &v);
    QString email() const { return m_email; }
    void setEmail(const QString &v);
    QString password() const { return m_password; }
    void setPassword(const QString &v);
    QString code() const { return m_code; }
    void setCode(const QString &v);
    QString validationMessage() const { return m_validationMessage; }

    QString mode() const;
    bool busy() const;
    bool configured() const;
    bool codeSent() const;
    bool googleEnabled() const;
    bool continueEnabled() const;
    bool verifyEnabled() const;
    bool credentialsActionEnabled() const;
    QString bannerText() const;
    QString bannerKind() const; // "error", "info" or empty
    QString switchPrompt() const;
    QString language() const;

    Q_INVOKABLE QString t(const QString &key, const QString &languageDependency = {}) const;
    // The sheet appeared: fill a pending address into an empty e-mail field, clear the password.
    Q_INVOKABLE void appear();
    Q_INVOKABLE void switchMode(const QString &mode);
    Q_INVOKABLE void sendCode();
    Q_INVOKABLE void verify();
    Q_INVOKABLE void submitCredentials();
    Q_INVOKABLE void google();
    Q_INVOKABLE void close();
    Q_INVOKABLE void confirmSwitch();
    Q_INVOKABLE void declineSwitch();

Q_SIGNALS:
    void formChanged();
    void closeRequested();

private:
    void setValidation(const QString &v);

    QPointer<AuthSheet> m_sheet;
    QString m_displayName, m_email, m_password, m_code, m_validationMessage;
};

} // namespace brintovale
