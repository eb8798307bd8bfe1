// A deposit checked as a whole, its four files against each other and
// against the announcement, without writing anything: the plain archive, when
// there is a key to open the deposit object, is read as it is decrypted, in
// memory only.
#pragma once

#include <optional>
#include <string>

#include "crypto/key.hpp"
#include "deposit/verification.hpp"
#include "deposit/folders.hpp"
#include "ui/reporter.hpp"

namespace vorbix::deposit {

// Checks the deposit that the announcement `announcement_file` (in the input
// folder) names, reading its files from the input folder. The key file is
// `key_file` (in the input folder) when given, otherwise
// "private-{CERTIFICAAT}.key" there when it exists; without one the last
// check does not run. Each check is reported as a line when it begins,
// completed by its outcome (": ok" or what differs) once it is known; later
// lines carry further details. Every check runs, whatever the ones before
// it found; a check that needs what an earlier one could not read is
// reported as not run. Writes nothing anywhere, and never shows the session
// key. The work of the later checks starts at once, beside the earlier
// ones. With a key, one pass reads B.bin front to back for checks 2 and 5
// (its checksum taken as its chunks are read for opening) and compares the
// plain archive with B.zip byte for byte; beside it the entries are hashed
// on several threads, B.zip's from its file (which is read twice) or,
// without it, the plain archive's from chunks opened once more; only when
// the plain archive differs from B.zip are its own entries read from B.bin
// once more.
Verification verify_deposit(const std::string& announcement_file,
                            const std::optional<std::string>& key_file, const Folders& folders,
                            ui::Reporter& report, const crypto::key::AskPassphrase& ask = {});

// Its report forms (the last line, JSON): deposit/verify_report.hpp.

}  // namespace vorbix::deposit
