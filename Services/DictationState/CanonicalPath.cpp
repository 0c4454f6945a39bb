#include "Services/DictationState/CanonicalPath.h"

#include <QUrl>
#include <filesystem>

namespace brintovale {

QString canonicalPath(const QString &path)
{
    if (path.isEmpty())
        return {};
    QString local = path;
    if (path.startsWith(QLatin1String("file:")))
        local = QUrl(path).toLocalFile();
    std::error_code ec;
    const std::filesystem::path p(local.toStdString());
    std::filesystem::path abs = std::filesystem::absolute(p, ec);
    if (ec)
        abs = p;
    std::filesystem::path canon = std::filesystem::weakly_canonical(abs, ec);
    if (ec)
        canon = abs.lexically_normal();
    QString out = QString::fromStdString(canon.string());
    while (out.size() > 1 && out.endsWith(QLatin1Char('/')))
        out.chop(1);
    return out;
}

} // namespace brintovale
