// The CSV fingerprint: written from records, read record by record.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "inventory/record.hpp"
#include "ui/reporter.hpp"

namespace vorbix::inventory {

// Writes the records as a CSV fingerprint (header with the first record only).
void write_file_list(const std::string& path, const std::vector<inventory::Stats>& records);

// The CSV fingerprint text of the records, exactly as write_file_list writes it.
std::string format_file_list(const std::vector<inventory::Stats>& records);

// Reads a CSV fingerprint: columns by header name in any order.
std::vector<inventory::Stats> read_csv(const std::string& path);
// The same, handing each record to `each` as it is read, in file order.
void read_csv(const std::string& path, const inventory::RecordSink& each);
// The same, showing the records and bytes read of the file's size on
// `reporter`'s status as "reading {file name}".
void read_csv(const std::string& path, const inventory::RecordSink& each, ui::Reporter& reporter);
// The same from the open file `fd`, handing every byte of it to `bytes` in
// order as it is read (for a checksum of the same read): when the records
// end in an error, the rest of the file is still read and handed over before
// that error is thrown. A read error is thrown as the system's error.
void read_csv(int fd, const inventory::RecordSink& each,
              const std::function<void(std::span<const std::uint8_t>)>& bytes);

}  // namespace vorbix::inventory
