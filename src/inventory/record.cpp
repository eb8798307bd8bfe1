/*
 * Copies borrowed record views into owned records, and builds or shortens the paths records carry.
 */
#include "inventory/record.hpp"

#include <fmt/format.h>

#include "util/error.hpp"
#include "util/fs.hpp"

namespace vorbix::inventory {

std::string get_path(const Stats& record) {
  // A copy is converted, so the record keeps its backslashes; file is passed on unconverted.
  std::string folder = record.folder;
  for (char& c : folder) {
    if (c == '\\') c = '/';
  }
  return util::join(folder, record.file);
}

Stats to_stats(const RecordView& record) {
  return Stats{std::string(record.folder), std::string(record.file), record.size,
               std::string(record.hash)};
}

void strip_prefix(Stats& record, std::size_t length) {
  const std::size_t folder_length = record.folder.size();
  // A length equal to the folder's passes and leaves it empty; a longer one throws before the
  // record changes.
  if (length > folder_length) {
    throw Error(fmt::format("Prefix length {} is longer than folder length {} of {}", length,
                            folder_length, record.folder));
  }
  record.folder.erase(0, length);
}

}  // namespace vorbix::inventory
