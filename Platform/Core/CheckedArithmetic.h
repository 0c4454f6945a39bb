#pragma once
// Sizes, offsets and counts read from a file are attacker-chosen: every product
// and sum over them goes through these, which say when the true result does not
// fit instead of wrapping to a small number that then passes a bounds check.
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <type_traits>

namespace brintovale::checked {

template <class T> std::optional<T> add(T a, std::type_identity_t<T> b)
{
    T r;
    if (__builtin_add_overflow(a, b, &r))
        return std::nullopt;
    return r;
}

template <class T> std::optional<T> mul(T a, std::type_identity_t<T> b)
{
    T r;
    if (__builtin_mul_overflow(a, b, &r))
        return std::nullopt;
    return r;
}

// Whether [offset, offset + length) lies inside a region of `size` bytes.
inline bool within(uint64_t offset, uint64_t length, uint64_t size)
{
    return offset <= size && length <= size - offset;
}

// The number of elements of a shape, when no dimension is negative and the
// product stays at or under `limit`.
inline std::optional<uint64_t> elementCount(std::span<const int64_t> dims,
                                            uint64_t limit = std::numeric_limits<uint64_t>::max())
{
    uint64_t n = 1;
    bool empty = false;
    for (int64_t d : dims) {
        if (d < 0)
            return std::nullopt;
        if (d == 0)
            empty = true;
        else if (!empty) {
            const auto next = mul(n, uint64_t(d));
            if (!next || *next > limit)
                return std::nullopt;
            n = *next;
        }
    }
    return empty ? 0 : n;
}

// An accumulating budget (decoded bytes, records): charge() is false, and the
// budget stays spent, once the total would pass the limit.
class Budget {
public:
    explicit Budget(uint64_t limit) : m_limit(limit) {}
    bool charge(uint64_t amount)
    {
        const auto next = add(m_used, amount);
        if (!next || *next > m_limit) {
            m_used = m_limit;
            return false;
        }
        m_used = *next;
        return true;
    }
    bool charge(uint64_t count, uint64_t each)
    {
        const auto total = mul(count, each);
        return total && charge(*total);
    }
    uint64_t used() const { return m_used; }
    uint64_t limit() const { return m_limit; }

private:
    uint64_t m_limit;
    uint64_t m_used = 0;
};

} // namespace brintovale::checked
