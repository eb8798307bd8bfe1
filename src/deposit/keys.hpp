// A new RSA key pair for a notary or a licensor.
#pragma once

#include <string>

#include "ui/reporter.hpp"

namespace vorbix::deposit {

// Writes a new pair as "private.key" (mode 0600 from its creation, always a
// new regular file of the user's own) and "public.key" into `folder`,
// reporting each file as it is put in place, and returns the canonical form
// of the folder. Another user's entry under either name that cannot be
// replaced fails before the pair is made (fs::check_output's error). A run stopped at any point
// leaves the old pair, the old private key alone, the new private key alone
// or the new pair: never a private key beside a public key of another pair.
std::string write_key_pair(const std::string& folder, ui::Reporter& report);

}  // namespace vorbix::deposit
