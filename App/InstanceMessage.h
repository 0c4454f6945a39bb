#pragma once
#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>
#include <QUrl>
#include <optional>

#include "Models/DictationMode.h"

namespace brintovale {

// What a second launch hands the running instance: its "brintovale:" URLs, a
// dictation command (the desktop's key bindings run "--dictation press" and so on),
// or a request to show the main window. One JSON line.
struct InstanceMessage {
    enum class Dictation { press, release, toggle, cancel };

    QStringList urls; // empty (and no dictation): reopen
    std::optional<Dictation> dictation;
    // Which mode's keys a press, release or toggle works ("--mode translate").
    DictationMode mode = DictationMode::dictate;
    // When the key event happened, in microseconds of the system's boot clock
    // (CLOCK_BOOTTIME), as the binding's command stamps it ("at"): a command may reach
    // the instance seconds after a later one. Absent from older commands' lines.
    std::optional<qint64> atMicros;

    QByteArray encode() const;
    static std::optional<InstanceMessage> decode(const QByteArray &line);

    // "--dictation press|release|toggle|cancel" (or "--dictation=press"), with an
    // optional "--mode dictate|translate|ask" (or "--mode=ask"): absent when the
    // option is not given; `valid` false when it or the mode is given with another word.
    struct DictationArgument {
        bool valid = false;
        Dictation command = Dictation::toggle;
        DictationMode mode = DictationMode::dictate;
    };
    static std::optional<DictationArgument> dictationArgument(const QStringList &arguments);
    static QString dictationName(Dictation command);
    // The mode's word on the command line: "dictate", "translate", "ask".
    static QString modeName(DictationMode mode);
    static std::optional<DictationMode> modeFromName(const QString &name);

    // The URLs of a command line the running instance would take, in order.
    static QStringList urlArguments(const QStringList &arguments);

    // A sign-in callback of the forms the application expects: scheme
    // "brintovale", and "code" with "state" or "token_hash" with "type" in the
    // query or the fragment. Anything else is refused.
    static std::optional<QUrl> acceptedCallbackURL(const QString &text);
    // What may be logged of a URL: its scheme and host, nothing of its content.
    static QString loggable(const QString &text);
};

} // namespace brintovale
