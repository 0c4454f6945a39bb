#include "Services/NoteTaker/Vault/NoteTakerPathText.h"

#include <QFile>

namespace brintovale::notetaker {

QString trimmedPath(const QString &path)
{
    QString p = path;
    while (p.size() > 1 && p.endsWith(QLatin1Char('/')))
        p.chop(1);
    return p;
}

bool isInside(const QString &path, const QString &root)
{
    const QString p = trimmedPath(path);
    const QString r = trimmedPath(root);
    if (p == r)
        return true;
    if (r == QLatin1String("/"))
        return p.startsWith(QLatin1Char('/'));
    return p.startsWith(r + QLatin1Char('/'));
}

QStringList piecesBelow(const QString &path, const QString &root)
{
    const QString p = trimmedPath(path);
    const QString r = trimmedPath(root);
    return p.mid(r.size()).split(QLatin1Char('/'), Qt::SkipEmptyParts);
}

QString joined(const QString &root, const QString &component)
{
    const QString r = trimmedPath(root);
    if (r == QLatin1String("/"))
        return QLatin1Char('/') + component;
    return r + QLatin1Char('/') + component;
}

QString parentPath(const QString &path)
{
    const QString p = trimmedPath(path);
    const qsizetype slash = p.lastIndexOf(QLatin1Char('/'));
    if (slash <= 0)
        return QStringLiteral("/");
    return p.left(slash);
}

QString lastComponent(const QString &path)
{
    const QString p = trimmedPath(path);
    return p.mid(p.lastIndexOf(QLatin1Char('/')) + 1);
}

QByteArray nativePath(const QString &path)
{
    return QFile::encodeName(path);
}

} // namespace brintovale::notetaker
