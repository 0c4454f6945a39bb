#pragma once
#include <QString>
#include <exception>
#include <string>

namespace brintovale {

// Every failure of the speech-model library: a folder that holds no usable model, a file
// that does not parse, audio the recognizer cannot handle. The text is meant for people.
class SpeechModelError : public std::exception {
public:
    explicit SpeechModelError(QString message);
    const QString &message() const { return m_message; }
    QString localizedDescription() const { return m_message; }
    const char *what() const noexcept override { return m_utf8.c_str(); }

private:
    QString m_message;
    std::string m_utf8;
};

} // namespace brintovale
