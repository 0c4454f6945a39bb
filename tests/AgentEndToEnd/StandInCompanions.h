#pragma once
#include <QString>

// The companion models file jobs require: random-weight speaker networks (made by
// PyTorch; see canMakeSpeakerModels) and an aligner copy the stand-in recognizer accepts.
// Without speaker models: only the aligner's copy.
void installStandInCompanionModels(const QString &home, bool withSpeakerModels = true);
