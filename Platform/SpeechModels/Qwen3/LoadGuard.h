#pragma once
#include <QString>
#include <exception>
#include <memory>
#include <new>

namespace brintovale::qwen3 {

// Runs a load so that an exception thrown inside it (std::bad_alloc for a size
// no machine has, std::length_error, a throwing progress callback) is a load
// failure with a message, as callers expect, and never unwinds past them.
template <class T, class Load>
std::unique_ptr<T> guardedLoad(const QString &dir, QString *error, Load &&load)
{
    auto failed = [&](const QString &why) {
        if (error)
            *error = QStringLiteral("%1: the model could not be loaded (%2)").arg(dir, why);
        return std::unique_ptr<T>();
    };
    try {
        return load();
    } catch (const std::bad_alloc &) {
        return failed(QStringLiteral("out of memory"));
    } catch (const std::exception &e) {
        return failed(QString::fromLocal8Bit(e.what()));
    } catch (...) {
        return failed(QStringLiteral("unexpected error"));
    }
}

} // namespace brintovale::qwen3
