// A new RSA key pair for a notary or a licensor.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "crypto/secret.hpp"
#include "ui/reporter.hpp"

namespace vorbix::deposit {

// What write_key_pair did: the canonical form of the folder, and the names
// the earlier pair was kept under (none, one or both, as the paths were
// joined).
struct SavedPair {
  std::string folder;
  std::vector<std::string> kept;
};

// Gives the passphrase a new private key is encrypted with.
using NewPassphrase = std::function<crypto::SecretBytes()>;

// Writes a new pair as "private.key" (mode 0600 from its creation, always a
// new regular file of the user's own) and "public.key" into `folder`,
// reporting each file as it is put in place. With `passphrase`, which is
// asked once the names have been checked and before the pair is made, the
// private key is encrypted PKCS#8; without, it is PKCS#1 as it always was.
//
// An earlier "private.key" or "public.key" that is a regular file of the
// user's own is kept beside the new pair as "private.key.~N~" and
// "public.key.~N~", N the first number taken by neither name (the kept
// private key with mode 0600), told as "Vorige sleutels bewaard als ...".
// Kept names are only ever made by a link that replaces nothing: whatever
// stands under a name, anyone's, is left alone and the next number taken.
//
// Another user's entry under either name that cannot be replaced fails
// before the pair is made (util::check_output's error). A run stopped at any
// point leaves every earlier key of the user's own under its name or its
// kept name, and never a "private.key" beside a "public.key" of another pair.
SavedPair write_key_pair(const std::string& folder, ui::Reporter& report,
                         const NewPassphrase& passphrase = {});

// "Vorige sleutels bewaard als {a}" or "... als {a} en {b}".
std::string kept_line(const std::vector<std::string>& kept);

}  // namespace vorbix::deposit
