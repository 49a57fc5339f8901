// Darwin's <Availability.h> for the Darwin API check: the deployment target as the compiler gives it
// (scripts/check-darwin-api passes macOS 11's, as -mmacosx-version-min=11.0 would) and the release numbers.
#ifndef TOVRA_DARWIN_AVAILABILITY_H
#define TOVRA_DARWIN_AVAILABILITY_H

#define __MAC_10_15 101500
#define __MAC_11_0 110000
#define __MAC_12_0 120000
#define __MAC_13_0 130000
#define __MAC_14_0 140000

#ifndef __MAC_OS_X_VERSION_MIN_REQUIRED
#define __MAC_OS_X_VERSION_MIN_REQUIRED __ENVIRONMENT_MAC_OS_X_VERSION_MIN_REQUIRED__
#endif
#define __MAC_OS_X_VERSION_MAX_ALLOWED __MAC_14_0

#endif
