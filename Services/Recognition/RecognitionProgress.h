#pragma once
#include <QString>
#include <concepts>
#include <functional>
#include <type_traits>
#include <utility>

namespace brintovale {

// What recognition work reports as it goes, on whatever thread does the work: texts
// for people and, where the work can tell, how much of it is done (0 to 1) for a
// progress bar. Made from any callable taking a text, as a plain text callback.
class RecognitionProgress {
public:
    using Text = std::function<void(const QString &)>;
    using Fraction = std::function<void(double)>;

    RecognitionProgress() = default;
    RecognitionProgress(std::nullptr_t) {}
    template <class F>
        requires(!std::same_as<std::remove_cvref_t<F>, RecognitionProgress> && std::is_invocable_v<F &, const QString &>)
    RecognitionProgress(F &&text) : m_text(std::forward<F>(text))
    {
    }
    RecognitionProgress(Text text, Fraction fraction) : m_text(std::move(text)), m_fraction(std::move(fraction)) {}

    void operator()(const QString &text) const
    {
        if (m_text)
            m_text(text);
    }
    // How far the work is, 0 to 1; ignored by a caller that only takes texts.
    void done(double fraction) const
    {
        if (m_fraction)
            m_fraction(fraction);
    }
    explicit operator bool() const { return bool(m_text) || bool(m_fraction); }

private:
    Text m_text;
    Fraction m_fraction;
};

} // namespace brintovale
