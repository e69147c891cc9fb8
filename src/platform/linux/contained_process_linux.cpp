/*
 * Starts a helper process on Linux whose standard input and output are both one end of a Unix
 * socket pair, and talks to it through non-blocking sends and receives that never run past an
 * absolute deadline. start() creates the pair, maps one end onto the child's input and output
 * through posix_spawn, closes that end in the agent and wraps the other end with the child's pid.
 * writeAll and readExact loop over partial transfers and fall back on wait(), which polls for the
 * time still left. terminate() only sends SIGKILL, reap() collects the exit status once, and the
 * destructor ends with a blocking reap.
 */
#include "platform/contained_process.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace platform {

namespace {

// Caps the wait at one hour so the value fits poll()'s int timeout; wait() loops, so a longer
// deadline is simply polled again. Example: 250.4 ms left truncates to 250 and is returned as 251.
int millisecondsUntil(ContainedProcess::Clock::time_point deadline)
{
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - ContainedProcess::Clock::now());
    if (left.count() <= 0)
        return 0;
    // Rounded up so that a wait never ends a moment before its deadline and spins.
    return static_cast<int>(std::min<long long>(left.count() + 1, 60 * 60 * 1000));
}

class LinuxContainedProcess final : public ContainedProcess {
public:
    LinuxContainedProcess(pid_t pid, int channel) : m_pid(pid), m_channel(channel) {}

    // The child is killed before the blocking reap, so the destructor never waits on a child that
    // is still running and leaves no zombie behind.
    ~LinuxContainedProcess() override
    {
        ::close(m_channel);
        terminate();
        reap(true);
    }

    bool writeAll(const void* data, std::size_t size, Clock::time_point deadline) override
    {
        const auto* at = static_cast<const char*>(data);
        while (size > 0) {
            // A socket rather than a pipe: MSG_NOSIGNAL turns a dead child into an error
            // instead of a SIGPIPE for the whole agent.
            const ssize_t n = ::send(m_channel, at, size, MSG_NOSIGNAL | MSG_DONTWAIT);
            // A send may take only part of the data: the cursor moves on and the rest goes in the
            // next pass. With MSG_DONTWAIT a full socket buffer gives EAGAIN, which becomes a
            // deadline-bound wait.
            if (n > 0) {
                at += n;
                size -= static_cast<std::size_t>(n);
                continue;
            }
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                // Past the deadline the write fails even if some bytes were already sent; they
                // stay sent, so the stream's framing is no longer known.
                if (!wait(POLLOUT, deadline))
                    return false;
                continue;
            }
            return false;
        }
        return true;
    }

    bool readExact(void* data, std::size_t size, Clock::time_point deadline) override
    {
        auto* at = static_cast<char*>(data);
        while (size > 0) {
            // Same loop as writeAll: partial reads advance the cursor, and an empty socket becomes
            // a poll bounded by the deadline.
            const ssize_t n = ::recv(m_channel, at, size, MSG_DONTWAIT);
            if (n > 0) {
                at += n;
                size -= static_cast<std::size_t>(n);
                continue;
            }
            if (n == 0)
                return false; // the child closed its end: it is gone
            if (errno == EINTR)
                continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                if (!wait(POLLIN, deadline))
                    return false;
                continue;
            }
            return false;
        }
        return true;
    }

    void terminate() override
    {
        // Once the child is reaped its pid can be reused by another process, so it is signalled
        // only while unreaped; the flag is atomic because this may run on another thread.
        if (!m_reaped.load())
            ::kill(m_pid, SIGKILL);
    }

    std::string exitDescription() override
    {
        // Non-blocking reap, so asking for a description never makes the caller wait on a child
        // that is still running.
        reap(false);
        if (!m_reaped.load())
            return "em execução";
        if (WIFSIGNALED(m_status))
            return "sinal " + std::to_string(WTERMSIG(m_status));
        if (WIFEXITED(m_status))
            return "código " + std::to_string(WEXITSTATUS(m_status));
        return "encerrado";
    }

private:
    // Polls until the channel is ready or the deadline passes; an interrupted poll starts again
    // with the timeout recomputed from the time now.
    bool wait(short events, Clock::time_point deadline)
    {
        for (;;) {
            const int timeout = millisecondsUntil(deadline);
            if (timeout == 0)
                return false;
            pollfd fd{m_channel, events, 0};
            const int rc = ::poll(&fd, 1, timeout);
            if (rc > 0)
                return true; // readable, writable, or hung up: the next call tells which
            if (rc < 0 && errno != EINTR)
                return false;
        }
    }

    // With block false, waitpid returns 0 for a running child, which leaves m_reaped false so a
    // later call can try again.
    void reap(bool block)
    {
        if (m_reaped.load())
            return;
        int status = 0;
        pid_t rc;
        do {
            rc = ::waitpid(m_pid, &status, block ? 0 : WNOHANG);
        } while (rc < 0 && errno == EINTR);
        if (rc == m_pid) {
            m_status = status;
            m_reaped.store(true);
        } else if (rc < 0) {
            // Someone else reaped it; there is nothing left to signal.
            m_reaped.store(true);
        }
    }

    pid_t m_pid;
    int m_channel;
    // Meaningful only once m_reaped is true.
    int m_status = 0;
    std::atomic<bool> m_reaped{false};
};

} // namespace

// The limits are not used here; on Linux the helper applies them to itself.
std::unique_ptr<ContainedProcess> ContainedProcess::start(const std::string& program,
                                                          const std::vector<std::string>& arguments,
                                                          const ContainmentLimits&, std::string& error)
{
    int ends[2];
    // SOCK_CLOEXEC keeps both ends out of every other program the agent starts; the child gets its
    // end only through dup2, whose copies do not carry the flag.
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) {
        error = std::string("socketpair: ") + std::strerror(errno);
        return nullptr;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Input and output are the same socket end, so one channel carries both directions; standard
    // error stays the agent's.
    posix_spawn_file_actions_adddup2(&actions, ends[1], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, ends[1], STDOUT_FILENO);
    // Nothing else of the agent (listening sockets, the settings file, logs) reaches the
    // child.
    posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);

    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const std::string& a : arguments)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);

    pid_t pid = -1;
    // The program path is used as given, with no PATH search, and the child inherits the agent's
    // environment.
    const int rc = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(ends[1]);
    if (rc != 0) {
        ::close(ends[0]);
        error = program + ": " + std::strerror(rc);
        return nullptr;
    }
    return std::make_unique<LinuxContainedProcess>(pid, ends[0]);
}

} // namespace platform
