// Replays the fuzz seed corpora and every input a fuzzer once found to fail:
// each must end normally or with a clear error.
#include <gtest/gtest.h>

#include <filesystem>

#include "support/testutil.hpp"
#include "targets/targets.hpp"

namespace vorbix::fuzz {
namespace {

TEST(FuzzRegressions, EveryStoredInputEndsCleanly) {
  std::size_t replayed = 0;
  for (const auto& target : all_targets()) {
    for (const char* kind : {"corpus", "regressions"}) {
      const std::filesystem::path dir = std::filesystem::path(VORBIX_FUZZ_DIR) / kind / target.name;
      if (!std::filesystem::exists(dir)) continue;
      for (const auto& entry : std::filesystem::directory_iterator(dir)) {
        if (!entry.is_regular_file()) continue;
        SCOPED_TRACE(entry.path().string());
        const std::string data = test::read_file(entry.path());
        testing::internal::CaptureStdout();
        run_quietly(target.run, std::span(reinterpret_cast<const std::uint8_t*>(data.data()), data.size()));
        testing::internal::GetCapturedStdout();
        ++replayed;
      }
    }
  }
  // The seed corpora are part of the repository: an empty replay means the
  // folders were not found.
  EXPECT_GT(replayed, 0u);
}

}  // namespace
}  // namespace vorbix::fuzz
