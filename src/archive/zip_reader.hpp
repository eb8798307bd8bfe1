// Our own reader: Debian's minizip seeks to 0xFFFFFFFF for a ZIP64 local-header offset.
// A ZIP archive read as an inventory: one record per file entry, hashed while
// the entry streams out of the archive, so that a deposit's archive can be
// checked against its CSV without unpacking it anywhere.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "archive/byte_source.hpp"
#include "inventory/record.hpp"

namespace vorbix::archive {

// diff::read_fingerprint takes a path for a ZIP archive when it is neither a
// folder nor an fp file and this says so.
//
// True when `path` names a regular file whose extension is "zip" in any case
// and which begins with a ZIP signature (a local file header, or the end
// record of an archive without entries). Anything else is not taken for an
// archive, so a CSV file that happens to be named ".zip" stays a CSV file.
bool is_zip_archive(const std::string& path);

// Hands one record per file entry to `each`, in central-directory order:
// folder and file split from the entry name at its last "/", size the
// uncompressed size, hash the MD5 of the contents. Directory entries (names
// ending in "/") give no record. Entry names are taken as text only (bytes
// that are not UTF-8 become U+FFFD, as in a folder walk); nothing is ever
// written or looked up under them.
//
// Only stored and deflated entries can be read. Each entry's CRC-32 and
// length are checked against the central directory. Errors:
//   "ZIP archive '{path}' is damaged: {what}"            the archive as a whole
//   "ZIP entry '{name}' in '{path}' {what}"              one entry: "is encrypted",
//     "uses compression method {m} (only stored and deflated entries can be read)",
//     "is damaged: {what}" (its local header, its data, its length or its CRC-32)
// Large archives are hashed on several threads; the records, and the first
// error in archive order, come out exactly as from one.
void read_zip(const std::string& path, const inventory::RecordSink& each);
std::vector<inventory::Stats> read_zip(const std::string& path);


// The same as read_zip of a path, for an archive read through `source`;
// `name` stands for the path in the errors. Entries are hashed on the
// calling thread, one after the other. An error the source throws is passed
// up as it is.
void read_zip(ByteSource& source, const std::string& name, const inventory::RecordSink& each);

// The same for a source that takes reads from any number of threads at
// once: large archives are hashed on several threads, as from a path.
void read_zip_shared(ByteSource& source, const std::string& name, const inventory::RecordSink& each);

namespace zip_detail {

// (folder, file) of an entry name, split at its last "/"; a name without "/"
// has an empty folder, a name whose only "/" leads has the folder "/".
std::pair<std::string, std::string> split_entry_name(std::string_view name);

}  // namespace zip_detail

}  // namespace vorbix::archive
