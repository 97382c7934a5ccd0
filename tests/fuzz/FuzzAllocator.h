// AddressSanitizer's allocator, set for the fuzz targets whose inputs allocate and free by the
// hundred or thousand each (samples, pictures, replies, sockets' buffers, JSON values). Include
// it in the target's source only: it defines the options the sanitizer reads when it starts.
//
// - The quarantine. Freed memory stays poisoned in a quarantine so that a use after the free is
//   caught; by default it holds 256 MiB before handing memory out again, and cycling an input's
//   blocks through 256 MiB of memory that fits no cache, its pages faulted in afresh, cost a
//   third to a half of these targets' time. 16 MiB still holds the frees of at least the last
//   tens of inputs, so a use after free within an input (the only kind an input can show again)
//   is caught as before.
// - Memory given back. Every five seconds, each of the allocator's size classes gives its free
//   pages back to the system (madvise(), with a TLB shoot-down), and the next inputs fault them
//   in again, zeroed: 10 % of the video parser target's time and 15 % of the decoder target's
//   (perf, in a long run). A fuzzer's heap reaches its size within seconds and stays there; it
//   keeps those pages now. Nothing the sanitizer checks changes: freed blocks are poisoned and
//   quarantined, new ones filled, leaks found, as before.
#pragma once

extern "C" const char* __asan_default_options()
{
    return "quarantine_size_mb=16:allocator_release_to_os_interval_ms=-1";
}
