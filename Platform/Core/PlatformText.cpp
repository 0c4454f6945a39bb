/*
 * Fills numbered placeholders in a text, through the installed renderer or, while there is none,
 * straight from the Chinese key. The renderer is an atomic function pointer, loaded once per call
 * so that the test and the call use the same value.
 */
#include "Platform/Core/PlatformText.h"
#include <atomic>

namespace brintovale {

namespace {

std::atomic<PlatformText::Renderer> g_renderer{nullptr};

} // namespace

void PlatformText::setRenderer(Renderer renderer) { g_renderer.store(renderer); }

QString PlatformText::rendered() const
{
    const Renderer renderer = g_renderer.load();
    return renderer ? renderer(key, arguments) : chinese();
}

QString PlatformText::chinese() const
{
    QString out;
    out.reserve(key.size());
    // Inserted arguments are not scanned again: the key "{0}{1}" with the arguments "{1}" and "b"
    // gives "{1}b".
    for (qsizetype i = 0; i < key.size(); ++i) {
        if (key.at(i) == QLatin1Char('{')) {
            const qsizetype close = key.indexOf(QLatin1Char('}'), i + 1);
            bool ok = false;
            // The comparison rules out a missing brace (close is -1) and an empty "{}"; both are
            // copied as plain text.
            const int n = close > i + 1 ? QStringView(key).mid(i + 1, close - i - 1).toInt(&ok) : -1;
            if (ok && n >= 0 && n < arguments.size()) {
                out += arguments.at(n);
                i = close;
                continue;
            }
        }
        out += key.at(i);
    }
    return out;
}

} // namespace brintovale
