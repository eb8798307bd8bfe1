// What this CPU runs beyond the baseline x86-64, asked once: the vector
// kernels (MD5 lanes, the wide Salsa20) are called only where it says so.
#pragma once

namespace vorbix::crypto {

// AVX2, and AVX-512F. The compiler's check also asks the operating system
// whether it saves the wider registers.
bool cpu_has_avx2();
bool cpu_has_avx512();

}  // namespace vorbix::crypto
