#pragma once
#include "Models/DictationMode.h"

#include <QByteArray>
#include <QJsonObject>
#include <QList>
#include <QString>
#include <QUuid>
#include <optional>

namespace brintovale {

// One prompt preset ("skill"): the instructions a language model gets for a mode.
// Stored as a JSON object with eight required keys.
struct AISkill {
    QUuid id;
    QString name;
    QString description;
    QString systemPrompt;
    DictationMode mode = DictationMode::dictate;
    bool isBuiltIn = false;
    bool isEnabled = false;
    int sortOrder = 0;

    bool operator==(const AISkill &) const = default;

    // The prompt with the language-policy markers removed (their text stays).
    QString systemPromptCleaningTags() const;
    static QString removingLanguagePolicyMarkers(const QString &prompt);

    QJsonObject toJson() const;
    // Fails (no value) when a key is missing, of the wrong type, or the mode is unknown.
    static std::optional<AISkill> fromJson(const QJsonValue &value);
    static QByteArray encodeList(const QList<AISkill> &skills);
    // The whole list, or no value when the bytes are not an array of presets.
    static std::optional<QList<AISkill>> decodeList(const QByteArray &data);
    // Every element that decodes; *complete tells whether all did (false when the
    // bytes are not a JSON array at all).
    static QList<AISkill> decodeEachElement(const QByteArray &data, bool *complete);

    // Canonical upper-case identifier text.
    QString idText() const;
    static QString canonicalText(const QUuid &id);

    static const QUuid dictateBuiltInID;
    static const QUuid askAnythingBuiltInID;
    static const QUuid dictateFormatBuiltInID;
    static const QUuid translateCleanupBuiltInID;
    static const QUuid dictateUnifiedBuiltInID;
    static const QUuid translateUnifiedBuiltInID;
    static const QUuid dictateFaithfulBuiltInID;
    static const QUuid dictateRefineBuiltInID;
    static const QUuid dictateRawASRBuiltInID;

    static const AISkill &builtInDictateRefine();
    static const AISkill &builtInDictateRawASR();
    static const AISkill &builtInTranslateUnified();
    static const AISkill &builtInAskAnything();
    static const AISkill &builtInDictate();
    static const AISkill &builtInDictateFormat();
    static const AISkill &builtInTranslateCleanup();
    // The four current presets: long rewrite, raw recognition, standard translation,
    // general assistant.
    static const QList<AISkill> &allBuiltIn();
};

} // namespace brintovale
