/*
 * Turns sizes into lists of planned steps, each with its amount of work and its cost per item or
 * byte; no step is run here. The sizes for make come from the caller, those for opening from the
 * container itself.
 */
#include "deposit/plans.hpp"

#include <sys/stat.h>

#include <exception>
#include <string>

#include "crypto/vault.hpp"

namespace vorbix::deposit {

std::vector<ui::PlanStep> make_plan(std::uint64_t files, std::uint64_t bytes,
                                    std::uint64_t archive_size, bool sealed_beside,
                                    archive::Entries entries) {
  const std::uint64_t archive = archive_size;
  // Both steps share lane 0 here, so `sealed_beside` has no effect on this plan.
  if (entries == archive::Entries::kDeflated) {
    return {
        {.name = std::string(ui::steps::kZipping), .items = files, .bytes = bytes,
         .item_cost = ui::costs::kZippingItem, .byte_cost = ui::costs::kDeflatingByte, .lane = 0},
        {.name = std::string(ui::steps::kSealing), .bytes = archive, .byte_cost = ui::costs::kSealingByte,
         .lane = 0},
    };
  }
  // With 3 files of 1000 bytes and an archive of 1400, zipping and hashing each count 3 items and
  // 1000 bytes, sealing 1400 bytes.
  return {
      {.name = std::string(ui::steps::kZipping), .items = files, .bytes = bytes,
       .item_cost = ui::costs::kZippingItem, .byte_cost = ui::costs::kZippingByte, .lane = 0},
      // Beside the zipping it follows the archive's bytes as they settle.
      {.name = std::string(ui::steps::kSealing), .bytes = archive, .byte_cost = ui::costs::kSealingByte,
       .lane = sealed_beside ? 2u : 0u},
      {.name = std::string(ui::steps::kHashing), .items = files, .bytes = bytes,
       .item_cost = ui::costs::kHashingItem, .byte_cost = ui::costs::kHashingByte, .lane = 1},
  };
}

std::vector<ui::PlanStep> open_plan(const std::string& object_path) {
  struct stat st{};
  // A link to a regular file passes, as stat follows it; a pipe or folder never reaches the header
  // read below.
  if (::stat(object_path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return {};
  const auto object_size = static_cast<std::uint64_t>(st.st_size);
  std::uint64_t plain_size = 0;
  try {
    plain_size = crypto::vault::read_plain_size(object_path);
  } catch (const std::exception&) {
    // The checksum step is dropped too, though its size is known.
    return {};
  }
  return {
      {.name = std::string(ui::steps::kChecksum), .bytes = object_size,
       .byte_cost = ui::costs::kChecksumByte},
      {.name = std::string(ui::steps::kOpening), .bytes = plain_size, .byte_cost = ui::costs::kOpeningByte},
  };
}

}  // namespace vorbix::deposit
