/*
 * Runs a child program on Windows with its standard input and output on anonymous pipes, inside a
 * job object that limits its memory, CPU time and process count and kills it when the job closes.
 * start builds the pipes, the job and a quoted command line, creates the child suspended, puts it
 * in the job and only then resumes it. The returned object moves bytes over the pipes, running
 * each blocking transfer on a helper thread against a deadline, and tears everything down when
 * destroyed.
 */
#include "platform/contained_process.h"

#include <windows.h>

#include <future>
#include <mutex>

namespace platform {

namespace {

std::wstring widen(const std::string& text)
{
    if (text.empty())
        return {};
    // The first call measures the wide length and the second converts; empty input returns early
    // instead of converting zero bytes.
    const int n = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring out(static_cast<std::size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n);
    return out;
}

// Quoting of one command-line argument as the C runtime parses it back.
std::wstring quoted(const std::wstring& arg)
{
    std::wstring out = L"\"";
    std::size_t slashes = 0;
    for (wchar_t c : arg) {
        if (c == L'\\') {
            ++slashes;
            continue;
        }
        // Backslashes matter only before a quote: there they are doubled plus one to escape the
        // quote, and anywhere else they are kept as they are. For example, a\"b becomes "a\\\"b".
        out.append(c == L'"' ? slashes * 2 + 1 : slashes, L'\\');
        slashes = 0;
        out.push_back(c);
    }
    out.append(slashes * 2, L'\\');
    out.push_back(L'"');
    return out;
}

// The child lives in a job object that caps its memory and CPU time and that takes it down
// when the agent closes the job (also when the agent itself dies). Anonymous pipes have no
// time-outs, so every blocking call runs on a helper thread; past the deadline the job is
// terminated, which breaks the pipe and ends the call.
class WindowsContainedProcess final : public ContainedProcess {
public:
    WindowsContainedProcess(HANDLE job, HANDLE process, HANDLE toChild, HANDLE fromChild)
        : m_job(job), m_process(process), m_toChild(toChild), m_fromChild(fromChild)
    {
    }

    ~WindowsContainedProcess() override
    {
        // The child is terminated first, then the pipes are closed and the process is given up to
        // five seconds before its handle and the job's are released.
        terminate();
        CloseHandle(m_toChild);
        CloseHandle(m_fromChild);
        WaitForSingleObject(m_process, 5000);
        CloseHandle(m_process);
        CloseHandle(m_job);
    }

    bool writeAll(const void* data, std::size_t size, Clock::time_point deadline) override
    {
        return withDeadline(deadline, [this, data, size] {
            const auto* at = static_cast<const char*>(data);
            std::size_t left = size;
            while (left > 0) {
                DWORD written = 0;
                // Data goes in pieces of at most 1 MiB. A call that moves zero bytes counts as a
                // failure, so the loop cannot spin.
                const DWORD chunk = static_cast<DWORD>(left > (1u << 20) ? (1u << 20) : left);
                if (!WriteFile(m_toChild, at, chunk, &written, nullptr) || written == 0)
                    return false;
                at += written;
                left -= written;
            }
            return true;
        });
    }

    bool readExact(void* data, std::size_t size, Clock::time_point deadline) override
    {
        return withDeadline(deadline, [this, data, size] {
            auto* at = static_cast<char*>(data);
            std::size_t left = size;
            while (left > 0) {
                DWORD read = 0;
                const DWORD chunk = static_cast<DWORD>(left > (1u << 20) ? (1u << 20) : left);
                // A failed read or one of zero bytes means the child closed its end or died.
                // readExact then fails; it never returns a partly filled buffer as success.
                if (!ReadFile(m_fromChild, at, chunk, &read, nullptr) || read == 0)
                    return false;
                at += read;
                left -= read;
            }
            return true;
        });
    }

    void terminate() override { TerminateJobObject(m_job, 1); }

    std::string exitDescription() override
    {
        DWORD code = 0;
        // STILL_ACTIVE is what a live process reports, so it is described as running rather than
        // as an exit code.
        if (!GetExitCodeProcess(m_process, &code) || code == STILL_ACTIVE)
            return "em execução";
        return "código " + std::to_string(code);
    }

private:
    template <typename F>
    bool withDeadline(Clock::time_point deadline, F call)
    {
        // After a missed deadline the job is terminated, which breaks the pipe and lets the
        // helper's call return; get() then waits for that call and returns its result.
        auto pending = std::async(std::launch::async, call);
        if (pending.wait_until(deadline) != std::future_status::ready)
            terminate();
        return pending.get();
    }

    HANDLE m_job;
    HANDLE m_process;
    HANDLE m_toChild;
    HANDLE m_fromChild;
};

} // namespace

std::unique_ptr<ContainedProcess> ContainedProcess::start(const std::string& program,
                                                          const std::vector<std::string>& arguments,
                                                          const ContainmentLimits& limits, std::string& error)
{
    SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    HANDLE childIn = nullptr, toChild = nullptr, fromChild = nullptr, childOut = nullptr;
    if (!CreatePipe(&childIn, &toChild, &inherit, 1 << 20) || !CreatePipe(&fromChild, &childOut, &inherit, 1 << 20)) {
        error = "CreatePipe: " + std::to_string(GetLastError());
        return nullptr;
    }
    // Only the child's ends stay inheritable, so the agent's ends are kept out of the child.
    SetHandleInformation(toChild, HANDLE_FLAG_INHERIT, 0);
    SetHandleInformation(fromChild, HANDLE_FLAG_INHERIT, 0);

    HANDLE job = CreateJobObjectW(nullptr, nullptr);
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION info{};
    info.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_PROCESS_MEMORY | JOB_OBJECT_LIMIT_PROCESS_TIME
                                            | JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE | JOB_OBJECT_LIMIT_DIE_ON_UNHANDLED_EXCEPTION
                                            | JOB_OBJECT_LIMIT_ACTIVE_PROCESS;
    info.BasicLimitInformation.ActiveProcessLimit = 1;
    // A job's CPU limit cannot be re-armed per request: the worker is replaced before it
    // could run out (see the pool's recycling), and the limit stops one that runs away.
    info.BasicLimitInformation.PerProcessUserTimeLimit.QuadPart = static_cast<LONGLONG>(limits.cpuSecondsPerRequest) * 10 * 10000000LL;
    info.ProcessMemoryLimit = static_cast<SIZE_T>(limits.memoryBytes);
    SetInformationJobObject(job, JobObjectExtendedLimitInformation, &info, sizeof info);

    std::wstring commandLine = quoted(widen(program));
    for (const std::string& a : arguments)
        commandLine += L" " + quoted(widen(a));

    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = childIn;
    startup.hStdOutput = childOut;
    startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
    PROCESS_INFORMATION process{};
    const BOOL ok = CreateProcessW(nullptr, commandLine.data(), nullptr, nullptr, TRUE,
                                   CREATE_SUSPENDED | CREATE_NO_WINDOW, nullptr, nullptr, &startup, &process);
    // The agent drops its copies of the child's ends so that the child's exit closes the pipes and
    // pending reads return.
    CloseHandle(childIn);
    CloseHandle(childOut);
    if (!ok) {
        error = "CreateProcess: " + std::to_string(GetLastError());
        CloseHandle(toChild);
        CloseHandle(fromChild);
        CloseHandle(job);
        return nullptr;
    }
    // In the job before its first instruction runs.
    AssignProcessToJobObject(job, process.hProcess);
    ResumeThread(process.hThread);
    CloseHandle(process.hThread);
    return std::make_unique<WindowsContainedProcess>(job, process.hProcess, toChild, fromChild);
}

} // namespace platform
