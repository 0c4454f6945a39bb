#pragma once
#include <QString>
#include <optional>
#include <utility>
#include <vector>

namespace brintovale {

// String-backed enumerations: each enum specialises RawValues<E> with its cases in
// declaration order. The raw value is the stored form; parsing is exact.
template <typename E>
struct RawValues;

template <typename E>
using RawTable = std::vector<std::pair<E, QString>>;

template <typename E>
QString rawValue(E value)
{
    for (const auto &[c, raw] : RawValues<E>::table())
        if (c == value)
            return raw;
    return {};
}

template <typename E>
std::optional<E> fromRawValue(const QString &raw)
{
    for (const auto &[c, r] : RawValues<E>::table())
        if (r == raw)
            return c;
    return std::nullopt;
}

template <typename E>
std::optional<E> fromRawValue(const std::optional<QString> &raw)
{
    return raw ? fromRawValue<E>(*raw) : std::nullopt;
}

template <typename E>
std::vector<E> allCases()
{
    std::vector<E> out;
    for (const auto &entry : RawValues<E>::table())
        out.push_back(entry.first);
    return out;
}

} // namespace brintovale

// Declares the table of an enum inline in its header. The table is never destroyed:
// a thread that cannot be ended before the exit (one waiting on a stuck mount or a
// keyring prompt) may still name a case while the exit handlers run.
#define BRINTOVALE_RAW_VALUES(E, ...)                                                                  \
    template <>                                                                                        \
    struct RawValues<E> {                                                                              \
        static const RawTable<E> &table()                                                              \
        {                                                                                              \
            static const RawTable<E> *const t = new RawTable<E>{__VA_ARGS__};                          \
            return *t;                                                                                 \
        }                                                                                              \
    }
