#pragma once
#include <functional>
#include "Services/Account/AuthSession.h"

#include <QList>
#include <QUrl>

namespace brintovale {

// Turns what the backend knows of a user into the profile the interface shows.
struct ProfileMapper {
    struct Source {
        QUuid id;
        std::optional<QString> email;
        QList<std::optional<QString>> displayNameCandidates;
        QList<std::optional<QString>> avatarURLCandidates;
    };

    static UserProfile profile(const Source &source);
    // Used when the backend returns no address.
    static QString placeholderEmail() { return QStringLiteral("unknown@users.brintovale.invalid"); }
    static QString fallbackName() { return QStringLiteral("Brintovale User"); }
};

// Opens sign-in pages in the user's default browser.
class OAuthBrowserOpening {
public:
    virtual ~OAuthBrowserOpening();
    // False when the desktop refused to open the address.
    virtual bool open(const QUrl &url) = 0;
    // Called when an open that was accepted turns out to have failed (the desktop's
    // opener found no browser); replaces the handler of an earlier open.
    virtual void setLateFailureHandler(std::function<void()> handler) { (void)handler; }
};

// The desktop's opener (xdg-open) when there is one, else Qt's. The opener's exit is
// watched: one that fails at once means no browser showed the page.
class DefaultOAuthBrowser : public OAuthBrowserOpening {
public:
    bool open(const QUrl &url) override;
    void setLateFailureHandler(std::function<void()> handler) override { m_lateFailure = std::move(handler); }

private:
    std::function<void()> m_lateFailure;
};

} // namespace brintovale
