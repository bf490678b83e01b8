/*
 * Defines the version and commit constants, with "unknown" when no version is defined.
 */
#include "timed_tasks/escheck/build_info.h"

#include "escheck_commit.h"

#ifndef ESCHECK_VERSION
#define ESCHECK_VERSION "unknown"
#endif

namespace escheck {

const char* const VERSION = ESCHECK_VERSION;
const char* const COMMIT = ESCHECK_COMMIT;

}  // namespace escheck
