#pragma once
// The zone dates built from stored or received instants are in. Qt 6.5 added a
// UTC zone of QTimeZone's own and 6.8 deprecated asking by Qt::UTC; before 6.5,
// Qt::UTC is the only way to a date Qt holds as plain UTC (QTimeZone::utc() there
// is a named zone: a date of another kind, written with "+00:00" where a UTC date
// has "Z").
#include <QtGlobal>
#if QT_VERSION >= QT_VERSION_CHECK(6, 5, 0)
#include <QTimeZone>
#endif

namespace brintovale {

#if QT_VERSION >= QT_VERSION_CHECK(6, 5, 0)
inline QTimeZone utcZone() { return QTimeZone(QTimeZone::UTC); }
#else
constexpr Qt::TimeSpec utcZone() { return Qt::UTC; }
#endif

} // namespace brintovale
