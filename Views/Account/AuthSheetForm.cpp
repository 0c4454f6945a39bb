#include "Views/Account/AuthSheetForm.h"

#include "Models/L10n.h"
#include "Services/Account/AuthSheet.h"

#include <QTextBoundaryFinder>

namespace brintovale {

namespace {
qsizetype graphemeCount(const QString &s)
{
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, s);
    qsizetype n = 0;
    while (finder.toNextBoundary() > 0)
        ++n;
    return n;
}
} // namespace

AuthSheetForm::AuthSheetForm(AuthSheet &sheet, QObject *parent) : QObject(parent), m_sheet(&sheet)
{
    for (auto signal : {&AuthSheet::isBusyChanged, &AuthSheet::statusMessageChanged, &AuthSheet::errorMessageChanged,
                        &AuthSheet::pendingEmailCodeAddressChanged, &AuthSheet::pendingVerificationEmailChanged,
                        &AuthSheet::accountSwitchPromptChanged})
        connect(&sheet, signal, this, &AuthSheetForm::formChanged);
    connect(&sheet, &AuthSheet::modeChanged, this, [this] {
        setValidation({});
        Q_EMIT formChanged();
    });
}

void AuthSheetForm::setDisplayName(const QString &v)
{
    if (m_displayName == v)
        return;
    m_displayName = v;
    Q_EMIT formChanged();
}

void AuthSheetForm::setEmail(const QString &v)
{
    if (m_email == v)
        return;
    m_email = v;
    // An edited address invalidates the pre-check and a code typed for the old one.
    m_validationMessage.clear();
    m_code.clear();
    Q_EMIT formChanged();
}

void AuthSheetForm::setPassword(const QString &v)
{
    if (m_password == v)
        return;
    m_password = v;
    Q_EMIT formChanged();
}

void AuthSheetForm::setCode(const QString &v)
{
    if (m_code == v)
        return;
    m_code = v;
    Q_EMIT formChanged();
}

void AuthSheetForm::setValidation(const QString &v)
{
    if (m_validationMessage == v)
        return;
    m_validationMessage = v;
    Q_EMIT formChanged();
}

QString AuthSheetForm::mode() const { return m_sheet ? m_sheet->modeRawValue() : QStringLiteral("emailCode"); }
bool AuthSheetForm::busy() const { return m_sheet && m_sheet->isBusy(); }
bool AuthSheetForm::configured() const { return m_sheet && m_sheet->isConfigured(); }

bool AuthSheetForm::codeSent() const
{
    return m_sheet && m_sheet->pendingEmailCodeAddress() && *m_sheet->pendingEmailCodeAddress() == m_email.trimmed();
}

bool AuthSheetForm::googleEnabled() const { return configured() && !busy(); }

bool AuthSheetForm::continueEnabled() const { return !m_email.trimmed().isEmpty() && configured() && !busy(); }

bool AuthSheetForm::verifyEnabled() const
{
    return !m_email.trimmed().isEmpty() && !m_code.trimmed().isEmpty() && configured() && !busy();
}

bool AuthSheetForm::credentialsActionEnabled() const
{
    if (!configured() || busy() || m_email.trimmed().isEmpty())
        return false;
    if (mode() == QLatin1String("signUp"))
        return !m_displayName.trimmed().isEmpty() && graphemeCount(m_password) >= 8;
    return !m_password.isEmpty();
}

QString AuthSheetForm::bannerText() const
{
    if (!m_validationMessage.isEmpty())
        return m_validationMessage;
    if (m_sheet && m_sheet->errorMessage())
        return *m_sheet->errorMessage();
    if (m_sheet && m_sheet->statusMessage())
        return *m_sheet->statusMessage();
    // Every control is disabled without a sign-in service: the sheet says why.
    if (m_sheet && !m_sheet->isConfigured())
        return m_sheet->unconfiguredNotice();
    return {};
}

QString AuthSheetForm::bannerKind() const
{
    if (!m_validationMessage.isEmpty() || (m_sheet && m_sheet->errorMessage()))
        return QStringLiteral("error");
    if (m_sheet && m_sheet->statusMessage())
        return QStringLiteral("info");
    if (m_sheet && !m_sheet->isConfigured())
        return QStringLiteral("info");
    return {};
}

QString AuthSheetForm::switchPrompt() const { return m_sheet ? m_sheet->accountSwitchPrompt() : QString(); }
QString AuthSheetForm::language() const { return L10n::language(); }
QString AuthSheetForm::t(const QString &key, const QString &) const { return L10n::translated(key); }

void AuthSheetForm::appear()
{
    if (m_sheet && m_email.isEmpty()) {
        if (m_sheet->pendingEmailCodeAddress())
            m_email = *m_sheet->pendingEmailCodeAddress();
        else if (m_sheet->pendingVerificationEmail())
            m_email = *m_sheet->pendingVerificationEmail();
    }
    m_password.clear();
    Q_EMIT formChanged();
}

void AuthSheetForm::switchMode(const QString &mode)
{
    if (m_sheet && !busy())
        m_sheet->setModeRawValue(mode);
}

void AuthSheetForm::sendCode()
{
    if (!m_sheet)
        return;
    const QString message = m_sheet->sendCodeValidationMessage(m_email);
    if (!message.isEmpty()) {
        setValidation(message);
        return;
    }
    setValidation({});
    m_sheet->startSendEmailCode(m_email.trimmed());
}

void AuthSheetForm::verify()
{
    if (!m_sheet || !verifyEnabled())
        return;
    setValidation({});
    m_sheet->startVerifyEmailCode(m_email.trimmed(), m_code.trimmed());
}

void AuthSheetForm::submitCredentials()
{
    if (!m_sheet || !credentialsActionEnabled())
        return;
    setValidation({});
    if (m_sheet->mode() == AuthSheet::Mode::signUp)
        m_sheet->startSignUp(m_displayName.trimmed(), m_email.trimmed(), m_password);
    else
        m_sheet->startSignIn(m_email.trimmed(), m_password);
}

void AuthSheetForm::google()
{
    if (!m_sheet || !googleEnabled())
        return;
    setValidation({});
    m_sheet->startSignInWithGoogle();
}

void AuthSheetForm::close()
{
    if (m_sheet)
        m_sheet->setIsPresented(false);
    Q_EMIT closeRequested();
}

void AuthSheetForm::confirmSwitch()
{
    if (m_sheet)
        m_sheet->confirmAccountSwitch();
}

void AuthSheetForm::declineSwitch()
{
    if (m_sheet)
        m_sheet->declineAccountSwitch();
}

} // namespace brintovale
