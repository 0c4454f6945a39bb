#pragma once
#include <QString>
#include <QStringList>
#include <functional>

namespace brintovale {

// The keys where the desktop's shortcut service binds them, as the General page's
// keys row reads them: the walkthrough and the guide page name these, not ours.
struct DesktopKeys {
    bool owned = false;
    // In our own key names: dictation, translation, Ask Anything (empty: none bound).
    QStringList keys;
    bool tapsOnly = false;
    // What is bound, whether it holds or toggles, and where to change it.
    QString text;
    // The desktop's bind request is unanswered (its dialog asks the user): no key
    // is bound yet, and none of ours would count.
    bool asking = false;
    bool operator==(const DesktopKeys &) const = default;

    // The key shown for a mode (0 dictation, 1 translation, 2 Ask Anything): ours
    // where the desktop owns none, else its key, "waiting" while it asks, or "not set".
    QString keyName(int mode, const QString &ours, const QString &language) const;
    // Holding the dictation key talks (false: the desktop reports taps only).
    bool holdToTalk() const { return !(owned && tapsOnly); }
    // Becomes what the source says now (none where there is no source); whether
    // that changed anything.
    bool takeFrom(const std::function<DesktopKeys()> &source);
};

} // namespace brintovale
