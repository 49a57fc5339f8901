// Darwin's <AvailabilityMacros.h> for the Darwin API check: the older spelling of the deployment target, which
// Boost reads.
#ifndef TOVRA_DARWIN_AVAILABILITYMACROS_H
#define TOVRA_DARWIN_AVAILABILITYMACROS_H

#include <Availability.h>

#define MAC_OS_X_VERSION_10_15 101500
#define MAC_OS_VERSION_11_0 110000
#define MAC_OS_X_VERSION_MIN_REQUIRED __MAC_OS_X_VERSION_MIN_REQUIRED
#define MAC_OS_X_VERSION_MAX_ALLOWED __MAC_OS_X_VERSION_MAX_ALLOWED

#endif
