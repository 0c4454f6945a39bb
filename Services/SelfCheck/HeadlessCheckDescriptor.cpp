#include "Services/SelfCheck/HeadlessCheckDescriptor.h"

namespace brintovale {

HeadlessCheckDescriptor::Parse HeadlessCheckDescriptor::exactFlag(const QString &flag)
{
    return [flag](const QStringList &arguments) -> std::optional<HeadlessCheckArguments> {
        if (arguments.contains(flag))
            return HeadlessCheckArguments::empty;
        return std::nullopt;
    };
}

QList<HeadlessCheckDescriptor> &HeadlessCheckRegistry::descriptors()
{
    static QList<HeadlessCheckDescriptor> list;
    return list;
}

} // namespace brintovale
