#pragma once
#include <QFont>

namespace brintovale {

// The brand face of the product's wordmark texts ("Outfit", shipped with the
// application under its open font licence). Registered on first use, once per
// process; callers set the weight.
namespace BrandTypography {
QFont brandFont(qreal pointSize);
// Whether the shipped face was registered (false only when its files are missing).
bool isRegistered();
} // namespace BrandTypography

} // namespace brintovale
