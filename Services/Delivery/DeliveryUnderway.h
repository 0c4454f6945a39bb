#pragma once
#include <functional>

namespace brintovale {

// Marks a round's delivery from its clipboard write to its end. While one is marked,
// the field it pastes into is about to change (or to be looked at for its paste): a
// start's capture that waits for the keyboard focus (or for the field's reports of a
// lend of it) waits for this too, so that it reads the field as that paste left it,
// not halfway. Main thread only.
class DeliveryUnderway {
public:
    // `onConfirmed` runs the moment the delivery reads its text back in the target,
    // before the delivery says so to anyone: what must be on disk by then is written
    // there, so a process killed right after never offers a landed text again.
    explicit DeliveryUnderway(std::function<void()> onConfirmed = {});
    ~DeliveryUnderway();
    DeliveryUnderway(const DeliveryUnderway &) = delete;
    DeliveryUnderway &operator=(const DeliveryUnderway &) = delete;

    static bool any();
    // Whether a marked delivery's clipboard write has lent the keyboard focus: the
    // field's late reports of that lend are still to come while it is underway.
    static bool anyHasLentTheFocus();
    // Called by a delivery that has just read its text back in the target.
    static void confirmed();

private:
    unsigned long long m_lendsAtStart;
    std::function<void()> m_onConfirmed;
};

} // namespace brintovale
