// The deposit data that the service sent, checked before anything is made
// with it: a compromised or impersonated service chooses every byte of it.
#pragma once

#include "api.hpp"

namespace vorbix::deposit {

// Fails when KEY is no RSA public key (OpenSSL's error) or a weak or invalid
// one (crypto::key::check_notary_key), or when DEPOT or CERTIFICAAT is a
// value that the notary's side would refuse as a file name
// (is_unsafe_name): "Onveilige waarde voor {member} in de depotgegevens van
// de server: {value}", the value cut at 200 bytes.
void check_deposit_data(const api::MakeResponse& response);

}  // namespace vorbix::deposit
