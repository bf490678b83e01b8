// What the binary is: its version and the commit it was built from.
//
// Thread contract: constants; safe from any thread.
#pragma once

namespace escheck {

// VERSION is the release ("0.1.0"); COMMIT the short commit id, with
// "-modified" when the tree had uncommitted changes, or "unknown" outside a
// git checkout.
extern const char* const VERSION;
extern const char* const COMMIT;

}  // namespace escheck
