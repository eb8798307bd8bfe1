// The one walk of a source tree that the inventory and the deposit archive
// share: which folders are entered, which files are taken, what is skipped,
// all under one rule for links. The inventory hashes the files it lists, the
// archive stores them; both see the same files under the same paths.
#pragma once

#include <atomic>
#include <cstdint>
#include <exception>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "ui/reporter.hpp"

namespace vorbix::inventory {

// The rule for links, for every walk:
// - a link to a folder is walked as a folder, its files taken under the
//   link's own path;
// - a link to a regular file is a file with its target's contents;
// - a folder (link or not) that is already being walked on the way down to
//   it (a loop such as a/up -> ..) is not entered: one skip line
//   "   Skipping: {path} (symbolic link loop)";
// - a link whose target lies outside the walked folder is followed like any
//   other and noted: "   Link buiten de bronmap: {path} -> {target}";
// - a broken link, a pipe, a socket or a device is skipped with the line
//   "   Skipping: {path} (not a file or directory)".
struct TreeOptions {
  // Shell globs (fnmatch) matched against each entry's path relative to the
  // walked folder and against its name alone: a match is left out, and an
  // excluded folder is not entered.
  std::vector<std::string> exclude;
  // Called for every folder and file the walk takes (its walked path, whether
  // it is a folder, its size), before it is listed; an exception ends the
  // walk there, as the walk's own error. The archive refuses its names here.
  std::function<void(const std::string& path, bool folder, std::uint64_t size)> vet;
  // Whether a name that is not valid UTF-8 ends the walk with the
  // inventory's "Checksum of '{path}' failed: ..." (the records could only
  // hold a lossy copy of it).
  bool refuse_non_utf8 = true;
  // Set by another thread to call the walk off: it ends with "Cancelled".
  const std::atomic<bool>* stop = nullptr;
  // Whether every file is examined for its size. Without, a name that the
  // listing tells is a regular file is taken as one unexamined, its size 0
  // (the inventory's hashing counts what it reads): the walk then costs a
  // look at each folder and link, not at each file.
  bool sizes = true;
};

struct TreeEvent {
  enum class Kind : std::uint8_t {
    kFolder,  // a folder entered (the walked folder itself first)
    kFile,    // a regular file (or a link to one)
    kSkip,    // a skip line
    kNote,    // a line that tells of a link leading outside
  };
  Kind kind;
  std::uint32_t folder = 0;  // kFolder: the folder; kFile: the folder that holds it
  std::string text;          // kFile: the entry's name; kSkip, kNote: the line
  std::uint64_t size = 0;    // kFile: as listed, links followed
};

struct Tree {
  std::string root;                  // the walked folder's path as given
  std::vector<std::string> folders;  // raw paths of the folders entered
  std::vector<TreeEvent> events;     // in walk order: depth first, listing order
  std::vector<std::size_t> files;    // the indexes of the kFile events
  std::uint64_t bytes = 0;           // the files' sizes as listed
  // The error that ended the walk, after the events it reached; nothing
  // when the whole tree was walked.
  std::exception_ptr error;

  // The walked path of a kFile event.
  std::string path_of(const TreeEvent& file) const;
};

// Walks `root` (relative to the open folder `base_fd`, or AT_FDCWD) with an
// explicit stack, so that its depth is bound only by memory. Counts the files
// and their bytes on `counting` when given. The root itself must be a folder
// that can be listed (or a link to one); otherwise the walk's error is the
// system's.
Tree list_tree(int base_fd, const std::string& root, const TreeOptions& options,
               ui::Task* counting = nullptr);

// The system's error `errnum` about a walked entry, naming it:
// "'{path}': {description}" (the path in its lossy text form).
[[noreturn]] void throw_entry_error(int errnum, const std::string& path);

// The line of an entry left out: "   Skipping: {path} ({why})".
std::string skip_line(const std::string& path, std::string_view why);

// Whether `name` or `relative` matches one of the exclusion patterns.
bool excluded(const std::vector<std::string>& patterns, const std::string& relative,
              const std::string& name);

// The exclusion patterns as a user types them, made ready for matching: a
// trailing "/" and a leading "./" say nothing more than the name. Refuses an
// empty pattern.
std::vector<std::string> exclusion_patterns(const std::vector<std::string>& typed);

}  // namespace vorbix::inventory
