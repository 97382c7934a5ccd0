/*
 * Starts a program through posix_spawnp with standard output and error on two pipes, gathers both
 * streams, then waits for the program's end. One end time, set after the start, governs both
 * reading and waiting. When it passes, the child's process group is killed and the child reaped.
 * The outcome tells apart a program that never started, one that ran out of time and one that
 * ended by itself.
 */
#include "installer/model/CommandRunner.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace velmora {

CommandOutcome runCommand(const std::vector<std::string>& argv, std::chrono::milliseconds deadline)
{
    CommandOutcome outcome;
    if (argv.empty()) {
        outcome.startError = "no program given";
        return outcome;
    }
    int outPipe[2], errPipe[2];
    // Close-on-exec keeps these descriptors out of other programs started meanwhile; the copies
    // dup2 makes as 1 and 2 lose the flag, so the child keeps those.
    if (::pipe2(outPipe, O_CLOEXEC) != 0) {
        outcome.startError = std::strerror(errno);
        return outcome;
    }
    if (::pipe2(errPipe, O_CLOEXEC) != 0) {
        outcome.startError = std::strerror(errno);
        ::close(outPipe[0]);
        ::close(outPipe[1]);
        return outcome;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // A program that reads its input gets end of file at once instead of waiting for a terminal.
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, outPipe[1], 1);
    posix_spawn_file_actions_adddup2(&actions, errPipe[1], 2);
    // A group of its own, so a deadline ends whatever the program started too.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attributes, 0);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    // The argument array must end in a null pointer.
    args.push_back(nullptr);
    pid_t pid = -1;
    const int spawned = posix_spawnp(&pid, args[0], &actions, &attributes, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    ::close(outPipe[1]);
    ::close(errPipe[1]);
    // posix_spawnp returns the error number itself, so errno plays no part here.
    if (spawned != 0) {
        outcome.startError = argv[0] + ": " + std::strerror(spawned);
        ::close(outPipe[0]);
        ::close(errPipe[0]);
        return outcome;
    }

    const auto end = std::chrono::steady_clock::now() + deadline;
    // Both pipes are watched together: draining one first could leave the child blocked on the
    // other once that pipe is full.
    pollfd fds[2] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}};
    std::string* sinks[2] = {&outcome.out, &outcome.err};
    int open = 2;
    while (open > 0) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            outcome.timedOut = true;
            break;
        }
        const int ready = ::poll(fds, 2, int(left.count()));
        if (ready < 0 && errno == EINTR) continue;
        // On zero the loop goes round and the time check above decides.
        if (ready <= 0) continue;
        for (int i = 0; i < 2; ++i) {
            // A closed write end may show as POLLHUP without POLLIN; ignoring it would miss the
            // end of file and spin.
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            char buffer[4096];
            const ssize_t n = ::read(fds[i].fd, buffer, sizeof(buffer));
            if (n > 0) {
                sinks[i]->append(buffer, std::size_t(n));
            } else if (n == 0 || errno != EINTR) {
                ::close(fds[i].fd);
                // poll skips negative descriptors, so the finished stream stays in its slot while
                // the other goes on.
                fds[i].fd = -1;
                --open;
            }
        }
    }
    for (auto& fd : fds) {
        if (fd.fd >= 0) ::close(fd.fd);
    }
    // A program may close its output and go on running (a daemon it became, a hung exit): the
    // deadline holds for its end too. Its process descriptor says when it ends.
    if (!outcome.timedOut) {
        const int ended = int(::syscall(SYS_pidfd_open, pid, 0));
        for (;;) {
            int status = 0;
            const pid_t reaped = ::waitpid(pid, &status, WNOHANG);
            if (reaped == pid) {
                if (ended >= 0) ::close(ended);
                // A program ended by a signal has no exit code, so the field stays empty.
                if (WIFEXITED(status)) outcome.exitCode = WEXITSTATUS(status);
                return outcome;
            }
            if (reaped < 0 && errno != EINTR) break;
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
            if (left.count() <= 0) {
                outcome.timedOut = true;
                break;
            }
            // Without a process descriptor (an old kernel), a short nap between looks.
            pollfd wait{ended, POLLIN, 0};
            if (ended < 0 || ::poll(&wait, 1, int(left.count())) < 0) ::usleep(10'000);
        }
        if (ended >= 0) ::close(ended);
    }
    // The child leads its own group, so its pid is the group's number and the minus sign addresses
    // the whole group.
    if (outcome.timedOut) ::kill(-pid, SIGKILL);
    int status = 0;
    // Collects the killed child, which would otherwise remain as a zombie.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (!outcome.timedOut && WIFEXITED(status)) outcome.exitCode = WEXITSTATUS(status);
    return outcome;
}

} // namespace velmora
