#pragma once
#include "Models/L10n.h"
#include <QString>
#include <exception>

namespace brintovale {

// Tells a caller that its model initialisation was replaced by another one or by an unload.
class EngineSupersededError : public std::exception {
public:
    static QString description() { return L10n::translated(QStringLiteral("引擎初始化被新的模型切换取代")); }
    QString localizedDescription() const { return description(); }
    const char *what() const noexcept override { return "引擎初始化被新的模型切换取代"; }
};

} // namespace brintovale
