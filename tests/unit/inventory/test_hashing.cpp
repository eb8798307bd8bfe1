#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <openssl/evp.h>

#include "crypto/md5_lanes.hpp"
#include "inventory/hashing.hpp"
#include "inventory/record.hpp"
#include "inventory/walk.hpp"
#include "support/testutil.hpp"
#include "ui/reporter.hpp"
#include "util/error.hpp"

namespace vorbix::inventory {
namespace {

using test::TempDir;

// OpenSSL's MD5 of `bytes`, as 32 lowercase hex digits: the reference every
// checksum of the walk is held against.
std::string openssl_md5(const std::string& bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EXPECT_EQ(EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_md5(), nullptr), 1);
  std::string hex;
  for (unsigned int i = 0; i < length; ++i) {
    static constexpr char kDigits[] = "0123456789abcdef";
    hex += kDigits[digest[i] >> 4];
    hex += kDigits[digest[i] & 0xF];
  }
  return hex;
}

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream s(text);
  for (std::string line; std::getline(s, line);) out.push_back(line);
  return out;
}

// Sizes on both sides of MD5's block (64) and of the point where the padding
// needs a second block (56), and of the 64 KiB pieces files are read in.
const std::vector<std::size_t> kBoundarySizes = {0,   1,   55,  56,  57,    63,    64,    65,
                                                 119, 120, 127, 128, 129,   65535, 65536, 65537,
                                                 200003};

struct TreeCase {
  const char* name;
  // (path below the tree, size) of each file; contents are pseudo-random.
  std::vector<std::pair<std::string, std::size_t>> files;
  friend void PrintTo(const TreeCase& c, std::ostream* os) { *os << c.name; }
};

std::vector<TreeCase> tree_cases() {
  std::vector<TreeCase> cases;
  cases.push_back({"no_files", {}});
  cases.push_back({"one_file", {{"a.txt", 100}}});
  cases.push_back({"a_few", {{"a", 10}, {"sub/b", 3000}, {"sub/deeper/c", 70000}}});
  TreeCase many{"more_files_than_lanes", {}};
  // More than two threads' worth of 16 lanes, so lanes are refilled.
  for (int i = 0; i < 75; ++i) {
    many.files.push_back({"d" + std::to_string(i % 5) + "/f" + std::to_string(i),
                          static_cast<std::size_t>(i * 977 % 9000)});
  }
  cases.push_back(std::move(many));
  TreeCase mixed{"sizes_around_block_boundaries", {}};
  for (std::size_t i = 0; i < kBoundarySizes.size(); ++i) {
    mixed.files.push_back({"m/" + std::to_string(i), kBoundarySizes[i]});
  }
  // One big file among small ones: it outlives the others in its lanes.
  mixed.files.push_back({"m/big", 3u << 20});
  for (std::size_t i = 0; i < kBoundarySizes.size(); ++i) {
    mixed.files.push_back({"n/" + std::to_string(i), kBoundarySizes[kBoundarySizes.size() - 1 - i]});
  }
  cases.push_back(std::move(mixed));
  return cases;
}

class WalkHashes : public testing::TestWithParam<TreeCase> {};

// Every record of the walk: the file's OpenSSL digest and size, in the order
// `find` lists the files (the walk's own order).
TEST_P(WalkHashes, MatchOpenSslForEveryFileInWalkOrder) {
  TempDir dir;
  test::make_dirs(dir / "tree");
  std::map<std::string, std::string> contents;
  std::size_t seed = 0;
  for (const auto& [name, size] : GetParam().files) {
    ++seed;
    std::string bytes = test::pseudo_random(size + seed).substr(seed);
    test::write_file(dir / ("tree/" + name), bytes);
    contents[dir / ("tree/" + name)] = std::move(bytes);
  }
  ui::NullReporter quiet;
  const std::vector<Stats> records = _get_file_list(dir / "tree", quiet);
  const auto listed = lines(test::sh("find " + test::quote(dir / "tree") + " -type f").out);
  ASSERT_EQ(records.size(), listed.size());
  for (std::size_t i = 0; i < records.size(); ++i) {
    SCOPED_TRACE(listed[i]);
    EXPECT_EQ(get_path(records[i]), listed[i]);
    const std::string& bytes = contents.at(listed[i]);
    EXPECT_EQ(records[i].hash, openssl_md5(bytes));
    EXPECT_EQ(records[i].size, bytes.size());
  }
  // The same walk taken relative to the folder above, which the walk opens
  // its files through rather than by changing the working folder.
  const std::string cwd = std::filesystem::current_path();
  const std::vector<Stats> from_base = _get_file_list(dir.path(), "tree", quiet);
  EXPECT_EQ(std::filesystem::current_path(), cwd);
  ASSERT_EQ(from_base.size(), records.size());
  for (std::size_t i = 0; i < records.size(); ++i) {
    SCOPED_TRACE(listed[i]);
    EXPECT_EQ(get_path(from_base[i]), listed[i].substr(dir.path().size() + 1));
    EXPECT_EQ(from_base[i].hash, records[i].hash);
    EXPECT_EQ(from_base[i].size, records[i].size);
  }
}

INSTANTIATE_TEST_SUITE_P(Trees, WalkHashes, testing::ValuesIn(tree_cases()),
                         vorbix::test::CaseName());

// A file that cannot be read among many: the walk ends with its error even
// though files after it are hashed in the same lanes. Root reads any file, so
// the walk runs in a child that gives up root first.
TEST(WalkHashing, AnUnreadableFileAmongManyEndsTheWalkWithItsError) {
  TempDir dir;
  for (int i = 0; i < 60; ++i) {
    test::write_file(dir / ("tree/f" + std::to_string(100 + i)), test::pseudo_random(static_cast<std::size_t>(i) * 131));
  }
  const auto listed = lines(test::sh("find " + test::quote(dir / "tree") + " -type f").out);
  ASSERT_EQ(listed.size(), 60u);
  // Two unreadable files: the one earlier in walk order is reported.
  const std::string first = listed[23], second = listed[41];
  ASSERT_EQ(::chmod(first.c_str(), 0), 0);
  ASSERT_EQ(::chmod(second.c_str(), 0), 0);
  ASSERT_EQ(::chmod(dir.path().c_str(), 0777), 0);
  EXPECT_EXIT(
      {
        if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) std::_Exit(2);
        try {
          ui::NullReporter quiet;
          _get_file_list(dir / "tree", quiet);
          std::fprintf(stderr, "no error\n");
        } catch (const std::exception& e) {
          std::fprintf(stderr, "%s\n", e.what());
        }
        std::_Exit(0);
      },
      testing::ExitedWithCode(0),
      "^Checksum of '" + first + "' failed: Permission denied\n$");
}

// Each thread's share of the files, and the kernel for that many streams in
// a thread: OpenSSL for one, the scalar kernels for two to four, the vector
// lanes (where the CPU has them) beyond.
TEST(HashFiles, LanesForAnEvenShareOfTheFiles) {
  using crypto::Md5Kernel;
  const Md5Kernel vector = crypto::best_md5_kernel() == Md5Kernel::kOpenSsl
                               ? Md5Kernel::kScalar4
                               : crypto::best_md5_kernel();
  struct Case {
    std::size_t files;
    unsigned threads;
    Md5Kernel kernel;
    std::size_t lanes;
  };
  const Case cases[] = {
      {0, 1, Md5Kernel::kOpenSsl, 0},  {1, 1, Md5Kernel::kOpenSsl, 0},
      {2, 2, Md5Kernel::kOpenSsl, 0},  {2, 1, Md5Kernel::kScalar2, 2},
      {4, 2, Md5Kernel::kScalar2, 2},  {3, 1, Md5Kernel::kScalar4, 3},
      {5, 2, Md5Kernel::kScalar4, 3},  {8, 2, Md5Kernel::kScalar4, 4},
      {13, 2, vector, 7},              {100, 2, vector, 50},
      {100, 8, vector, 13},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.files) + " files, " + std::to_string(c.threads) + " threads");
    const crypto::Md5LaneOptions options = lanes_for(c.files, c.threads);
    EXPECT_EQ(options.kernel, c.kernel);
    EXPECT_EQ(options.lanes, c.lanes);
  }
}

// hash_files on its own, with every kernel this CPU runs and a few lane
// counts: the same checksums, and each file's result exactly once.
TEST(HashFiles, EveryKernelAndLaneCountGivesOpenSslsDigests) {
  TempDir dir;
  std::vector<std::string> paths, expected;
  for (std::size_t i = 0; i < 40; ++i) {
    const std::string bytes = test::pseudo_random(kBoundarySizes[i % kBoundarySizes.size()] + i * 3);
    paths.push_back(dir / ("f" + std::to_string(i)));
    test::write_file(paths.back(), bytes);
    expected.push_back(openssl_md5(bytes));
  }
  for (const auto kernel : {crypto::Md5Kernel::kOpenSsl, crypto::Md5Kernel::kScalar2,
                            crypto::Md5Kernel::kScalar4, crypto::Md5Kernel::kAvx2,
                            crypto::Md5Kernel::kAvx512}) {
    if (!crypto::md5_kernel_supported(kernel)) continue;
    for (const std::size_t lanes : {1u, 2u, 5u, 0u}) {
      SCOPED_TRACE(std::string(crypto::md5_kernel_name(kernel)) + " lanes " + std::to_string(lanes));
      std::vector<std::string> got(paths.size());
      std::vector<int> results(paths.size());
      std::size_t at = 0;
      hash_files({.next = [&]() -> std::optional<std::size_t> {
                    if (at == paths.size()) return std::nullopt;
                    return at++;
                  },
                  .prepare = [&](std::size_t k) { return paths[k]; },
                  .done = [&](std::size_t k, std::string hash) {
                    got[k] = std::move(hash);
                    ++results[k];
                  },
                  .failed = [&](std::size_t k, std::exception_ptr) { ++results[k]; }},
                 nullptr, {.kernel = kernel, .lanes = lanes});
      EXPECT_EQ(got, expected);
      EXPECT_THAT(results, testing::Each(1));
    }
  }
}

// What ends a file before its digest: an error of `prepare`, a missing file,
// a file no longer wanted, the stop flag set while files are open. A failure
// names its file and the other files are not disturbed; a file no longer
// wanted gives no result at all; once stopped, every file not done is
// "Cancelled".
TEST(HashFiles, FilesThatEndEarly) {
  TempDir dir;
  std::vector<std::string> paths, digests;
  for (int i = 0; i < 3; ++i) {
    // Several 64 KiB pieces each, so that a stop falls between two of them.
    const std::string bytes = test::pseudo_random(200000 + static_cast<std::size_t>(i));
    paths.push_back(dir / ("f" + std::to_string(i)));
    test::write_file(paths.back(), bytes);
    digests.push_back(openssl_md5(bytes));
  }
  const std::string missing = "Checksum of '" + (dir / "missing") + "' failed: No such file or directory";
  enum class Ending { kPrepareFails, kMissing, kNotWanted, kStopAfterFirstPiece };
  struct Case {
    const char* name;
    Ending ending;
    std::map<std::size_t, std::string> expected;
  };
  const std::vector<Case> cases = {
      {"prepare fails", Ending::kPrepareFails, {{0, digests[0]}, {1, "no metadata"}, {2, digests[2]}}},
      {"missing file", Ending::kMissing, {{0, digests[0]}, {1, missing}, {2, digests[2]}}},
      {"not wanted", Ending::kNotWanted, {{0, digests[0]}, {2, digests[2]}}},
      {"stopped", Ending::kStopAfterFirstPiece, {{0, "Cancelled"}, {1, "Cancelled"}, {2, "Cancelled"}}},
  };
  for (const auto kernel : {crypto::Md5Kernel::kOpenSsl, crypto::Md5Kernel::kAuto}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + " with " + crypto::md5_kernel_name(kernel));
      std::atomic<bool> stop{false};
      std::map<std::size_t, std::string> outcome;
      std::size_t at = 0, pieces_of_first = 0;
      hash_files(
          {.next = [&]() -> std::optional<std::size_t> {
             if (at == paths.size()) return std::nullopt;
             return at++;
           },
           .prepare = [&](std::size_t k) {
             if (k == 1 && c.ending == Ending::kPrepareFails) throw Error("no metadata");
             return k == 1 && c.ending == Ending::kMissing ? dir / "missing" : paths[k];
           },
           .done = [&](std::size_t k, std::string hash) { outcome.emplace(k, hash); },
           .failed = [&](std::size_t k, std::exception_ptr error) {
             try {
               std::rethrow_exception(error);
             } catch (const std::exception& e) {
               outcome.emplace(k, e.what());
             }
           },
           // Asked before every piece: the hook for the stop too.
           .wanted = [&](std::size_t k) {
             if (k == 0 && ++pieces_of_first == 2 && c.ending == Ending::kStopAfterFirstPiece) {
               stop = true;
             }
             return !(k == 1 && c.ending == Ending::kNotWanted);
           }},
          &stop, {.kernel = kernel});
      EXPECT_EQ(outcome, c.expected);
    }
  }
}

}  // namespace
}  // namespace vorbix::inventory
