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
// Makes Qt's font cache let go of the font engines no text holds any more (and with
// them FreeType's mapping of their files and the shaper's tables), then reads the
// desktop's font list again so the next text does not wait for it. Qt keeps every
// engine it made until the font database changes: the shipped face is added for a
// moment and removed, the public way to change it. Main thread; some milliseconds.
void releaseUnusedFontEngines();
} // namespace BrandTypography

} // namespace brintovale
