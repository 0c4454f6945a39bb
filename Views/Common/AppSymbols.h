#pragma once
#include <QColor>
#include <QImage>
#include <QString>

namespace brintovale {

// The one lookup of the application's line icons. Callers ask by a line-icon name
// or by the name of the matching system icon; a fixed table translates the latter.
// A name without an icon is logged to the system log and answered with the
// question-mark icon (an empty image of the size when even that is missing).
class AppSymbols {
public:
    struct Resolved {
        QString mappedName;
        QString resourcePath;      // empty when nothing was found
        QString accessibleName;    // the mapped name with blanks for hyphens; empty for the fallback
        bool isFallback = false;
    };

    static QString mappedName(const QString &name);
    // Where the icon of `name` lives; logs a missing name.
    static Resolved resolve(const QString &name);
    // The icon drawn size × size device pixels in one colour.
    static QImage image(const QString &name, int size, const QColor &color = Qt::black);
    // Number of entries of the translation table.
    static int tableSize();

    // Test hook: the resource folder of the icons.
    static QString resourceFolder();
};

} // namespace brintovale
