/*
 * Keeps clipboard contents in memory beside a change counter and an ownership flag. Successful
 * writes through the interface move the counter and claim ownership, while externalWrite moves it
 * and gives ownership up.
 */
#include "Platform/Pasteboard/FakePasteboard.h"

namespace brintovale {

qint64 FakePasteboard::changeCount()
{
    // The hook runs before the counter is read, so an externalWrite made from it already shows in
    // this answer.
    if (hook)
        hook("changeCount");
    return m_count;
}

void FakePasteboard::clearContents()
{
    m_items.clear();
    ++m_count;
    m_ours = true;
}

bool FakePasteboard::setString(const QString &text)
{
    if (hook)
        hook("setString");
    // A refused write leaves contents, counter, ownership and the write tally as they were.
    if (refuseWrites)
        return false;
    ++writes;
    m_items = {PasteboardItem{{{QStringLiteral("text/plain"), text.toUtf8()}}}};
    ++m_count;
    m_ours = true;
    return true;
}

std::optional<QString> FakePasteboard::string()
{
    if (hook)
        hook("string");
    // The outer optional says whether to override; an inner nullopt makes the read report no text.
    if (readOverride)
        return *readOverride;
    for (const auto &item : m_items)
        for (const auto &f : item.formats)
            if (f.first == QLatin1String("text/plain") || f.first.startsWith(QLatin1String("text/plain;")))
                return QString::fromUtf8(f.second);
    return std::nullopt;
}

bool FakePasteboard::writeItems(const std::vector<PasteboardItem> &items)
{
    if (refuseWrites)
        return false;
    ++writes;
    m_items = items;
    ++m_count;
    m_ours = true;
    return true;
}

void FakePasteboard::externalWrite(const std::vector<PasteboardItem> &items)
{
    m_items = items;
    ++m_count;
    m_ours = false;
}

void FakePasteboard::externalWriteText(const QString &text)
{
    externalWrite({PasteboardItem{{{QStringLiteral("text/plain"), text.toUtf8()}}}});
}

} // namespace brintovale
