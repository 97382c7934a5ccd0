/*
 * Builds random UUID text from two 64-bit draws of one engine that all callers share under a
 * mutex.
 */
#include "Velmora/calls/CallIDs.h"

#include <cstdint>
#include <cstdio>
#include <mutex>
#include <random>

namespace velmora {

std::string newUUIDString()
{
    static std::mutex mutex; // guards engine
    static std::mt19937_64 engine{std::random_device{}()};
    std::uint64_t high, low;
    {
        std::lock_guard lock(mutex);
        high = engine();
        low = engine();
    }
    high = (high & 0xFFFFFFFFFFFF0FFFull) | 0x0000000000004000ull; // version 4
    // The top two bits become 10, so the fourth group starts with 8, 9, a or b.
    low = (low & 0x3FFFFFFFFFFFFFFFull) | 0x8000000000000000ull;   // variant 1
    // Room for 32 hex digits, four hyphens and the closing zero.
    char text[37];
    std::snprintf(text, sizeof text, "%08x-%04x-%04x-%04x-%012llx", unsigned(high >> 32), unsigned(high >> 16 & 0xFFFF),
                  unsigned(high & 0xFFFF), unsigned(low >> 48), static_cast<unsigned long long>(low & 0xFFFFFFFFFFFFull));
    return text;
}

} // namespace velmora
