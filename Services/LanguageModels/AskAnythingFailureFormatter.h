#pragma once
#include <QString>
#include <QUrl>
#include <optional>

namespace brintovale {

class TextPostProcessorError;

// The text shown in the answer window when an Ask Anything request failed.
class AskAnythingFailureFormatter {
public:
    static QString message(const QString &errorDescription, const std::optional<QUrl> &savedURL);
    static QString message(const TextPostProcessorError &error, const std::optional<QUrl> &savedURL);
};

} // namespace brintovale
