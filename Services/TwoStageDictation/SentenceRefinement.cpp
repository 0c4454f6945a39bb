/*
 * Reads a refinement record's state variant in two ways: as the text that may be adopted, if there
 * is one, and as a fixed name.
 */
#include "Services/TwoStageDictation/SentenceRefinement.h"

namespace brintovale {

std::optional<QString> SentenceRefinementRecord::adoptableText() const
{
    if (const auto *c = as<Candidate>())
        return c->text;
    if (is<PreservedOriginal>()) {
        // A draft of nothing but whitespace counts as no text; any other is returned untrimmed.
        if (task.draft.trimmed().isEmpty())
            return std::nullopt;
        return task.draft;
    }
    return std::nullopt;
}

QString SentenceRefinementRecord::stateName() const
{
    struct Name {
        QString operator()(const Candidate &) const { return QStringLiteral("candidate"); }
        QString operator()(const Failed &) const { return QStringLiteral("failed"); }
        QString operator()(const PreservedOriginal &) const { return QStringLiteral("preservedOriginal"); }
        QString operator()(const Queued &) const { return QStringLiteral("queued"); }
        QString operator()(const Refining &) const { return QStringLiteral("refining"); }
        QString operator()(const Cancelled &) const { return QStringLiteral("cancelled"); }
        QString operator()(const EmptyOutput &) const { return QStringLiteral("emptyOutput"); }
    };
    // The visitor needs an overload for each alternative, so a state added to the variant must be
    // named here too.
    return std::visit(Name{}, state);
}

} // namespace brintovale
