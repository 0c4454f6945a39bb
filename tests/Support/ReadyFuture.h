#pragma once
// A future that already holds its value, under the name each Qt gives it
// (makeReadyValueFuture from Qt 6.6 on, which deprecates makeReadyFuture).
#include <QFuture>
#include <QtGlobal>
#include <type_traits>
#include <utility>

namespace brintovale::test {

template <class T> QFuture<std::decay_t<T>> readyFuture(T &&value)
{
#if QT_VERSION >= QT_VERSION_CHECK(6, 6, 0)
    return QtFuture::makeReadyValueFuture(std::forward<T>(value));
#else
    return QtFuture::makeReadyFuture(std::forward<T>(value));
#endif
}

} // namespace brintovale::test
