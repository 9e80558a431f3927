// Keeps the service armed for the whole logon session on Windows.
//
//   tandrel-launcher.exe              runs: one per logon session, shows nothing
//   tandrel-launcher.exe /stop        stops every copy of this install, waits
//   tandrel-launcher.exe /register    starts this program at every logon (Run value)
//   tandrel-launcher.exe /unregister  ... and no longer
//   tandrel-launcher.exe /uninstall   /stop, and removes the logs beside it
//
// While a COM port is present it starts tandrel-service.exe from its own
// folder (no console, standard output on NUL, its error lines into the log
// beside it, each with its time), waits for it to end and, after a launch,
// starts it again at once (a device that keeps signalling is held off: see
// LaunchPacer.h). While none is, it starts nothing: it waits for the system
// to announce a COM port's arrival, and looks for one itself once a minute
// in case a notice was missed. A port that arrives while the service runs
// and that the service would choose over its own (a USB adapter beside the
// machine's COM1) takes over: that run is ended and the next one takes the
// new port. With several users logged on (fast user switching) only the
// launcher of the session attached to the console runs the service; a
// switch hands the port over. It never gives up: a service that cannot be
// started is tried again after a pause that grows from 2 s to 5 minutes,
// and so is one that keeps ending on a port it cannot use. It ends when
// asked to stop or when another launcher already owns the session.
#include <windows.h>
#include <dbt.h>
#include <tlhelp32.h>
#include <wtsapi32.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cwchar>
#include <optional>
#include <string>
#include <vector>

#include "LaunchPacer.h"
#include "TandrelService.h"
#include "Win32Platform.h"

namespace {

// The Local\ namespace is the logon session's own.
constexpr wchar_t kMutexName[] = L"Local\\TandrelLauncher";
constexpr wchar_t kStopEventName[] = L"Local\\TandrelLauncherStop";
constexpr wchar_t kWindowClass[] = L"TandrelLauncher";
constexpr wchar_t kRunKey[] = L"Software\\Microsoft\\Windows\\CurrentVersion\\Run";
constexpr wchar_t kRunValue[] = L"Tandrel";

constexpr DWORD kSafetyCheckMs = 60 * 1000;
constexpr DWORD kFirstLookAgainMs = 250;
constexpr DWORD kLastLookAgainMs = 8 * 1000;
constexpr DWORD kTakenWithinMs = 5 * 1000;
constexpr DWORD kFirstPauseMs = 2 * 1000;
constexpr DWORD kLongestPauseMs = 5 * 60 * 1000;
constexpr DWORD kStopWaitMs = 30 * 1000;
constexpr LONGLONG kLogLimitBytes = 64 * 1024;

constexpr int kDone = 0;
constexpr int kFailed = 1;

// The device interface class of COM ports (GUID_DEVINTERFACE_COMPORT).
constexpr GUID kComPortInterface = {0x86E0D1E0, 0x8089, 0x11D0, {0x9C, 0xE4, 0x08, 0x00, 0x3E, 0x30, 0x1F, 0x73}};

bool devicesChanged = false;
bool sessionsChanged = false;

// Whether this logon session is the one attached to the physical console:
// with fast user switching only that session's launcher runs the service,
// so that a session in the background never holds the port.
bool AtTheScreen() {
    DWORD mine = 0;
    return ProcessIdToSessionId(GetCurrentProcessId(), &mine) && WTSGetActiveConsoleSessionId() == mine;
}

// This program's full path; "" on failure.
std::wstring OwnPath() {
    std::wstring path(32768, L'\0');
    const DWORD length = GetModuleFileNameW(nullptr, &path[0], static_cast<DWORD>(path.size()));
    if (length == 0 || length >= path.size()) return L"";
    path.resize(length);
    return path;
}

// The folder this program is in, with its trailing backslash; "" on failure.
std::wstring OwnFolder() {
    const std::wstring path = OwnPath();
    const size_t slash = path.find_last_of(L"\\/");
    return slash == std::wstring::npos ? L"" : path.substr(0, slash + 1);
}

// The log beside the programs: what the launcher did about a service that
// would not start or kept failing, and the service's own error lines, each
// line with its local time. Kept under kLogLimitBytes: a full log becomes
// tandrel-launcher.old.log. Written from two threads (see ServiceErrors).
class Log {
public:
    explicit Log(const std::wstring& folder)
        : path(folder + L"tandrel-launcher.log"), old(folder + L"tandrel-launcher.old.log") {
        InitializeCriticalSection(&lock);
    }
    ~Log() {
        Close();
        DeleteCriticalSection(&lock);
    }

    // One line of the launcher's own.
    void Line(const char* format, ...) {
        char text[512];
        int length = std::snprintf(text, sizeof text, "tandrel-launcher: ");
        va_list args;
        va_start(args, format);
        length += std::vsnprintf(text + length, sizeof text - static_cast<size_t>(length), format, args);
        va_end(args);
        Stamped(text, std::min(static_cast<size_t>(length), sizeof text - 1));
    }

    // One line as it is (without its end of line), after the time.
    void Stamped(const char* line, size_t length) {
        char stamp[32];
        SYSTEMTIME now;
        GetLocalTime(&now);
        const int stampLength = std::snprintf(stamp, sizeof stamp, "%04u-%02u-%02u %02u:%02u:%02u ", now.wYear,
                                              now.wMonth, now.wDay, now.wHour, now.wMinute, now.wSecond);
        std::string text(stamp, static_cast<size_t>(stampLength));
        text.append(line, length);
        text += "\r\n";
        EnterCriticalSection(&lock);
        if (handle == INVALID_HANDLE_VALUE) Open();
        LARGE_INTEGER size{};
        if (handle != INVALID_HANDLE_VALUE && GetFileSizeEx(handle, &size) && size.QuadPart > kLogLimitBytes) {
            Close();
            MoveFileExW(path.c_str(), old.c_str(), MOVEFILE_REPLACE_EXISTING);
            Open();
        }
        DWORD written = 0;
        if (handle != INVALID_HANDLE_VALUE) {
            WriteFile(handle, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
        }
        LeaveCriticalSection(&lock);
    }

private:
    // The file is made when first needed.
    void Open() {
        handle = CreateFileW(path.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                             nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    }
    void Close() {
        if (handle != INVALID_HANDLE_VALUE) CloseHandle(handle);
        handle = INVALID_HANDLE_VALUE;
    }

    std::wstring path, old;
    HANDLE handle = INVALID_HANDLE_VALUE;
    CRITICAL_SECTION lock;
};

// Makes a pipe whose writing end a run inherits and starts a thread of
// this program that reads the other end, `reader`, set before the thread
// starts. Returns the writing end; INVALID_HANDLE_VALUE (and no reader)
// when the pipe or the thread could not be made.
HANDLE PipeToThread(HANDLE& reader, LPTHREAD_START_ROUTINE read, void* data) {
    SECURITY_ATTRIBUTES inheritable{sizeof inheritable, nullptr, TRUE};
    HANDLE writer = INVALID_HANDLE_VALUE;
    if (!CreatePipe(&reader, &writer, &inheritable, 0)) {
        reader = INVALID_HANDLE_VALUE;
        return INVALID_HANDLE_VALUE;
    }
    SetHandleInformation(reader, HANDLE_FLAG_INHERIT, 0);  // only the run gets an end
    const HANDLE thread = CreateThread(nullptr, 0, read, data, 0, nullptr);
    if (!thread) {
        CloseHandle(reader);
        CloseHandle(writer);
        reader = INVALID_HANDLE_VALUE;
        return INVALID_HANDLE_VALUE;
    }
    CloseHandle(thread);
    return writer;
}

// Hands each line read from `pipe` (without its end of line) to `line`,
// until the pipe ends or `line` returns false. A line that never ends is
// handed over in parts of 4 KiB.
template <typename OnLine>
void ReadLines(HANDLE pipe, OnLine line) {
    std::string pending;
    char buffer[512];
    DWORD got = 0;
    while (ReadFile(pipe, buffer, sizeof buffer, &got, nullptr) && got > 0) {
        pending.append(buffer, got);
        size_t end;
        while ((end = pending.find('\n')) != std::string::npos) {
            const size_t length = end > 0 && pending[end - 1] == '\r' ? end - 1 : end;
            const bool more = line(pending.data(), length);
            pending.erase(0, end + 1);
            if (!more) return;
        }
        if (pending.size() > 4096) {
            if (!line(pending.data(), pending.size())) return;
            pending.clear();
        }
    }
}

// The service's standard error: a pipe that every run writes to, read by a
// thread of its own that puts each line into the log with its time. The
// launcher keeps the writing end for its whole life, so the thread never
// sees the pipe end and there is one thread, not one per run.
class ServiceErrors {
public:
    explicit ServiceErrors(Log& log) : log(log) { writer = PipeToThread(reader, Read, this); }

    // What the service's standard error is; INVALID_HANDLE_VALUE without a pipe.
    HANDLE Handle() const { return writer; }

private:
    static DWORD WINAPI Read(void* self) {
        ServiceErrors& errors = *static_cast<ServiceErrors*>(self);
        ReadLines(errors.reader, [&errors](const char* line, size_t length) {
            errors.log.Stamped(line, length);
            return true;
        });
        return 0;
    }

    Log& log;
    HANDLE reader = INVALID_HANDLE_VALUE;
    HANDLE writer = INVALID_HANDLE_VALUE;
};

// A window of its own: where the system announces a COM port's arrival,
// both as the COM port interface it registers for and as the port broadcast
// (DBT_DEVTYP_PORT) that every COM port gets, including those whose driver
// registers no interface (Bluetooth serial links, virtual port pairs).
LRESULT CALLBACK WindowProcedure(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == WM_DEVICECHANGE && wParam == DBT_DEVICEARRIVAL) {
        devicesChanged = true;
        return TRUE;
    }
    if (message == WM_WTSSESSION_CHANGE) {
        sessionsChanged = true;
        return 0;
    }
    return DefWindowProcW(window, message, wParam, lParam);
}

// Two windows of the same class: a message-only one that registers for the
// COM port interface and the sessions' changes at the console, and a
// top-level one, never shown (no WS_VISIBLE, no
// taskbar button), that the port broadcasts reach: broadcasts go to
// top-level windows only.
void CreateNotificationWindows(HINSTANCE instance) {
    WNDCLASSW windowClass{};
    windowClass.lpfnWndProc = WindowProcedure;
    windowClass.hInstance = instance;
    windowClass.lpszClassName = kWindowClass;
    if (!RegisterClassW(&windowClass)) return;
    const HWND window = CreateWindowExW(0, kWindowClass, L"Tandrel launcher", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                                        instance, nullptr);
    if (window) {
        DEV_BROADCAST_DEVICEINTERFACE_W filter{};
        filter.dbcc_size = sizeof filter;
        filter.dbcc_devicetype = DBT_DEVTYP_DEVICEINTERFACE;
        filter.dbcc_classguid = kComPortInterface;
        RegisterDeviceNotificationW(window, &filter, DEVICE_NOTIFY_WINDOW_HANDLE);
        // Any session's coming to or leaving the console.
        WTSRegisterSessionNotification(window, NOTIFY_FOR_ALL_SESSIONS);
    }
    CreateWindowExW(WS_EX_TOOLWINDOW, kWindowClass, L"Tandrel launcher", WS_POPUP, 0, 0, 0, 0, nullptr, nullptr,
                    instance, nullptr);
}

enum class Woken { kStop, kProcess, kDevice, kSession, kTimeout };

// Waits for the stop request, `process` (if any), a device's arrival or a
// change of the session at the console (when `forDevice`) or `timeoutMs`,
// handling the window's messages meanwhile.
Woken Wait(HANDLE stop, HANDLE process, bool forDevice, DWORD timeoutMs) {
    const ULONGLONG deadline = GetTickCount64() + timeoutMs;
    HANDLE handles[2] = {stop, process};
    const DWORD count = process ? 2 : 1;
    devicesChanged = false;
    sessionsChanged = false;
    for (;;) {
        const ULONGLONG now = GetTickCount64();
        DWORD left = INFINITE;
        if (timeoutMs != INFINITE) left = now >= deadline ? 0 : static_cast<DWORD>(deadline - now);
        // Input already in the queue wakes it too: a notice that came while
        // the launcher was busy elsewhere is not left waiting for the next.
        const DWORD woken = MsgWaitForMultipleObjectsEx(count, handles, left, QS_ALLINPUT, MWMO_INPUTAVAILABLE);
        if (woken == WAIT_OBJECT_0) return Woken::kStop;
        if (woken == WAIT_OBJECT_0 + 1 && process) return Woken::kProcess;
        if (woken == WAIT_TIMEOUT) return Woken::kTimeout;
        if (woken == WAIT_FAILED) Sleep(100);
        MSG message;
        while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&message);
        if (forDevice && sessionsChanged) return Woken::kSession;
        if (forDevice && devicesChanged) return Woken::kDevice;
    }
}

// The wait until `deadline` (GetTickCount64), for Wait: INFINITE for never.
DWORD Until(ULONGLONG deadline) {
    if (deadline == ULLONG_MAX) return INFINITE;
    const ULONGLONG now = GetTickCount64();
    return deadline > now ? static_cast<DWORD>(std::min<ULONGLONG>(deadline - now, INFINITE - 1)) : 0;
}

// Windows may announce a port a moment before it lists it: after an
// arrival the choice is made again a few times, 0.25 s to 8 s apart.
class LookAgain {
public:
    void Arrived() { Plan(kFirstLookAgainMs); }
    // Whether a look is due now; plans the next one if so.
    bool Due() {
        if (stepMs == 0 || GetTickCount64() < at) return false;
        Plan(stepMs >= kLastLookAgainMs ? 0 : stepMs * 2);
        return true;
    }
    ULONGLONG Next() const { return stepMs ? at : ULLONG_MAX; }

private:
    void Plan(DWORD ms) {
        stepMs = ms;
        at = GetTickCount64() + ms;
    }
    DWORD stepMs = 0;
    ULONGLONG at = 0;
};

// Reads the start of a run's trace (its standard output) until the line
// that says the port is open, then closes its end: the rest of the trace
// fails to write and goes nowhere, as it would to NUL, and wakes nobody.
class TraceWatch {
public:
    // The handle for the service's standard output; `fallback` if no pipe.
    HANDLE Start(HANDLE fallback) {
        state = new State{INVALID_HANDLE_VALUE, {false}, {2}};
        writer = PipeToThread(state->reader, Read, state);
        if (writer != INVALID_HANDLE_VALUE) return writer;
        delete state;
        state = nullptr;
        return fallback;
    }
    // Whether the run said it opened its port; true when there is no watch.
    bool Taken() const { return !state || state->taken; }
    // Once the run has started (or failed to), only the run may keep the
    // writing end: its end is the end of the trace.
    void Started() {
        if (writer != INVALID_HANDLE_VALUE) CloseHandle(writer);
        writer = INVALID_HANDLE_VALUE;
    }
    ~TraceWatch() {
        Started();
        Release(state);
    }

private:
    // Shared by the launcher and the reading thread.
    struct State {
        HANDLE reader;
        std::atomic<bool> taken;
        std::atomic<int> users;
    };
    static void Release(State* state) {
        if (state && --state->users == 0) delete state;
    }
    static DWORD WINAPI Read(void* data) {
        State* state = static_cast<State*>(data);
        static const std::string kOpened = "[Debug] opening serial port successful";
        ReadLines(state->reader, [state](const char* line, size_t length) {
            state->taken = kOpened.compare(0, std::string::npos, line, length) == 0;
            return !state->taken;
        });
        CloseHandle(state->reader);
        Release(state);
        return 0;
    }

    HANDLE writer = INVALID_HANDLE_VALUE;
    State* state = nullptr;
};

DWORD Longer(DWORD pauseMs) { return pauseMs >= kLongestPauseMs / 2 ? kLongestPauseMs : pauseMs * 2; }

HANDLE OpenNul(DWORD access) {
    SECURITY_ATTRIBUTES inheritable{sizeof inheritable, nullptr, TRUE};
    return CreateFileW(L"NUL", access, FILE_SHARE_READ | FILE_SHARE_WRITE, &inheritable, OPEN_EXISTING, 0, nullptr);
}

int Run(HINSTANCE instance) {
    const HANDLE mutex = CreateMutexW(nullptr, TRUE, kMutexName);
    if (mutex == nullptr || GetLastError() == ERROR_ALREADY_EXISTS) return kDone;
    // A stop request left signalled for the launcher before this one is not
    // meant for this one.
    const HANDLE stop = CreateEventW(nullptr, TRUE, FALSE, kStopEventName);
    if (!stop) return kFailed;
    ResetEvent(stop);

    const std::wstring folder = OwnFolder();
    if (folder.empty()) return kFailed;
    // By full path: CreateProcess given an application name searches nothing.
    const std::wstring service = folder + L"tandrel-service.exe";
    Log log(folder);

    // The launcher and the service it starts work from the system folder: a
    // process's current directory cannot be removed, so neither the install
    // folder nor the one the launcher was started from is held.
    wchar_t system[MAX_PATH];
    const UINT length = GetSystemDirectoryW(system, MAX_PATH);
    if (length == 0 || length >= MAX_PATH || !SetCurrentDirectoryW(system)) return kFailed;
    const HANDLE input = OpenNul(GENERIC_READ);
    const HANDLE output = OpenNul(GENERIC_WRITE);
    if (input == INVALID_HANDLE_VALUE || output == INVALID_HANDLE_VALUE) return kFailed;
    ServiceErrors errors(log);
    CreateNotificationWindows(instance);

    DWORD startPauseMs = kFirstPauseMs;
    DWORD failurePauseMs = kFirstPauseMs;
    LaunchPacer pacer;
    LookAgain lookAgain;
    bool atTheScreen = true;
    for (;;) {
        if (AtTheScreen() != atTheScreen) {
            atTheScreen = !atTheScreen;
            log.Line(atTheScreen ? "this session is at the screen again: the service runs for it"
                                 : "this session is not the one at the screen: the service waits until it is");
        }
        if (!atTheScreen) {
            if (Wait(stop, nullptr, true, kSafetyCheckMs) == Woken::kStop) break;
            continue;
        }
        // The same choice the service makes, so it is started only when it
        // will find a port, and known to compare with ports that arrive.
        const std::optional<int> chosen = SelectComPort(SystemPlatform());
        if (!chosen) {
            const ULONGLONG safetyCheck = GetTickCount64() + kSafetyCheckMs;
            const Woken woken = Wait(stop, nullptr, true, Until(std::min(lookAgain.Next(), safetyCheck)));
            if (woken == Woken::kStop) break;
            if (woken == Woken::kDevice) lookAgain.Arrived();
            lookAgain.Due();
            continue;
        }

        STARTUPINFOW startup{};
        startup.cb = sizeof startup;
        startup.dwFlags = STARTF_USESTDHANDLES;
        startup.hStdInput = input;
        TraceWatch trace;
        startup.hStdOutput = trace.Start(output);
        startup.hStdError = errors.Handle() != INVALID_HANDLE_VALUE ? errors.Handle() : output;
        std::wstring commandLine = L"\"" + service + L"\"";
        PROCESS_INFORMATION process{};
        const ULONGLONG started = GetTickCount64();
        if (!CreateProcessW(service.c_str(), &commandLine[0], nullptr, nullptr, TRUE, CREATE_NO_WINDOW, nullptr, system,
                            &startup, &process)) {
            const DWORD error = GetLastError();
            log.Line("cannot start %ls: %s; trying again in %lu s", service.c_str(), ErrorReason(error).c_str(),
                     startPauseMs / 1000);
            if (Wait(stop, nullptr, false, startPauseMs) == Woken::kStop) break;
            startPauseMs = Longer(startPauseMs);
            continue;
        }
        trace.Started();
        startPauseMs = kFirstPauseMs;
        CloseHandle(process.hThread);
        // While it runs: a port that arrives and outranks its own takes
        // over; and a run that has not opened its port within
        // kTakenWithinMs is said in the log (it may be stuck, or held up).
        const ULONGLONG takeBy = started + kTakenWithinMs;
        bool watched = false;
        Woken woken;
        std::optional<int> better;
        for (;;) {
            const ULONGLONG until = std::min(lookAgain.Next(), watched ? ULLONG_MAX : takeBy);
            woken = Wait(stop, process.hProcess, true, Until(until));
            if (woken == Woken::kStop || woken == Woken::kProcess) break;
            if (woken == Woken::kSession) {
                if (!AtTheScreen()) break;  // another session came to the screen: it gets the port
                continue;
            }
            if (!watched && GetTickCount64() >= takeBy) {
                watched = true;
                if (!trace.Taken()) {
                    log.Line("tandrel-service.exe has not opened COM%d within %lu s of its start", *chosen,
                             kTakenWithinMs / 1000);
                }
            }
            if (woken == Woken::kDevice) lookAgain.Arrived();
            if (woken == Woken::kDevice || lookAgain.Due()) {
                better = SelectComPort(SystemPlatform());
                if (better && *better > *chosen) {
                    woken = Woken::kDevice;
                    break;
                }
            }
        }
        if (woken != Woken::kProcess) {
            if (woken == Woken::kDevice) {
                log.Line("COM%d arrived and outranks COM%d: the service moves to it", *better, *chosen);
            }
            TerminateProcess(process.hProcess, kFailed);
            WaitForSingleObject(process.hProcess, 5000);
            CloseHandle(process.hProcess);
            if (woken == Woken::kStop) break;
            continue;
        }
        DWORD status = 0;
        GetExitCodeProcess(process.hProcess, &status);
        CloseHandle(process.hProcess);
        if (status == 0) {  // a launch: ready again at once, unless the device keeps signalling
            failurePauseMs = kFirstPauseMs;
            const std::uint64_t holdOffMs = pacer.AfterLaunch(GetTickCount64() - started);
            if (holdOffMs > 0) {
                log.Line("%s", pacer.HoldOffLine().c_str());
                if (Wait(stop, nullptr, false, static_cast<DWORD>(holdOffMs)) == Woken::kStop) break;
            }
            continue;
        }
        // It ended without a launch: the port went, or it cannot be used.
        // While a port is there, try again after a growing pause (or when a
        // device arrives) rather than spin on a port it cannot open.
        if (SelectComPort(SystemPlatform())) {
            log.Line("tandrel-service.exe ended with %ld with a COM port present; trying again in %lu s",
                     static_cast<long>(status), failurePauseMs / 1000);
            if (Wait(stop, nullptr, true, failurePauseMs) == Woken::kStop) break;
            failurePauseMs = Longer(failurePauseMs);
        }
    }
    ReleaseMutex(mutex);
    return kDone;
}

// The processes started from this install's folder (its launchers and
// services, in any logon session of this user), this one left out. Handles
// that can wait for and end them.
std::vector<HANDLE> ProcessesOfThisInstall() {
    std::vector<HANDLE> found;
    const std::wstring folder = OwnFolder();
    const HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (folder.empty() || snapshot == INVALID_HANDLE_VALUE) return found;
    PROCESSENTRY32W entry{};
    entry.dwSize = sizeof entry;
    for (BOOL more = Process32FirstW(snapshot, &entry); more; more = Process32NextW(snapshot, &entry)) {
        if (entry.th32ProcessID == GetCurrentProcessId()) continue;
        const HANDLE process = OpenProcess(SYNCHRONIZE | PROCESS_TERMINATE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE,
                                           entry.th32ProcessID);
        if (!process) continue;
        std::wstring image(32768, L'\0');
        DWORD length = static_cast<DWORD>(image.size());
        bool ours = false;
        if (QueryFullProcessImageNameW(process, 0, &image[0], &length)) {
            image.resize(length);
            const size_t slash = image.find_last_of(L"\\/");
            const std::wstring name = slash == std::wstring::npos ? image : image.substr(slash + 1);
            ours = slash != std::wstring::npos &&
                   CompareStringOrdinal(image.c_str(), static_cast<int>(slash + 1), folder.c_str(),
                                        static_cast<int>(folder.size()), TRUE) == CSTR_EQUAL &&
                   (CompareStringOrdinal(name.c_str(), -1, L"tandrel-launcher.exe", -1, TRUE) == CSTR_EQUAL ||
                    CompareStringOrdinal(name.c_str(), -1, L"tandrel-service.exe", -1, TRUE) == CSTR_EQUAL);
        }
        if (ours) {
            found.push_back(process);
        } else {
            CloseHandle(process);
        }
    }
    CloseHandle(snapshot);
    return found;
}

// Stops every copy of this install and waits until they have ended, so
// that their files can be replaced or removed at once. This session's
// launcher is asked (it ends its own service); what the request cannot
// reach (a launcher in another logon session of the user, a service run by
// hand) is ended. Copies of other folders are left alone.
int Stop() {
    const HANDLE stop = OpenEventW(EVENT_MODIFY_STATE, FALSE, kStopEventName);
    const HANDLE mutex = OpenMutexW(SYNCHRONIZE, FALSE, kMutexName);
    if (stop && mutex) {
        SetEvent(stop);
        const DWORD waited = WaitForSingleObject(mutex, kStopWaitMs);
        if (waited == WAIT_OBJECT_0 || waited == WAIT_ABANDONED) {
            ReleaseMutex(mutex);
            ResetEvent(stop);
        }
    }
    // The mutex is let go before the launcher's process has ended, and its
    // program file is in use until then.
    bool allEnded = true;
    for (const HANDLE process : ProcessesOfThisInstall()) {
        if (WaitForSingleObject(process, 0) == WAIT_TIMEOUT) TerminateProcess(process, kFailed);
        if (WaitForSingleObject(process, kStopWaitMs) != WAIT_OBJECT_0) allEnded = false;
        CloseHandle(process);
    }
    return allEnded ? kDone : kFailed;
}

// The Run value, written here rather than by a script, so that any profile
// path (spaces, &, %, !, ^, parentheses, non-ASCII) is stored as it is.
int Register(bool on) {
    HKEY key;
    if (RegCreateKeyExW(HKEY_CURRENT_USER, kRunKey, 0, nullptr, 0, KEY_SET_VALUE, nullptr, &key, nullptr) !=
        ERROR_SUCCESS) {
        return kFailed;
    }
    LONG result;
    if (on) {
        const std::wstring value = L"\"" + OwnPath() + L"\"";
        result = RegSetValueExW(key, kRunValue, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                                static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t)));
    } else {
        result = RegDeleteValueW(key, kRunValue);
        if (result == ERROR_FILE_NOT_FOUND) result = ERROR_SUCCESS;
    }
    RegCloseKey(key);
    return result == ERROR_SUCCESS ? kDone : kFailed;
}

// What an uninstaller asks before it removes the folder: the launcher
// stopped and the logs it wrote beside itself removed (an installer knows
// only the files it put there; the Run value is the installer's own).
int Uninstall() {
    if (Stop() != kDone) return kFailed;
    const std::wstring folder = OwnFolder();
    for (const wchar_t* log : {L"tandrel-launcher.log", L"tandrel-launcher.old.log"}) {
        const std::wstring path = folder + log;
        if (!DeleteFileW(path.c_str()) && GetLastError() != ERROR_FILE_NOT_FOUND) return kFailed;
    }
    return kDone;
}

// The first word after the program's name on the command line.
std::wstring Option() {
    const wchar_t* line = GetCommandLineW();
    if (*line == L'"') {
        line = std::wcschr(line + 1, L'"');
        line = line ? line + 1 : L"";
    } else {
        while (*line && *line != L' ' && *line != L'\t') ++line;
    }
    while (*line == L' ' || *line == L'\t') ++line;
    std::wstring option(line);
    while (!option.empty() && (option.back() == L' ' || option.back() == L'\t')) option.pop_back();
    return option;
}

}  // namespace

int WINAPI wWinMain(HINSTANCE instance, HINSTANCE, LPWSTR, int) {
    // DLLs come from System32 only, never from this folder or the current one.
    SetDefaultDllDirectories(LOAD_LIBRARY_SEARCH_SYSTEM32);
    const std::wstring option = Option();
    if (option == L"/stop") return Stop();
    if (option == L"/register") return Register(true);
    if (option == L"/unregister") return Register(false);
    if (option == L"/uninstall") return Uninstall();
    return Run(instance);
}
