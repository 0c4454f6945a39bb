#pragma once
#include "Models/CustomProviderType.h"

#include <QJsonObject>
#include <QList>
#include <QUuid>

namespace brintovale {

// One user-added language-model provider. In memory `apiKey` holds its credential;
// the stored list always carries an empty "apiKey".
struct CustomAIProvider {
    QUuid id;
    QString name;
    CustomProviderType providerType = CustomProviderType::openaiCompatible;
    QString baseURL;
    QString apiKey;
    QString model;
    bool isEnabled = true;

    bool operator==(const CustomAIProvider &) const = default;

    // The canonical upper-case UUID text, also the credential item name.
    QString idString() const { return id.toString(QUuid::WithoutBraces).toUpper(); }

    QJsonObject toJsonObject() const;
    static std::optional<CustomAIProvider> fromJsonObject(const QJsonObject &object);

    // All seven keys required in every element; one bad element fails the list.
    static std::optional<QList<CustomAIProvider>> decodeList(const QByteArray &data);
    static QByteArray encodeList(const QList<CustomAIProvider> &list);
};

} // namespace brintovale
