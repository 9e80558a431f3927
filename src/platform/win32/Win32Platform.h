#pragma once

#include <windows.h>

#include "Platform.h"

// The system calls the layer makes that tests replace to make faults
// Windows will not make on request: the device lookup, and how the launch
// reaches user32 and shell32.
struct Win32Calls {
    DWORD(WINAPI* queryDosDevice)(LPCSTR name, LPSTR target, DWORD size) = QueryDosDeviceA;
    HMODULE(WINAPI* loadLibrary)(LPCWSTR name, HANDLE file, DWORD flags) = LoadLibraryExW;
    FARPROC(WINAPI* getProcAddress)(HMODULE module, LPCSTR name) = GetProcAddress;
};

// Windows: COM ports are the DOS device names COM0..COM254, opened through
// "\\.\COMn".
class Win32Platform : public Platform {
public:
    explicit Win32Platform(Win32Calls calls = {}) : calls(calls) {}

    bool IsComPortPresent(int number) override;
    std::string DevicePath(int number) override;
    std::unique_ptr<SerialPort> OpenPort(const std::string& path) override;
    bool LaunchFileManager() override;
    std::string FailureReason() const override { return failure; }

private:
    Win32Calls calls;
    std::string failure;  // why the last OpenPort or LaunchFileManager failed
};

// The system's words for `error` (a GetLastError value).
std::string ErrorReason(DWORD error);

// The records the port is configured with: zeroed, then the service's values.
COMMTIMEOUTS ServiceTimeouts();
DCB ServiceLineSettings();
