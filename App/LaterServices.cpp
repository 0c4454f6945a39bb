/*
 * Renders each listed slot's availability flag as one space-separated line, such as "hud=available
 * history=not available".
 */
#include "App/LaterServices.h"

#include <QStringList>

namespace brintovale {

QString LaterServices::summary() const
{
    // Written out by hand: a new slot appears in the line only once it has a row here, and the
    // order of rows is the order printed.
    const std::pair<const char *, bool> slots[] = {
        {"hud", hud.available},           {"history", history.available},   {"fileJobs", fileJobs.available},
        {"localAPI", localAPI.available}, {"vocabulary", vocabulary.available}, {"agents", agents.available},
        {"noteTaker", noteTaker.available}, {"recorderDevice", recorderDevice.available},
        {"djiMic", djiMic.available},     {"signIn", signIn.available},     {"answerWindow", answerWindow.available},
    };
    QStringList parts;
    for (const auto &[name, available] : slots)
        parts << QString::fromLatin1(name) + (available ? QStringLiteral("=available") : QStringLiteral("=not available"));
    return parts.join(QLatin1Char(' '));
}

} // namespace brintovale
