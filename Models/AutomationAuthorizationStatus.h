#pragma once
#include "Models/RawValueEnum.h"

namespace brintovale {

// The last known state of the scripted-paste permission.
enum class AutomationAuthorizationStatus { unknown, authorized, denied, notPrepared };

BRINTOVALE_RAW_VALUES(AutomationAuthorizationStatus, {AutomationAuthorizationStatus::unknown, QStringLiteral("unknown")}, {AutomationAuthorizationStatus::authorized, QStringLiteral("authorized")}, {AutomationAuthorizationStatus::denied, QStringLiteral("denied")}, {AutomationAuthorizationStatus::notPrepared, QStringLiteral("notPrepared")});

} // namespace brintovale
