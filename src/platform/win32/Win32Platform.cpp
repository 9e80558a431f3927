#include <windows.h>

#include <cstdio>
#include <cstring>

#include "Win32Platform.h"

// The record's layout is fixed by the port driver's interface: 28 bytes on
// x86-64 as on x86.
static_assert(sizeof(DCB) == 28, "DCB must be 28 bytes");

namespace {

class Win32SerialPort : public SerialPort {
public:
    explicit Win32SerialPort(HANDLE handle) : handle(handle) {}
    ~Win32SerialPort() override { Close(); }

    bool SetTimeouts() override {
        COMMTIMEOUTS timeouts = ServiceTimeouts();
        return Succeeded(SetCommTimeouts(handle, &timeouts) != 0);
    }

    bool SetLineSettings() override {
        DCB settings = ServiceLineSettings();
        return Succeeded(SetCommState(handle, &settings) != 0);
    }

    ReadResult ReadByte(unsigned char& buffer) override {
        DWORD received = 0;
        if (!Succeeded(ReadFile(handle, &buffer, 1, &received, nullptr) != 0)) return ReadResult::kFailed;
        return received == 1 ? ReadResult::kByte : ReadResult::kTimeout;
    }

    std::string FailureReason() const override { return ErrorReason(error); }

    // Every read goes to the driver: nothing is held here between reads.
    bool HasPendingInput() const override { return false; }

    void Close() override {
        if (handle != INVALID_HANDLE_VALUE) CloseHandle(handle);
        handle = INVALID_HANDLE_VALUE;
    }

private:
    // Keeps the failed call's cause before anything else can overwrite it.
    bool Succeeded(bool succeeded) {
        if (!succeeded) error = GetLastError();
        return succeeded;
    }

    HANDLE handle;
    DWORD error = 0;
};

}  // namespace

COMMTIMEOUTS ServiceTimeouts() {
    COMMTIMEOUTS timeouts;
    ZeroMemory(&timeouts, sizeof timeouts);
    timeouts.ReadIntervalTimeout = 0;
    timeouts.ReadTotalTimeoutMultiplier = 0;
    timeouts.ReadTotalTimeoutConstant = kReadTimeoutMs;
    timeouts.WriteTotalTimeoutMultiplier = 0;
    timeouts.WriteTotalTimeoutConstant = kWriteTimeoutMs;
    return timeouts;
}

DCB ServiceLineSettings() {
    // Everything not set here stays 0: no parity checking, no CTS, DSR or
    // XON/XOFF flow control, DTR and RTS control disabled. The port's current
    // settings are not read first.
    DCB settings;
    ZeroMemory(&settings, sizeof settings);
    settings.DCBlength = sizeof settings;
    settings.BaudRate = kBaudRate;
    settings.ByteSize = kDataBits;
    settings.Parity = NOPARITY;
    settings.StopBits = ONESTOPBIT;
    return settings;
}

bool Win32Platform::IsComPortPresent(int number) {
    char name[16];
    std::snprintf(name, sizeof name, "COM%d", number);
    // Only whether the name is a defined device matters, not its mapping.
    char target[5000];
    return calls.queryDosDevice(name, target, sizeof target) != 0;
}

std::string Win32Platform::DevicePath(int number) {
    char path[32];
    std::snprintf(path, sizeof path, "\\\\.\\COM%d", number);
    return path;
}

std::unique_ptr<SerialPort> Win32Platform::OpenPort(const std::string& path) {
    // Share mode 0: exclusive. Flags 0: ordinary blocking reads.
    const HANDLE handle =
        CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        const DWORD error = GetLastError();
        // A port another program has open is refused as access denied.
        failure = ErrorReason(error) + (error == ERROR_ACCESS_DENIED ? ": another program may be using the port" : "");
        return nullptr;
    }
    return std::make_unique<Win32SerialPort>(handle);
}

std::string ErrorReason(DWORD error) {
    char text[512];
    DWORD length = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, error, 0, text,
                                  sizeof text, nullptr);
    // The system's sentences end in a full stop and a line break; the line
    // they go into has its own end.
    while (length > 0 && (text[length - 1] == '\n' || text[length - 1] == '\r' || text[length - 1] == ' ' ||
                          text[length - 1] == '.')) {
        --length;
    }
    return length ? std::string(text, length) : "error " + std::to_string(error);
}

namespace {

using GetDesktopWindowFunction = HWND(WINAPI*)();
using ShellExecuteFunction = HINSTANCE(WINAPI*)(HWND owner, LPCSTR verb, LPCSTR file, LPCSTR parameters,
                                                LPCSTR directory, INT show);

// A function of a System32 DLL, loaded now; null with `failure` set when the
// DLL or the function cannot be had.
FARPROC SystemFunction(const Win32Calls& calls, const wchar_t* dll, const char* function, std::string& failure) {
    const HMODULE module = calls.loadLibrary(dll, nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    if (!module) {
        const DWORD error = GetLastError();
        char name[64];
        std::snprintf(name, sizeof name, "%ls", dll);
        failure = std::string("cannot load ") + name + ": " + ErrorReason(error);
        return nullptr;
    }
    const FARPROC address = calls.getProcAddress(module, function);
    if (!address) failure = std::string("cannot find ") + function + ": " + ErrorReason(GetLastError());
    return address;
}

// Calls through a FARPROC need the function's own type.
template <typename Function>
Function As(FARPROC address) {
    Function function;
    static_assert(sizeof function == sizeof address, "a function pointer is a function pointer");
    std::memcpy(&function, &address, sizeof function);
    return function;
}

}  // namespace

bool Win32Platform::LaunchFileManager() {
    // "cmd" is looked for in the current directory before the system's, and
    // cmd looks for "explorer" there too: from a folder such as Downloads a
    // planted cmd.exe or explorer.exe would run. From the system folder both
    // lookups find Windows' own programs.
    char system[MAX_PATH];
    const UINT length = GetSystemDirectoryA(system, sizeof system);
    if (length == 0 || length >= sizeof system || !SetCurrentDirectoryA(system)) {
        failure = "cannot enter the system folder: " + ErrorReason(GetLastError());
        return false;
    }
    // user32 and shell32 are loaded only now, from System32 alone: a program
    // that imported them would have them (and all they load) loaded before
    // main could say where DLLs may come from, and one that could not be
    // loaded is a failed launch, never a crash.
    const FARPROC desktop = SystemFunction(calls, L"user32.dll", "GetDesktopWindow", failure);
    if (!desktop) return false;
    const FARPROC shell = SystemFunction(calls, L"shell32.dll", "ShellExecuteA", failure);
    if (!shell) return false;
    const HWND owner = As<GetDesktopWindowFunction>(desktop)();
    SetLastError(0);
    const HINSTANCE result = As<ShellExecuteFunction>(shell)(owner, "open", "cmd", "/c explorer", nullptr, SW_SHOW);
    // Values above 32 mean success; the rest are error codes, and the shell
    // leaves the system's own reason in the last error.
    const INT_PTR code = reinterpret_cast<INT_PTR>(result);
    if (code > 32) return true;
    const DWORD error = GetLastError();
    failure = "cannot start cmd: " + ErrorReason(error ? error : static_cast<DWORD>(code));
    return false;
}

void PrepareProcess() {
    // Every DLL loaded from here on comes from System32 only, never from the
    // folder of the .exe or the current directory, where someone could have
    // planted one. shell32 and user32 are loaded at the launch, so they and
    // what they pull in are loaded under this rule too.
    SetDefaultDllDirectories(LOAD_LIBRARY_SEARCH_SYSTEM32);
}

Platform& SystemPlatform() {
    static Win32Platform platform;
    return platform;
}
