#pragma once
#include "Models/SenseVoicePreset.h"

#include <QStringList>
#include <optional>
#include <vector>

namespace brintovale {

// One file of a SenseVoice model, optionally taken from another repository.
struct SenseVoiceModelAsset {
    QString relativePath;
    std::optional<QString> sourceRepo;
    bool operator==(const SenseVoiceModelAsset &) const = default;
};

struct SenseVoiceModelSpec {
    SenseVoicePreset preset = SenseVoicePreset::fp16;
    QString displayName;
    QString marketingDescription;
    QString sizeLabel;
    QString huggingFaceRepo;
    std::vector<SenseVoiceModelAsset> assets;
    QString primaryModelPath;
    QString localDirectoryName;

    bool operator==(const SenseVoiceModelSpec &) const = default;

    QStringList requiredFiles() const;
    static SenseVoiceModelSpec forPreset(SenseVoicePreset preset);

    static const QString quantizedRepo;
    static const QString fp16Repo;
};

} // namespace brintovale
