// vorbix-bench-md5 [FILES [KIB [ROUNDS]]]: MD5 throughput over FILES buffers
// in memory of KIB KiB each (0: sizes from 1 to 64 KiB, like the "many"
// tree), one stream at a time with OpenSSL against the multi-stream engine
// with each kernel this CPU runs (all lanes, one lane alone, two and four). Prints the
// best of ROUNDS runs in MB/s (10^6 bytes per second) of wall time and of the
// thread's CPU time, and checks that every digest agrees with OpenSSL's.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include <openssl/evp.h>

#include "crypto/md5_lanes.hpp"

namespace {

using vorbix::crypto::Md5Digest;
using vorbix::crypto::Md5Kernel;

// Wall time and the thread's CPU time of one run.
struct Took {
  double wall = 1e30;
  double cpu = 1e30;
};

double cpu_now() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// The best of the rounds, for wall time and CPU time apart: on a busy
// machine the CPU time is the steadier of the two.
Took best_of(int rounds, const std::function<void()>& run) {
  Took best;
  for (int r = 0; r < rounds; ++r) {
    const auto start = std::chrono::steady_clock::now();
    const double cpu_start = cpu_now();
    run();
    const double cpu = cpu_now() - cpu_start;
    const std::chrono::duration<double> wall = std::chrono::steady_clock::now() - start;
    best.wall = std::min(best.wall, wall.count());
    best.cpu = std::min(best.cpu, cpu);
  }
  return best;
}

std::size_t arg(int argc, char** argv, int i, std::size_t fallback) {
  return argc > i ? std::strtoull(argv[i], nullptr, 10) : fallback;
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t files = arg(argc, argv, 1, 64);
  const std::size_t kib = arg(argc, argv, 2, 1024);
  const int rounds = static_cast<int>(std::max<std::size_t>(1, arg(argc, argv, 3, 5)));

  std::mt19937_64 random(1);
  std::vector<std::vector<std::uint8_t>> buffers(files);
  std::size_t total = 0;
  for (auto& b : buffers) {
    b.resize(kib ? kib * 1024 : 1024 + random() % (63 * 1024 + 1));
    for (auto& byte : b) byte = static_cast<std::uint8_t>(random());
    total += b.size();
  }
  const std::vector<std::span<const std::uint8_t>> spans(buffers.begin(), buffers.end());

  std::vector<Md5Digest> want(files);
  const Took openssl = best_of(rounds, [&] {
    for (std::size_t i = 0; i < files; ++i) {
      unsigned int length = 0;
      EVP_Digest(buffers[i].data(), buffers[i].size(), want[i].data(), &length, EVP_md5(), nullptr);
    }
  });
  const double bytes = static_cast<double>(total);
  std::printf("%zu buffers, %.1f MiB in all, best of %d; MB/s of wall time and of CPU time\n",
              files, bytes / 1048576.0, rounds);
  std::printf("%-22s %7.0f %7.0f\n", "openssl, one stream", bytes / openssl.wall / 1e6,
              bytes / openssl.cpu / 1e6);

  int status = 0;
  for (const Md5Kernel kernel :
       {Md5Kernel::kScalar2, Md5Kernel::kScalar4, Md5Kernel::kAvx2, Md5Kernel::kAvx512}) {
    if (!vorbix::crypto::md5_kernel_supported(kernel)) continue;
    const std::size_t width = vorbix::crypto::md5_kernel_lanes(kernel);
    // All lanes, one alone, and two and four (the streams of a thread that
    // hashes a few large files).
    for (const std::size_t lanes : {std::size_t{0}, std::size_t{1}, std::size_t{2}, std::size_t{4}}) {
      if (lanes >= width) continue;
      std::vector<Md5Digest> got;
      const Took took =
          best_of(rounds, [&] { got = vorbix::crypto::md5_buffers(spans, {kernel, lanes}); });
      const std::string name = std::string(vorbix::crypto::md5_kernel_name(kernel)) +
                               (lanes == 0   ? ", all lanes"
                                : lanes == 1 ? ", one lane"
                                             : ", " + std::to_string(lanes) + " lanes");
      std::printf("%-22s %7.0f %7.0f  %.2f x openssl (CPU time)\n", name.c_str(),
                  bytes / took.wall / 1e6, bytes / took.cpu / 1e6, openssl.cpu / took.cpu);
      if (got != want) {
        std::fprintf(stderr, "%s: digests differ from OpenSSL's\n", name.c_str());
        status = 1;
      }
    }
  }
  return status;
}
