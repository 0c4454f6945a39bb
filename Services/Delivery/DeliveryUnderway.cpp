#include "Services/Delivery/DeliveryUnderway.h"

namespace brintovale {

namespace {
int g_underway = 0;
} // namespace

DeliveryUnderway::DeliveryUnderway() { ++g_underway; }

DeliveryUnderway::~DeliveryUnderway() { --g_underway; }

bool DeliveryUnderway::any() { return g_underway > 0; }

} // namespace brintovale
