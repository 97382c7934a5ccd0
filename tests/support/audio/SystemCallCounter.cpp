#include "tests/support/audio/SystemCallCounter.h"

#include <atomic>
#include <csignal>
#include <cstddef>
#include <cstdlib>
#include <iterator>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>

namespace velmora::test {
namespace {

std::atomic<long> trappedCalls{0};
void onTrappedCall(int, siginfo_t*, void*) { trappedCalls.fetch_add(1, std::memory_order_relaxed); }

} // namespace

long countSystemCalls(const std::function<void()>& work) {
#if defined(__SANITIZE_ADDRESS__)
    // The sanitizer's runtime makes calls of its own on the probe thread (and dies when refused).
    (void)work;
    return -1;
#endif
    struct sigaction action{};
    action.sa_sigaction = onTrappedCall;
    action.sa_flags = SA_SIGINFO;
    sigaction(SIGSYS, &action, nullptr);
    long counted = -1;
    std::thread probe([&] {
        sock_filter filter[] = {
            BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
            BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_rt_sigreturn, 3, 0),
            BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_exit, 2, 0),
            BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_madvise, 1, 0),
            BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_TRAP),
            BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        };
        sock_fprog program{static_cast<unsigned short>(std::size(filter)), filter};
        // This thread's malloc arena is made now, so that ending the thread needs no new mapping.
        void* volatile warm = std::malloc(4096);
        std::free(warm);
        if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return;
        const long before = trappedCalls.load();
        // For this thread only (no TSYNC).
        if (syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &program) != 0) return;
        work();
        counted = trappedCalls.load() - before;
    });
    probe.join();
    return counted;
}

} // namespace velmora::test
