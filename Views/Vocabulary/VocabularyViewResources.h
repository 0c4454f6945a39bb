#pragma once

// Registers the dictionary views' QML resources (once is enough; repeats are harmless).
void initVocabularyViewResources();
