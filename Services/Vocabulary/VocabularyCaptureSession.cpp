/*
 * Buffers a field's non-blank values until the first blank one, dropping the oldest past the
 * limit.
 */
#include "Services/Vocabulary/VocabularyCaptureSession.h"

#include "Platform/Core/UnicodeText.h"
#include "Services/Delivery/AXValueObservation.h"

namespace brintovale {

VocabularyCaptureSession::VocabularyCaptureSession() = default;
VocabularyCaptureSession::~VocabularyCaptureSession() = default;

void VocabularyCaptureSession::record(const QString &value)
{
    if (UnicodeText::isBlank(value)) {
        m_sawClear = true;
        return;
    }
    if (m_sawClear)
        return; // after a clear nothing more is buffered
    m_values << value;
    if (m_values.size() > maxValues)
        m_values.removeFirst();
}

VocabularyCaptureSession::Drained VocabularyCaptureSession::drain()
{
    // Empties the buffer but leaves the flag set, so once a blank value came, later records stay
    // ignored.
    return Drained{std::exchange(m_values, {}), m_sawClear};
}

} // namespace brintovale
