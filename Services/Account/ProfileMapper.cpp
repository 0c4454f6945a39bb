#include "Services/Account/ProfileMapper.h"

#include <QDesktopServices>
#include <QProcess>
#include <QStandardPaths>
#include <QTextBoundaryFinder>

namespace brintovale {

namespace {
QString firstGrapheme(const QString &word)
{
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, word);
    const qsizetype end = finder.toNextBoundary();
    return end > 0 ? word.left(end) : word;
}
} // namespace

UserProfile ProfileMapper::profile(const Source &source)
{
    UserProfile p;
    p.id = source.id;
    p.email = source.email ? *source.email : placeholderEmail();

    std::optional<QString> name;
    for (const auto &candidate : source.displayNameCandidates)
        if (candidate) {
            name = *candidate; // an empty or blank candidate still counts
            break;
        }
    if (!name) {
        const QStringList pieces = p.email.split(QLatin1Char('@'), Qt::SkipEmptyParts);
        name = pieces.isEmpty() ? fallbackName() : pieces.first();
    }
    p.displayName = *name;

    for (const auto &candidate : source.avatarURLCandidates)
        if (candidate) {
            const QUrl url(*candidate, QUrl::StrictMode);
            if (url.isValid() && !url.scheme().isEmpty() && !candidate->isEmpty())
                p.avatarURL = url;
            break; // later candidates are not tried
        }

    // Only the space character splits words; a tab or line break does not.
    const QStringList words = p.displayName.split(QLatin1Char(' '), Qt::SkipEmptyParts);
    QString initials;
    for (qsizetype i = 0; i < words.size() && i < 2; ++i)
        initials += firstGrapheme(words[i]);
    initials = initials.toUpper();
    p.initials = initials.isEmpty() ? fallbackName().left(1) : initials;
    return p;
}

OAuthBrowserOpening::~OAuthBrowserOpening() = default;

bool DefaultOAuthBrowser::open(const QUrl &url)
{
    const QString opener = QStandardPaths::findExecutable(QStringLiteral("xdg-open"));
    if (opener.isEmpty())
        return QDesktopServices::openUrl(url);
    auto *process = new QProcess;
    process->setProgram(opener);
    process->setArguments({url.toString(QUrl::FullyEncoded)});
    process->setStandardOutputFile(QProcess::nullDevice());
    process->setStandardErrorFile(QProcess::nullDevice());
    std::function<void()> failed = m_lateFailure;
    // A browser may keep the opener running for as long as it runs: only its exit is
    // watched, never waited for.
    QObject::connect(process, &QProcess::finished, process, [process, failed](int code, QProcess::ExitStatus status) {
        if ((status != QProcess::NormalExit || code != 0) && failed)
            failed();
        process->deleteLater();
    });
    process->start();
    if (!process->waitForStarted(5000)) {
        delete process;
        return false;
    }
    return true;
}

} // namespace brintovale
