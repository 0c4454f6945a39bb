#pragma once
#include "Services/SelfCheck/HeadlessCheckOutput.h"

#include <QCoroTask>
#include <QStringList>
#include <functional>
#include <optional>

namespace brintovale {

class HeadlessCheckHost;

// The values a registry check's parser took from the command line; the
// registry checks take none.
enum class HeadlessCheckArguments { empty };

// One pluggable check: its flag, whether this command line asks for it, and
// the run, which ends the process (normally through the report).
struct HeadlessCheckDescriptor {
    using Parse = std::function<std::optional<HeadlessCheckArguments>(const QStringList &arguments)>;
    using Run = std::function<QCoro::Task<>(HeadlessCheckArguments, HeadlessCheckHost *, HeadlessCheckOutput)>;
    QString flag;
    Parse parse;
    Run run;

    // `empty` when the argument list holds the flag exactly.
    static Parse exactFlag(const QString &flag);
};

// The ordered list of pluggable checks; the composition root fills it once.
class HeadlessCheckRegistry {
public:
    static QList<HeadlessCheckDescriptor> &descriptors();
};

} // namespace brintovale
