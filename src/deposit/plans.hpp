// The long steps of the deposit commands, as they declare them for the time
// left of the whole command (ui/plan.hpp), once they know their sizes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "archive/zip_writer.hpp"
#include "ui/plan.hpp"

namespace vorbix::deposit {

// make, after its counting walk: the archive of `files` files of `bytes`
// bytes (an archive of about `archive_size` bytes), its container (sealed
// beside the zipping or after it) and the inventory's hashing of the
// archive's entries, on threads of its own. Deflated entries are hashed as
// they are compressed, in the zipping itself.
std::vector<ui::PlanStep> make_plan(std::uint64_t files, std::uint64_t bytes,
                                    std::uint64_t archive_size, bool sealed_beside,
                                    archive::Entries entries = archive::Entries::kStored);

// from-announcement: the checksum of the container at `object_path`, then
// its opening. Empty when the container cannot be looked at: the steps meet
// that in their turn, with their own errors.
std::vector<ui::PlanStep> open_plan(const std::string& object_path);

}  // namespace vorbix::deposit
