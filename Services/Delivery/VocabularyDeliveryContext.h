#pragma once
#include "Models/DictationMode.h"

#include <QString>
#include <QUuid>
#include <optional>

namespace brintovale {

// What vocabulary learning needs to know about one delivery.
struct VocabularyDeliveryContext {
    std::optional<QString> frontmostBundleID;
    DictationMode mode = DictationMode::dictate;
    QUuid sourceEventID;

    bool operator==(const VocabularyDeliveryContext &) const = default;
};

} // namespace brintovale
