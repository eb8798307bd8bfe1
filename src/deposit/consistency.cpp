/*
 * Compares a deposit's files on disk with the values in its announcement and words each difference
 * as Dutch text. The check before sending looks at the .bin first and the .csv second, and throws
 * at the first file that differs or cannot be read. One pass over the inventory yields both its
 * checksum and its records, so both results describe the same bytes. Content that cannot be parsed
 * counts as a difference, while a failed read is an error of its own.
 */
#include "deposit/consistency.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <span>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "crypto/checksum.hpp"
#include "inventory/csv.hpp"
#include "util/error.hpp"
#include "util/fs.hpp"

namespace vorbix::deposit {

namespace {

// A file at `path`; false when there is none, the system's error when it
// cannot be looked at.
bool present(const std::string& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) == 0) return true;
  if (errno == ENOENT) return false;
  throw_last_os_error();
}

// One name in the folder it is joined to: not empty, no "." or "..", no "/"
// and no NUL (which would end the path early).
bool plain_name(std::string_view name) {
  // The view is given its length of 2 because a plain literal would end at the NUL and leave only
  // "/" to search for.
  return !name.empty() && name != "." && name != ".." &&
         name.find_first_of(std::string_view("/\0", 2)) == std::string_view::npos;
}

}  // namespace

std::string error_text(const std::exception_ptr& error) {
  try {
    // `error` must not be null: rethrowing a null exception_ptr is undefined.
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    std::string text = message_of(e);
    if (const auto* own = dynamic_cast<const Error*>(&e)) {
      for (const auto& cause : own->causes()) text += ": " + cause;
    }
    return text;
  } catch (...) {
    return "onbekende fout";
  }
}

InventoryRead read_inventory(const std::string& path, const inventory::RecordSink& each) {
  const util::Fd fd = crypto::open_for_checksum(path);
  crypto::Md5 md5;
  InventoryRead read;
  try {
    inventory::read_csv(fd.get(), each, [&](std::span<const std::uint8_t> bytes) {
      md5.update(bytes.data(), bytes.size());
    });
  } catch (const std::system_error&) {
    // This handler has to stand before the catch-all, which would otherwise store a read error as
    // unreadable content and let a digest of partial bytes be returned.
    throw;  // a read error: the file has no checksum
  } catch (...) {
    read.unreadable = std::current_exception();
  }
  read.checksum = md5.hex_digest();
  return read;
}

std::string checksum_difference(std::string_view checksum, std::string_view field,
                                std::string_view announced) {
  return fmt::format("checksum {} komt niet overeen met {} {}", checksum, field, announced);
}

std::optional<std::string> file_count_difference(std::uint64_t records, std::uint64_t file_count) {
  // The zero test comes first because 0 - 1 wraps to the largest uint64. With FILE_COUNT 10, 11
  // records agree; 10 records give "10 records, verwacht FILE_COUNT + 1 = 11".
  if (records != 0 && records - 1 == file_count) return std::nullopt;
  return fmt::format("{} records, verwacht FILE_COUNT + 1 = {}", records, file_count + 1);
}

void check_files_beside(const std::string& announcement_path, const announcement::Announcement& record,
                        ui::Reporter& report) {
  if (!plain_name(record.BASE_NAME)) return;
  const std::string_view folder = std::string_view(announcement_path)
                                      .substr(0, announcement_path.size() -
                                                     util::file_name(announcement_path).size());
  // What differs of the file at `path` (none: it agrees), unless it is not there.
  const auto check = [&](const std::string& path, const auto& differences) {
    std::vector<std::string> found;
    try {
      // Inside the try, so a failing stat is also reported as a file that could not be read.
      if (!present(path)) return;
      found = differences(path);
    } catch (...) {
      throw Error(fmt::format("Aanmeldbericht niet verzonden: '{}' kon niet worden gelezen",
                              util::lossy_utf8(path)),
                  {error_text(std::current_exception())});
    }
    // Outside the try, so that this error is not caught above and wrapped as a read failure.
    if (!found.empty()) {
      throw Error(fmt::format("Aanmeldbericht niet verzonden: '{}' komt niet overeen met het "
                              "aanmeldbericht",
                              util::lossy_utf8(path)),
                  std::move(found));
    }
  };

  check(util::join(folder, record.BASE_NAME + ".bin"), [&](const std::string& path) {
    std::vector<std::string> differences;
    const std::string checksum = crypto::calculate_file_checksum(path, report);
    if (checksum != record.CHECKSUM) {
      differences.push_back(checksum_difference(checksum, "CHECKSUM", record.CHECKSUM));
    }
    return differences;
  });

  check(util::join(folder, record.BASE_NAME + ".csv"), [&](const std::string& path) {
    std::vector<std::string> differences;
    std::uint64_t records = 0;
    const InventoryRead read = read_inventory(path, [&](const inventory::RecordView&) { ++records; });
    if (read.checksum != record.FINGERPRINT) {
      differences.push_back(checksum_difference(read.checksum, "FINGERPRINT", record.FINGERPRINT));
    }
    // The count is compared only when parsing succeeded: after a failure `records` holds just
    // those handed over before it. A checksum difference can still be listed beside either
    // finding.
    if (read.unreadable) {
      differences.push_back("is geen leesbare fingerprint: " + error_text(read.unreadable));
    } else if (auto count = file_count_difference(records, record.FILE_COUNT)) {
      differences.push_back(std::move(*count));
    }
    return differences;
  });
}

}  // namespace vorbix::deposit
