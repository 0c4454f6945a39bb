#include "Platform/Core/ByteCountFormatter.h"

#include <QLocale>
#include <algorithm>
#include <limits>

namespace brintovale {

QString ByteCountFormatter::string(quint64 bytes)
{
    bytes = std::min<quint64>(bytes, quint64(std::numeric_limits<qint64>::max()));
    static const char *units[] = {"KB", "MB", "GB", "TB"};
    double value = double(bytes) / 1000.0;
    int unit = 0;
    while (unit < 3 && value >= 1000.0) {
        value /= 1000.0;
        ++unit;
    }
    const int decimals = value >= 100 || value == 0 ? 0 : value >= 10 ? 1 : 2;
    QString number = QLocale::c().toString(value, 'f', decimals);
    if (number.contains(u'.')) {
        while (number.endsWith(u'0'))
            number.chop(1);
        if (number.endsWith(u'.'))
            number.chop(1);
    }
    if (number == QLatin1String("0") && bytes > 0)
        number = QStringLiteral("0.01");
    return number + u' ' + QLatin1String(units[unit]);
}

} // namespace brintovale
