#pragma once
#include <QString>
#include <QStringList>

namespace brintovale {

// A fixed text of the platform layer with the values that go into it. The key is
// the Chinese text with "{0}", "{1}" where the values stand, so the layers above
// can look it up in the interface language; chinese() is the text filled in.
struct PlatformText {
    PlatformText(QString key, QStringList arguments = {}) : key(std::move(key)), arguments(std::move(arguments)) {}
    PlatformText(const char *key) : key(QString::fromUtf8(key)) {}

    // Each "{n}" with n in range replaced once by argument n; nothing else changes.
    QString chinese() const;
    // The text in the interface language, through the lookup the application installs
    // for texts that reach the user inside a lower layer's own error text; chinese()
    // while none is installed. Thread-safe.
    QString rendered() const;
    using Renderer = QString (*)(const QString &key, const QStringList &arguments);
    static void setRenderer(Renderer renderer);

    QString key;
    QStringList arguments;
};

} // namespace brintovale
