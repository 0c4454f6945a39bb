/*
 * Turns a captured exception into text by rethrowing it and catching it by type.
 */
#include "Platform/Core/ExceptionText.h"

namespace brintovale {

QString exceptionText(const std::exception_ptr &error)
{
    // Rethrowing a null exception_ptr is undefined, so it is answered before the try.
    if (!error)
        return QStringLiteral("unknown error");
    try {
        std::rethrow_exception(error);
    } catch (const std::exception &e) {
        return QString::fromUtf8(e.what());
    } catch (...) {
        return QStringLiteral("unknown error");
    }
}

} // namespace brintovale
