#pragma once
#include <QString>
#include <QStringList>

namespace brintovale::notetaker {

// Paths are compared as text: no trailing "/" except for "/" itself.
QString trimmedPath(const QString &path);
// Whether path equals root or lies below it ("root/…").
bool isInside(const QString &path, const QString &root);
// The pieces of path below root (empty pieces dropped); empty when path == root.
QStringList piecesBelow(const QString &path, const QString &root);
// root joined with one more component.
QString joined(const QString &root, const QString &component);
// Parent of an absolute path ("/" for "/x" and for "/").
QString parentPath(const QString &path);
QString lastComponent(const QString &path);
QByteArray nativePath(const QString &path);

} // namespace brintovale::notetaker
