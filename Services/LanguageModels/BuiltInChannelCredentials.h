#pragma once
#include "Services/LanguageModels/AIProviderSettings.h"

#include <QString>
#include <functional>
#include <optional>

namespace brintovale {

// The built-in channel's keys: installation settings an operator puts in the
// credential store. None is compiled in; absent entries leave the channel
// unconfigured, so resolution falls through to the user's own provider.
class BuiltInChannelCredentials {
public:
    static inline const QString openAIKeyAccount = QStringLiteral("builtInChannel.openAIKey");
    static inline const QString doubaoKeyAccount = QStringLiteral("builtInChannel.doubaoKey");
    static inline const QString doubaoEndpointIDAccount = QStringLiteral("builtInChannel.doubaoEndpointID");
    static inline const QString webSearchKeyAccount = QStringLiteral("builtInChannel.webSearchKey");

    // Reads one account of the credential store; absent when missing or unreadable.
    using Lookup = std::function<std::optional<QString>(const QString &account)>;
    explicit BuiltInChannelCredentials(Lookup lookup = {}) : m_lookup(std::move(lookup)) {}

    std::optional<QString> openAIKey() const { return read(openAIKeyAccount); }
    std::optional<QString> doubaoKey() const { return read(doubaoKeyAccount); }
    std::optional<QString> doubaoEndpointID() const { return read(doubaoEndpointIDAccount); }
    std::optional<QString> webSearchKey() const { return read(webSearchKeyAccount); }

    void fill(AIProviderSettings &settings) const
    {
        settings.channelOpenAIKey = openAIKey();
        settings.channelDoubaoKey = doubaoKey();
        settings.channelDoubaoEndpointID = doubaoEndpointID();
    }

private:
    std::optional<QString> read(const QString &account) const
    {
        if (!m_lookup)
            return std::nullopt;
        auto value = m_lookup(account);
        if (value && value->isEmpty())
            return std::nullopt;
        return value;
    }
    Lookup m_lookup;
};

} // namespace brintovale
