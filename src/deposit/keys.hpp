// A new RSA key pair for a notary or a licensor.
#pragma once

#include <string>

#include "ui/reporter.hpp"

namespace vorbix::deposit {

// Writes a new pair as "private.key" (mode 0600 from its creation) and
// "public.key" into `folder`, reporting each file as it is put in place,
// and returns the canonical form of the folder. A run stopped at any point
// leaves the old pair, the old private key alone, the new private key alone
// or the new pair: never a private key beside a public key of another pair.
std::string write_key_pair(const std::string& folder, ui::Reporter& report);

}  // namespace vorbix::deposit
