#include "Services/Account/ProfileMapper.h"

#include <QDesktopServices>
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

bool DefaultOAuthBrowser::open(const QUrl &url) { return QDesktopServices::openUrl(url); }

} // namespace brintovale
