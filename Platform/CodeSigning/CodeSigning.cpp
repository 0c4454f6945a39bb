#include "Platform/CodeSigning/CodeSigning.h"

#include "Platform/CodeSigning/UnsignedCodeSigning.h"

#include <QVariantMap>
#include <mutex>

namespace brintovale {

CodeSigning::~CodeSigning() = default;

QString CodeSigning::summary(CodeSigning &signing, const QString &programPath)
{
    const StaticCode code = signing.createStaticCode(programPath);
    if (code.status != 0 || !code.exists)
        return QStringLiteral("unknown (err %1)").arg(code.status);

    const std::optional<QVariant> info = signing.copySigningInformation(programPath);
    if (!info || info->typeId() != QMetaType::QVariantMap)
        return QStringLiteral("unknown");
    const QVariantMap map = info->toMap();

    const QVariant team = map.value(QStringLiteral("teamid"));
    const QString teamText = team.typeId() == QMetaType::QString ? team.toString() : QStringLiteral("none");

    const QVariant flags = map.value(QStringLiteral("flags"));
    const bool adhoc = flags.typeId() == QMetaType::UInt && (flags.toUInt() & adhocFlag) != 0;

    return QStringLiteral("team=%1, adhoc=%2").arg(teamText, adhoc ? QStringLiteral("true") : QStringLiteral("false"));
}

namespace {
std::mutex sharedLock;
std::shared_ptr<CodeSigning> &sharedInstance()
{
    static std::shared_ptr<CodeSigning> instance = std::make_shared<UnsignedCodeSigning>();
    return instance;
}
} // namespace

CodeSigning &CodeSigning::shared()
{
    std::lock_guard guard(sharedLock);
    return *sharedInstance();
}

void CodeSigning::setShared(std::shared_ptr<CodeSigning> signing)
{
    std::lock_guard guard(sharedLock);
    sharedInstance() = signing ? std::move(signing) : std::make_shared<UnsignedCodeSigning>();
}

} // namespace brintovale
