#pragma once
#include <QJsonObject>
#include <QString>
#include <QStringList>
#include <vector>

namespace brintovale::test {

// Synthetic model folders and audio for recognition tests.

// A safetensors file with one small F32 tensor per name (or the raw bytes given).
void writeSafetensors(const QString &path, const QStringList &tensorNames);
void writeFile(const QString &path, const QByteArray &bytes);

// A folder the loader accepts: config.json, vocab.json, merges.txt, tokenizer_config.json
// and model.safetensors. Returns the folder.
QString writeRecognitionModelFolder(const QString &directory);

// 16 kHz mono audio pieces.
std::vector<float> silence(double seconds, int rate = 16000);
std::vector<float> tone(double seconds, double frequency = 220, float amplitude = 0.3f, int rate = 16000);
std::vector<float> concat(std::initializer_list<std::vector<float>> parts);

// A 32-bit float mono WAV at the given rate (round-trips samples bit for bit).
void writeFloatWav(const QString &path, const std::vector<float> &samples, int rate = 16000, int channels = 1);

// A sentence from espeak-ng at this pitch (0–99) as 16 kHz samples; empty when it
// cannot run.
std::vector<float> spokenSentence(const QString &text, int pitch);

// Two synthetic voices of clearly different pitch (0 low, 1 high) taking turns, each
// turn two sentences with a long pause between them. Empty audio without espeak-ng.
struct TwoVoiceTurns {
    std::vector<float> audio;
    std::vector<std::pair<double, int>> turns; // start second, voice
    // The voice whose turn holds this second.
    int voiceAt(double second) const;
};
TwoVoiceTurns twoVoicesTakingTurns(double seconds);

} // namespace brintovale::test

namespace brintovale::test {

// The two speaker models as their repositories publish them (a configuration and a
// PyTorch checkpoint), with random weights made by PyTorch (python3-torch), in the
// hub layout under modelsRoot (".../Models"): the speaker networks load and run them.
// Silero's published weights go beside them (the companion downloads all three).
// Made once per process; false with the reason when PyTorch cannot make them or
// Silero's weights are not there.
bool installRandomSpeakerModels(const QString &modelsRoot, QString *error = nullptr);

// What the segmentation network says of every frame it is given, whatever it hears.
enum class SegmentationSays {
    anything,   // its random weights decide
    nobody,     // no one speaks: the networks find no speaker
    oneSpeaker, // the same one speaker all along
};
bool installRandomSpeakerModels(const QString &modelsRoot, SegmentationSays says, QString *error = nullptr);

// The same two folders with an 8-byte stand-in where each checkpoint should be.
void installStandInSpeakerModels(const QString &modelsRoot);

// Whether PyTorch is there to make the random models.
bool canMakeSpeakerModels();

} // namespace brintovale::test

namespace brintovale::test {

// Silero's published voice-activity weights as scripts/install-deps leaves them (empty
// when they are not there), and a copy of them as the library's default model under
// modelsRoot.
QString sileroWeights();
bool installSileroModel(const QString &modelsRoot);

} // namespace brintovale::test
