// Whether a deposit's files still agree with their announcement: the
// deposit object (B.bin) with CHECKSUM, the inventory (B.csv) with
// FINGERPRINT and FILE_COUNT. verify reports what differs; send refuses to
// announce a deposit whose files differ.
#pragma once

#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <string_view>

#include "announcement.hpp"
#include "inventory/record.hpp"
#include "ui/reporter.hpp"

namespace vorbix::deposit {

// An inventory file read once: each record handed to the sink in file
// order, the MD5 taken of every byte of it.
struct InventoryRead {
  std::string checksum;
  // Why its records could not be read (the file was still read to its end,
  // so the checksum is whole); null when they could.
  std::exception_ptr unreadable;
};

// Reads the inventory at `path`. Fails as calculate_file_checksum does when
// it cannot be opened, with the system's error when a read fails.
InventoryRead read_inventory(const std::string& path, const inventory::RecordSink& each);

// An error's text for a finding: its message, then each cause after ": ".
std::string error_text(const std::exception_ptr& error);

// "checksum {checksum} komt niet overeen met {field} {announced}".
std::string checksum_difference(std::string_view checksum, std::string_view field,
                                std::string_view announced);

// An inventory holds one record more than the announcement's FILE_COUNT:
// "{records} records, verwacht FILE_COUNT + 1 = {n}" when it does not.
std::optional<std::string> file_count_difference(std::uint64_t records, std::uint64_t file_count);

// Before `record`, read from `announcement_path`, is signed and sent: the
// deposit object "{BASE_NAME}.bin" and the inventory "{BASE_NAME}.csv" in
// the announcement's own folder must agree with it. One that is not there
// (already moved to the staging area) is not checked, nor are they when
// BASE_NAME is no plain file name (it names no file beside the
// announcement). Fails with "Aanmeldbericht niet verzonden: '{path}' komt
// niet overeen met het aanmeldbericht", what differs as its causes, for the
// first file that differs (B.bin before B.csv); with "Aanmeldbericht niet
// verzonden: '{path}' kon niet worden gelezen", the reader's or the system's
// error as its cause, for one that cannot be read. Shows the checksum of
// B.bin on `report`'s status.
void check_files_beside(const std::string& announcement_path, const announcement::Announcement& record,
                        ui::Reporter& report);

}  // namespace vorbix::deposit
