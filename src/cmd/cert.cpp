/*
 * Hands the shared output folder and the reporter to deposit::write_key_pair and returns its
 * string unchanged.
 */
#include "cmd/cert.hpp"

#include "cmd/context.hpp"
#include "deposit/keys.hpp"

namespace vorbix::cmd {

std::string CertArgs::run(const Arguments& args, ui::Reporter& report) const {
  return deposit::write_key_pair(args.output_folder, report);
}

}  // namespace vorbix::cmd
