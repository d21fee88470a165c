// The reader children on Windows. No fork there: a child is this program started again with
// the scan's command line and ZANKU_READER_CHILD in its environment; main hands it to
// readers_start, whose sandbox_start (here) then reads the one container it is given and ends.
//
// One child for each container, made before it reads a byte as follows: created suspended,
// inheriting only the handles named in its PROC_THREAD_ATTRIBUTE_HANDLE_LIST (its two pipes and
// the container's handles), with a restricted token at low integrity where the system grants
// one, put in a job object that kills it when the scan closes the job (or ends), lets it make
// no process of its own, caps its committed memory and ends it without an error dialog on an
// unhandled exception; only then resumed. The job goes to it on its standard input: a header,
// the handle values, the argument; its records come back on its standard output. While it
// reads, the scanning process holds it to its time limit and, for a system that takes a job's
// memory limit without applying it (Wine), to its memory too.
#include <windows.h>
// After windows.h, which it needs.
#include <psapi.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "sandbox/record.h"
#include "sandbox/sandbox.h"
#include "sandbox/sandbox_win32.h"

namespace {

constexpr const wchar_t* CHILD_VARIABLE = L"ZANKU_READER_CHILD";
// A child whose allocation in our own code failed ends with this status, as on Linux.
constexpr DWORD EXIT_NO_MEMORY = 120;
// What the program needs beside the reader's own allowance: its image, C run-time and stacks.
constexpr uint64_t CHILD_BASE_MEMORY = uint64_t{64} << 20;
// The time limit grows by a second for every this many bytes of the container.
constexpr uint64_t BYTES_PER_SECOND = uint64_t{4} << 20;
constexpr uint32_t JOB_MAGIC = 0x5a4b524a;  // "JRKZ"

struct JobHeader {
    uint32_t magic;
    uint32_t kind;
    uint32_t count;     // handle values (uint64) that follow
    uint32_t argument;  // bytes of the argument that follow them
};

SandboxSettings settings;
bool running = false;

HANDLE as_handle(int h) {
    return reinterpret_cast<HANDLE>(static_cast<intptr_t>(h));
}

bool write_all(HANDLE h, const char* data, size_t size) {
    while (size > 0) {
        DWORD done = 0;
        const DWORD n = size > (1u << 20) ? (1u << 20) : static_cast<DWORD>(size);
        if (!WriteFile(h, data, n, &done, nullptr) || done == 0) return false;
        data += done;
        size -= done;
    }
    return true;
}

bool read_all(HANDLE h, char* data, size_t size) {
    while (size > 0) {
        DWORD done = 0;
        const DWORD n = size > (1u << 20) ? (1u << 20) : static_cast<DWORD>(size);
        if (!ReadFile(h, data, n, &done, nullptr) || done == 0) return false;
        data += done;
        size -= done;
    }
    return true;
}

// ---- In the child ----

void on_no_memory() {
    ExitProcess(EXIT_NO_MEMORY);
}

// Ends the child at once with the exception's code, before a debugger or a crash report can
// start (and write where its records go).
LONG WINAPI on_fault(EXCEPTION_POINTERS* e) {
    TerminateProcess(GetCurrentProcess(), e->ExceptionRecord->ExceptionCode);
    return EXCEPTION_EXECUTE_HANDLER;
}

[[noreturn]] void child_main() {
    // A fault ends the child with its code, no dialog and no debugger.
    SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX | SEM_NOOPENFILEERRORBOX);
    SetUnhandledExceptionFilter(on_fault);
    std::set_new_handler(on_no_memory);
    const HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
    const HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
    if (settings.prepare) settings.prepare();
    JobHeader job;
    if (!read_all(in, reinterpret_cast<char*>(&job), sizeof job) || job.magic != JOB_MAGIC ||
        job.count < 1 || job.count > SANDBOX_MAX_PARTS || job.argument > RECORD_MAX)
        ExitProcess(0);
    std::vector<uint64_t> values(job.count);
    std::string argument(job.argument, '\0');
    if (!read_all(in, reinterpret_cast<char*>(values.data()), values.size() * sizeof(uint64_t)) ||
        !read_all(in, argument.data(), argument.size()))
        ExitProcess(0);
    std::vector<int> fds;
    for (uint64_t v : values) fds.push_back(static_cast<int>(v));
    CloseHandle(in);
    SandboxWriter writer(static_cast<int>(reinterpret_cast<intptr_t>(out)));
    Record hello;
    hello.type = RECORD_HELLO;
    hello.flag = 1;
    if (!writer.send(hello)) ExitProcess(0);
    if (settings.reader)
        settings.reader(static_cast<int>(job.kind), fds.data(), static_cast<int>(fds.size()),
                        argument, writer);
    Record end;
    end.type = RECORD_END;
    writer.send(end);
    ExitProcess(0);
}

// ---- In the scanning process ----

// The environment block of a child: ours, and the variable that makes it one.
std::vector<wchar_t> child_environment() {
    std::vector<wchar_t> block;
    wchar_t* env = GetEnvironmentStringsW();
    if (env) {
        for (const wchar_t* p = env; *p; p += wcslen(p) + 1) {
            const size_t n = wcslen(p);
            if (_wcsnicmp(p, CHILD_VARIABLE, wcslen(CHILD_VARIABLE)) == 0 &&
                p[wcslen(CHILD_VARIABLE)] == L'=')
                continue;
            block.insert(block.end(), p, p + n + 1);
        }
        FreeEnvironmentStringsW(env);
    }
    const std::wstring mine = std::wstring(CHILD_VARIABLE) + L"=1";
    block.insert(block.end(), mine.c_str(), mine.c_str() + mine.size() + 1);
    block.push_back(L'\0');
    return block;
}

// A primary token of ours with every privilege but change-notify dropped, at low integrity;
// null where the system grants neither.
HANDLE restricted_token() {
    HANDLE self = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(),
                          TOKEN_DUPLICATE | TOKEN_ASSIGN_PRIMARY | TOKEN_QUERY |
                              TOKEN_ADJUST_DEFAULT | TOKEN_ADJUST_SESSIONID,
                          &self))
        return nullptr;
    HANDLE restricted = nullptr;
    const BOOL made = CreateRestrictedToken(self, DISABLE_MAX_PRIVILEGE, 0, nullptr, 0, nullptr, 0,
                                            nullptr, &restricted);
    CloseHandle(self);
    if (!made) return nullptr;
    SID_IDENTIFIER_AUTHORITY label = SECURITY_MANDATORY_LABEL_AUTHORITY;
    PSID low = nullptr;
    if (AllocateAndInitializeSid(&label, 1, SECURITY_MANDATORY_LOW_RID, 0, 0, 0, 0, 0, 0, 0,
                                 &low)) {
        TOKEN_MANDATORY_LABEL tml{};
        tml.Label.Attributes = SE_GROUP_INTEGRITY;
        tml.Label.Sid = low;
        SetTokenInformation(restricted, TokenIntegrityLevel, &tml, sizeof tml + GetLengthSid(low));
        FreeSid(low);
    }
    return restricted;
}

std::wstring own_path() {
    std::wstring path(MAX_PATH, L'\0');
    for (;;) {
        const DWORD n = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
        if (n == 0) return {};
        if (n < path.size()) {
            path.resize(n);
            return path;
        }
        path.resize(path.size() * 2);
    }
}

// The child's handles and the job it runs in; everything closed when it goes.
class Child {
  public:
    Child() = default;
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    ~Child() {
        for (HANDLE h : {to_child_, from_child_, process_, job_})
            if (h) CloseHandle(h);
    }

    // Starts it on the container's handles; false when it could not be.
    bool start(const SandboxJob& job);
    bool send_job(const SandboxJob& job);
    // Records until the end record, each handed to `relay`, or the fault.
    SandboxRead relay(const SandboxJob& job, uint64_t max_records, SandboxRelay to, void* context);

  private:
    // Whether it committed more than its limit: looked at while it runs, for a system that
    // does not hold a job to its memory limit (Wine, which reports the commit as
    // PagefileUsage alone).
    bool over_memory() const {
        PROCESS_MEMORY_COUNTERS_EX used{};
        used.cb = sizeof used;
        return memory_limit_ != 0 &&
               K32GetProcessMemoryInfo(process_, reinterpret_cast<PROCESS_MEMORY_COUNTERS*>(&used),
                                       sizeof used) &&
               (used.PrivateUsage > memory_limit_ || used.PagefileUsage > memory_limit_);
    }
    // Ends it and tells why it failed: `cause`, or from its exit code where null.
    std::string end(const char* cause);

    HANDLE to_child_ = nullptr;
    HANDLE from_child_ = nullptr;
    HANDLE process_ = nullptr;
    HANDLE job_ = nullptr;
    uint64_t memory_limit_ = 0;
    std::vector<HANDLE> passed_;  // the container's handles as the child has them
};

bool Child::start(const SandboxJob& job) {
    static const std::wstring path = own_path();
    if (path.empty()) return false;
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    HANDLE child_in = nullptr, child_out = nullptr;
    if (!CreatePipe(&child_in, &to_child_, &inherit, 1 << 16)) return false;
    if (!CreatePipe(&from_child_, &child_out, &inherit, 1 << 16)) {
        CloseHandle(child_in);
        return false;
    }
    SetHandleInformation(to_child_, HANDLE_FLAG_INHERIT, 0);
    SetHandleInformation(from_child_, HANDLE_FLAG_INHERIT, 0);
    // The container's handles: inheritable copies, named in the list with the pipes.
    std::vector<HANDLE> handles = {child_in, child_out};
    bool ok = true;
    for (int i = 0; i < job.count && ok; ++i) {
        HANDLE copy = nullptr;
        ok = DuplicateHandle(GetCurrentProcess(), as_handle(job.fds[i]), GetCurrentProcess(), &copy,
                             0, TRUE, DUPLICATE_SAME_ACCESS) != 0;
        if (ok) {
            handles.push_back(copy);
            passed_.push_back(copy);
        }
    }
    SIZE_T size = 0;
    InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    std::vector<char> attributes(size);
    auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attributes.data());
    ok = ok && InitializeProcThreadAttributeList(list, 1, 0, &size) &&
         UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles.data(),
                                   handles.size() * sizeof(HANDLE), nullptr, nullptr);
    STARTUPINFOEXW si{};
    si.StartupInfo.cb = sizeof si;
    si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    si.StartupInfo.hStdInput = child_in;
    si.StartupInfo.hStdOutput = child_out;
    si.StartupInfo.hStdError = nullptr;
    si.lpAttributeList = list;
    PROCESS_INFORMATION pi{};
    std::wstring command = GetCommandLineW();
    std::vector<wchar_t> environment = child_environment();
    const DWORD flags = CREATE_SUSPENDED | CREATE_NO_WINDOW | EXTENDED_STARTUPINFO_PRESENT |
                        CREATE_UNICODE_ENVIRONMENT;
    if (ok) {
        HANDLE token = restricted_token();
        ok = token &&
             CreateProcessAsUserW(token, path.c_str(), command.data(), nullptr, nullptr, TRUE,
                                  flags, environment.data(), nullptr, &si.StartupInfo, &pi);
        if (!ok)
            ok = CreateProcessW(path.c_str(), command.data(), nullptr, nullptr, TRUE, flags,
                                environment.data(), nullptr, &si.StartupInfo, &pi);
        if (token) CloseHandle(token);
    }
    if (!attributes.empty()) DeleteProcThreadAttributeList(list);
    // The child has its own now; ours would keep its pipes open after it ends.
    for (HANDLE h : handles) CloseHandle(h);
    if (!ok) return false;
    process_ = pi.hProcess;
    job_ = CreateJobObjectW(nullptr, nullptr);
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE |
                                              JOB_OBJECT_LIMIT_DIE_ON_UNHANDLED_EXCEPTION |
                                              JOB_OBJECT_LIMIT_ACTIVE_PROCESS;
    limits.BasicLimitInformation.ActiveProcessLimit = 1;
    if (settings.memory_limit != 0 && settings.memory_limit < UINT64_MAX - CHILD_BASE_MEMORY) {
        memory_limit_ = settings.memory_limit + CHILD_BASE_MEMORY;
        if (memory_limit_ < SIZE_MAX) {
            limits.BasicLimitInformation.LimitFlags |= JOB_OBJECT_LIMIT_PROCESS_MEMORY;
            limits.ProcessMemoryLimit = static_cast<SIZE_T>(memory_limit_);
        }
    }
    // A child that is not in its job never runs.
    if (!job_ ||
        !SetInformationJobObject(job_, JobObjectExtendedLimitInformation, &limits, sizeof limits) ||
        !AssignProcessToJobObject(job_, process_)) {
        TerminateProcess(process_, 1);
        CloseHandle(pi.hThread);
        return false;
    }
    ResumeThread(pi.hThread);
    CloseHandle(pi.hThread);
    return true;
}

bool Child::send_job(const SandboxJob& job) {
    JobHeader h{JOB_MAGIC, static_cast<uint32_t>(job.kind), static_cast<uint32_t>(job.count),
                static_cast<uint32_t>(job.argument.size())};
    std::string message(reinterpret_cast<const char*>(&h), sizeof h);
    for (HANDLE p : passed_) {
        const uint64_t v = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(p));
        message.append(reinterpret_cast<const char*>(&v), sizeof v);
    }
    message += job.argument;
    const bool sent = write_all(to_child_, message.data(), message.size());
    CloseHandle(to_child_);
    to_child_ = nullptr;
    return sent;
}

SandboxRead Child::relay(const SandboxJob& job, uint64_t max_records, SandboxRelay to,
                         void* context) {
    SandboxRead result;
    const auto deadline = std::chrono::steady_clock::now() +
                          std::chrono::milliseconds(settings.time_floor_ms) +
                          std::chrono::seconds(job.size / BYTES_PER_SECOND);
    std::string in;
    std::vector<char> buffer(1 << 16);
    bool hello = false;
    uint64_t records = 0;
    for (;;) {
        // Every whole frame that came.
        while (in.size() >= 4) {
            const uint32_t length = static_cast<uint8_t>(in[0]) |
                                    static_cast<uint32_t>(static_cast<uint8_t>(in[1])) << 8 |
                                    static_cast<uint32_t>(static_cast<uint8_t>(in[2])) << 16 |
                                    static_cast<uint32_t>(static_cast<uint8_t>(in[3])) << 24;
            const char* cause = nullptr;
            Record r;
            if (length > RECORD_MAX) {
                cause = "record too long";
            } else if (in.size() - 4 < length) {
                break;
            } else if (!record_decode(in.data() + 4, length, &r)) {
                cause = "record that does not parse";
            } else if (r.type == RECORD_HELLO) {
                if (hello) cause = "record that does not parse";
                hello = true;
            } else if (!hello) {
                cause = "record that does not parse";
            } else if (r.type == RECORD_END) {
                end("");
                return result;
            } else if (++records > max_records) {
                cause = "too many records";
            } else if (!to(context, r)) {
                cause = "record that does not parse";
            }
            if (cause) {
                result.end = SandboxEnd::FAULT;
                result.detail = end(cause);
                return result;
            }
            in.erase(0, 4 + length);
        }
        DWORD available = 0;
        if (!PeekNamedPipe(from_child_, nullptr, 0, nullptr, &available, nullptr)) {
            // Its end of the pipe is closed: it is gone.
            result.end = SandboxEnd::FAULT;
            result.detail = end(nullptr);
            return result;
        }
        if (available > 0) {
            DWORD got = 0;
            const DWORD want = available < buffer.size() ? available : buffer.size();
            if (!ReadFile(from_child_, buffer.data(), want, &got, nullptr) || got == 0) continue;
            in.append(buffer.data(), got);
            continue;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            result.end = SandboxEnd::FAULT;
            result.detail = end("time limit");
            return result;
        }
        if (over_memory()) {
            result.end = SandboxEnd::FAULT;
            result.detail = end("memory limit");
            return result;
        }
        // Wakes when it ends (the pipe then says so) or after a moment, to look again.
        WaitForSingleObject(process_, 2);
    }
}

std::string Child::end(const char* cause) {
    DWORD code = 0;
    if (WaitForSingleObject(process_, 0) != WAIT_OBJECT_0) TerminateProcess(process_, 1);
    WaitForSingleObject(process_, INFINITE);
    GetExitCodeProcess(process_, &code);
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION used{};
    QueryInformationJobObject(job_, JobObjectExtendedLimitInformation, &used, sizeof used, nullptr);
    if (cause) return cause;
    const bool near_limit =
        memory_limit_ != 0 && used.PeakProcessMemoryUsed >= memory_limit_ / 4 * 3;
    if (code == EXIT_NO_MEMORY) return "memory limit";
    switch (code) {
        case 0:
            return "exited without finishing";
        case 3:  // abort(), in the C run-time
        case STATUS_STACK_BUFFER_OVERRUN:
            return "signal SIGABRT";
        case STATUS_ACCESS_VIOLATION:
        case STATUS_STACK_OVERFLOW:
        case STATUS_IN_PAGE_ERROR:
            // Out of its memory, a parser dies on the allocation it did not check.
            return near_limit ? "memory limit" : "signal SIGSEGV";
        case STATUS_ILLEGAL_INSTRUCTION:
        case STATUS_PRIVILEGED_INSTRUCTION:
            return "signal SIGILL";
        case STATUS_INTEGER_DIVIDE_BY_ZERO:
        case STATUS_FLOAT_DIVIDE_BY_ZERO:
            return "signal SIGFPE";
        default:
            return near_limit ? "memory limit" : "exited without finishing";
    }
}

SandboxRead cannot_start() {
    SandboxRead r;
    r.end = SandboxEnd::FAULT;
    r.detail = "cannot start the reader";
    return r;
}

}  // namespace

bool send_all(int channel, const char* data, size_t size) {
    return write_all(as_handle(channel), data, size);
}

bool sandbox_start(const SandboxSettings& s) {
    settings = s;
    if (sandbox_reader_child()) child_main();
    running = true;
    return true;
}

void sandbox_finish() {
    running = false;
}

bool sandbox_running() {
    return running;
}

bool sandbox_reader_child() {
    wchar_t value[4];
    return GetEnvironmentVariableW(CHILD_VARIABLE, value, 4) != 0;
}

SandboxRead sandbox_read(const SandboxJob& job, uint64_t max_records, SandboxRelay relay,
                         void* context) {
    if (!running || job.count < 1 || job.count > SANDBOX_MAX_PARTS ||
        job.argument.size() > RECORD_MAX)
        return cannot_start();
    Child c;
    if (!c.start(job)) return cannot_start();
    // Closing its job ends a child that was not sent its job.
    if (!c.send_job(job)) return cannot_start();
    return c.relay(job, max_records, relay, context);
}

// A child's time limit here is set by its container's size, not extended as it reads.
void sandbox_tell_progress() {}

// Shared reading is not built here: one child reads each disk image.
SandboxRead sandbox_read_shared(const SandboxJob&, int, SandboxOwner, uint64_t, SandboxRelay,
                                void*) {
    return cannot_start();
}

int sandbox_open_part(int, const char*) {
    return -1;
}
