#include "deposit/deposit_data.hpp"

#include <fmt/format.h>

#include "crypto/key.hpp"
#include "deposit/open.hpp"
#include "util/error.hpp"
#include "util/text.hpp"

namespace vorbix::deposit {

void check_deposit_data(const api::MakeResponse& response) {
  const crypto::key::Pkey key = crypto::key::public_key_from_pem(response.KEY);
  crypto::key::check_notary_key(key.get());
  // CERTIFICAAT names the notary's key file and DEPOT travels in the
  // announcement beside it: a value that from-announcement refuses would
  // make a deposit that the notary cannot open as it is.
  for (const auto& [member, value] :
       {std::pair{"DEPOT", &response.DEPOT}, std::pair{"CERTIFICAAT", &response.CERTIFICAAT}}) {
    if (is_unsafe_name(*value)) {
      throw Error(fmt::format("Onveilige waarde voor {} in de depotgegevens van de server: {}",
                              member, util::cut_outside_text(shown_name(*value), 200)));
    }
  }
}

}  // namespace vorbix::deposit
