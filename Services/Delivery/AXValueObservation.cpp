/*
 * Registers for value changes of one element, reads the new value on each notification and passes
 * it to the handler through the application's event queue. The queued call carries copies and a
 * weak flag instead of the object, so the observation may be destroyed before it runs.
 */
#include "Services/Delivery/AXValueObservation.h"

#include "Platform/Accessibility/Accessibility.h"

#include <QCoreApplication>
#include <QMetaObject>

namespace brintovale {

AXValueObservation::AXValueObservation(Accessibility &accessibility, AXElement element, Handler handler)
    : m_accessibility(accessibility), m_element(std::move(element)), m_onValueChanged(std::move(handler))
{
}

AXValueObservation::~AXValueObservation()
{
    *m_alive = false;
    // False when create() gave up before or at the registration, so nothing is removed that was
    // never added.
    if (m_observer && m_registered)
        m_observer->removeNotification(m_element, AXNotification::valueChanged);
}

std::unique_ptr<AXValueObservation> AXValueObservation::create(const AXElement &element, Handler onValueChanged)
{
    return create(Accessibility::shared(), element, std::move(onValueChanged));
}

std::unique_ptr<AXValueObservation> AXValueObservation::create(Accessibility &accessibility, const AXElement &element,
                                                               Handler onValueChanged)
{
    const qint32 pid = accessibility.elementPID(element).value_or(0);
    std::unique_ptr<AXValueObservation> self(new AXValueObservation(accessibility, element, std::move(onValueChanged)));
    // The unique_ptr is moved out to the caller, but the object stays at its address, so the raw
    // pointer remains right for the observer, which the object itself owns.
    AXValueObservation *raw = self.get();
    self->m_observer = accessibility.createObserver(
        pid, [raw](const AXElement &notified, const QString &notification) { raw->notified(notified, notification); });
    if (!self->m_observer)
        return nullptr;
    if (self->m_observer->addNotification(element, AXNotification::valueChanged) != AXResult::success)
        return nullptr;
    self->m_registered = true;
    return self;
}

void AXValueObservation::notified(const AXElement &element, const QString &notification)
{
    if (notification != AXNotification::valueChanged || element != m_element)
        return;
    const AXAttributeResult r = m_accessibility.copyAttribute(m_element, QStringLiteral("AXValue"));
    if (r.code != AXResult::success)
        return;
    // A value that is not text is still reported, as a null string; only a failed read is dropped.
    const QString value = r.value.kind == AXAttributeValue::Kind::text ? r.value.text : QString();
    std::weak_ptr<bool> alive = m_alive;
    Handler handler = m_onValueChanged;
    QMetaObject::invokeMethod(
        QCoreApplication::instance(),
        [alive, handler, value] {
            const auto live = alive.lock();
            if (live && *live && handler)
                handler(value);
        },
        Qt::QueuedConnection);
}

} // namespace brintovale
