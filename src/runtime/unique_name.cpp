#include <chrono>
#include <random>
#include <string>
#include <utility>

#include "runtime/sql_text.h"

namespace {

// Uniform draw from 0..k-1 by rejection over whole 32-bit outputs.
uint32_t Draw(std::mt19937& generator, uint32_t k) {
    for (;;) {
        uint64_t value = 0, mask = 0;
        while (mask < k - 1) {
            value = (value << 32) | generator();
            mask = (mask << 32) | 0xFFFFFFFFu;
        }
        if (value / k < mask / k || mask % k == k - 1) return static_cast<uint32_t>(value % k);
    }
}

}  // namespace

// The letters make names from different processes unlikely to meet; the
// clock reading keeps names of one process apart.
std::string UniqueName() {
    using Ticks = std::chrono::duration<int64_t, std::ratio<1, 10000000>>;
    auto ticks = std::chrono::duration_cast<Ticks>(
        std::chrono::system_clock::now().time_since_epoch());
    std::mt19937 generator(static_cast<uint32_t>(ticks.count()));

    char letters[] = "abcdefghijklmnopqrstuvwxy";  // no "z"
    for (uint32_t i = 1; i < 25; ++i) {
        uint32_t j = Draw(generator, i + 1);
        if (j != i) std::swap(letters[i], letters[j]);
    }
    auto nanoseconds = std::chrono::duration_cast<std::chrono::nanoseconds>(
        std::chrono::steady_clock::now().time_since_epoch());
    return std::string(letters + 1, 5) + std::to_string(nanoseconds.count());
}
