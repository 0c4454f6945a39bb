#pragma once
#include <QString>

// The companion models file jobs require, written where the stand-in recognizer accepts them.
void installStandInCompanionModels(const QString &home);
