#pragma once
#include <QString>
#include <exception>

namespace brintovale {

class GemmaLocalRuntimeError : public std::exception {
public:
    enum class Kind { pythonNotFound, moduleMissing, modelDownloadFailed, invalidArtifact, emptyOutput,
                      runtimeNotPrepared };
    explicit GemmaLocalRuntimeError(Kind kind) : m_kind(kind) {}
    Kind kind() const { return m_kind; }
    QString localizedDescription() const;
    const char *what() const noexcept override;
    bool operator==(const GemmaLocalRuntimeError &o) const { return m_kind == o.m_kind; }

private:
    Kind m_kind;
    mutable QByteArray m_what;
};

} // namespace brintovale
