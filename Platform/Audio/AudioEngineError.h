#pragma once
#include <QString>
#include <stdexcept>

namespace brintovale {

// A failure of the audio engine or hardware layer, with the backend's status code.
class AudioEngineError : public std::runtime_error {
public:
    AudioEngineError(int status, const QString &description)
        : std::runtime_error(description.toStdString()), m_status(status), m_description(description)
    {
    }
    int status() const { return m_status; }
    QString localizedDescription() const { return m_description; }

private:
    int m_status;
    QString m_description;
};

} // namespace brintovale
