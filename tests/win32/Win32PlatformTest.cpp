/*
 * Tests the Win32 platform layer by handing Win32Platform a Win32Calls with fakes in place of
 * QueryDosDevice, LoadLibraryExW, GetProcAddress and ShellExecuteA. The fakes note what they were
 * asked in globals, which the tests then read. Discovery tests check which COM names SelectComPort
 * probes and which it picks. Record tests compare the timeouts and line settings against zeroed
 * records. Launch tests run LaunchFileManager from a chosen current directory. The globals outlive
 * each test, so the helpers reset them first, and the last test clears its missing names when it
 * finishes.
 */
#include "Win32Platform.h"

#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "TandrelService.h"

namespace {

// What the fake lookup was asked, and which names it knows.
std::vector<std::string> asked;
// Names the fake reports as defined; SelectWith replaces the whole set on each call.
std::set<std::string> defined;
// Buffer size from the most recent query, so a test can check the size the platform passes.
DWORD lastSize = 0;

// Logs every name asked; an unknown name returns 0 as an undefined device would, a known one gets
// a target and a nonzero count.
DWORD WINAPI FakeQueryDosDevice(LPCSTR name, LPSTR target, DWORD size) {
    asked.emplace_back(name);
    lastSize = size;
    if (!defined.count(name)) return 0;
    std::strcpy(target, "\\Device\\Serial0");
    return 17;
}

// Only queryDosDevice is replaced; every other call stays as the default Win32Calls holds it.
std::optional<int> SelectWith(std::set<std::string> names) {
    asked.clear();
    defined = std::move(names);
    Win32Calls calls;
    calls.queryDosDevice = FakeQueryDosDevice;
    Win32Platform platform(calls);
    return SelectComPort(platform);
}

// COM0 and COM254 give 254, so the highest number wins; COM255 and above are never probed, so
// {"COM255", "COM300"} gives nothing.
TEST(Win32Discovery, ChoosesTheHighestDefinedComName) {
    EXPECT_EQ(SelectWith({"COM1", "COM3", "COM7"}), 7);
    EXPECT_EQ(SelectWith({"COM0", "COM254"}), 254);
    EXPECT_EQ(SelectWith({"COM12"}), 12);
    EXPECT_EQ(SelectWith({"COM255", "COM300"}), std::nullopt);
    EXPECT_EQ(SelectWith({}), std::nullopt);
}

// With only COM4 defined, all 255 names are still asked, so the search does not stop at the first
// hit.
TEST(Win32Discovery, ProbesCom0ToCom254InOrderWithA5000CharacterBuffer) {
    SelectWith({"COM4"});
    ASSERT_EQ(asked.size(), 255u);
    for (size_t n = 0; n < asked.size(); ++n) EXPECT_EQ(asked[n], "COM" + std::to_string(n));
    EXPECT_EQ(lastSize, 5000u);
}

TEST(Win32DevicePath, IsTheDosDevicePathWithoutLeadingZeros) {
    Win32Platform platform;
    EXPECT_EQ(platform.DevicePath(5), "\\\\.\\COM5");
    // Eight characters for COM5: the four of the prefix, three of COM and one digit, so there is
    // no padding.
    EXPECT_EQ(platform.DevicePath(5).size(), 8u);
    EXPECT_EQ(platform.DevicePath(0), "\\\\.\\COM0");
    EXPECT_EQ(platform.DevicePath(254), "\\\\.\\COM254");
}

TEST(Win32Records, TimeoutsAreZeroedThenGivenTheServiceValues) {
    const COMMTIMEOUTS t = ServiceTimeouts();
    EXPECT_EQ(t.ReadIntervalTimeout, 0u);
    EXPECT_EQ(t.ReadTotalTimeoutMultiplier, 0u);
    EXPECT_EQ(t.ReadTotalTimeoutConstant, 200u);
    EXPECT_EQ(t.WriteTotalTimeoutMultiplier, 0u);
    EXPECT_EQ(t.WriteTotalTimeoutConstant, 100u);
}

TEST(Win32Records, LineSettingsSetExactlyFiveFieldsOfAZeroedRecord) {
    const DCB dcb = ServiceLineSettings();
    // Line settings must fill a 28-byte DCB whose DCBlength matches that size.
    EXPECT_EQ(sizeof dcb, 28u);
    EXPECT_EQ(dcb.DCBlength, 28u);
    EXPECT_EQ(dcb.BaudRate, 9600u);
    EXPECT_EQ(dcb.ByteSize, 8);
    EXPECT_EQ(dcb.Parity, 0);
    // Parity 0 and StopBits 0 are NOPARITY and ONESTOPBIT in the Windows headers.
    EXPECT_EQ(dcb.StopBits, 0);
    // Every other byte, the flags word and the special characters included, is 0.
    DCB expected;
    std::memset(&expected, 0, sizeof expected);
    expected.DCBlength = 28;
    expected.BaudRate = 9600;
    expected.ByteSize = 8;
    EXPECT_EQ(std::memcmp(&dcb, &expected, sizeof dcb), 0);
}

TEST(Win32Port, OpenOfAnUndefinedPortFailsWithTheSystemsReason) {
    Win32Platform platform;
    // COM253 is assumed to be undefined on the test machine, so opening it fails with
    // ERROR_FILE_NOT_FOUND.
    EXPECT_EQ(platform.OpenPort("\\\\.\\COM253"), nullptr);
    EXPECT_EQ(platform.FailureReason(), ErrorReason(ERROR_FILE_NOT_FOUND));
    // The system's sentence, without the full stop and line break it ends in.
    const std::string reason = ErrorReason(ERROR_FILE_NOT_FOUND);
    EXPECT_NE(reason, "error 2");
    ASSERT_FALSE(reason.empty());
    // The reason must not end in a full stop, a carriage return, a line feed or a space.
    EXPECT_EQ(std::string(".\r\n ").find(reason.back()), std::string::npos) << reason;
}

}  // namespace

// What the fake shell was asked, and the current directory at that moment.
struct ShellRequest {
    HWND owner = nullptr;
    std::string verb, file, parameters, currentDirectory;
    // True by default, so false after a call shows the launch passed a null directory.
    bool directoryGiven = true;
    // Stays -1 unless the fake ran.
    INT show = -1;
    int calls = 0;
};
ShellRequest shellRequest;
// Above 32, so the fake shell reports success unless a test sets another answer.
INT_PTR shellAnswer = 42;

HINSTANCE WINAPI FakeShellExecute(HWND owner, LPCSTR verb, LPCSTR file, LPCSTR parameters, LPCSTR directory,
                                  INT show) {
    // The current directory is read at call time, which shows where the launch had moved before it
    // called the shell.
    char current[MAX_PATH] = "";
    GetCurrentDirectoryA(sizeof current, current);
    shellRequest = {owner, verb, file, parameters, current, directory != nullptr, show, shellRequest.calls + 1};
    // The shell leaves its reason in the last error, as ShellExecuteA does.
    if (shellAnswer <= 32) SetLastError(static_cast<DWORD>(shellAnswer));
    // The number goes back as an HINSTANCE, the way ShellExecuteA returns its result code.
    return reinterpret_cast<HINSTANCE>(shellAnswer);
}

// The launch finds the fake shell where it asks for ShellExecuteA; the DLL
// named in `missingDll` cannot be loaded, the function in `missingFunction`
// cannot be found.
std::wstring missingDll;
std::string missingFunction;

HMODULE WINAPI FakeLoadLibrary(LPCWSTR name, HANDLE file, DWORD flags) {
    if (name == missingDll) {
        SetLastError(ERROR_MOD_NOT_FOUND);
        return nullptr;
    }
    return LoadLibraryExW(name, file, flags);
}

FARPROC WINAPI FakeGetProcAddress(HMODULE module, LPCSTR name) {
    if (name == missingFunction) {
        SetLastError(ERROR_PROC_NOT_FOUND);
        return nullptr;
    }
    if (std::string(name) == "ShellExecuteA") {
        FARPROC address;
        const auto fake = FakeShellExecute;
        // memcpy turns the function pointer into a FARPROC without casting between function
        // pointer types.
        std::memcpy(&address, &fake, sizeof address);
        return address;
    }
    return GetProcAddress(module, name);
}

// Runs the launch from a folder that stands for Downloads; restores the
// current directory afterwards.
bool LaunchFrom(const std::string& folder, INT_PTR answer, std::string* reason = nullptr) {
    char saved[MAX_PATH] = "";
    GetCurrentDirectoryA(sizeof saved, saved);
    CreateDirectoryA(folder.c_str(), nullptr);
    SetCurrentDirectoryA(folder.c_str());
    // Resetting here makes calls count only this launch.
    shellRequest = {};
    shellAnswer = answer;
    Win32Calls calls;
    calls.loadLibrary = FakeLoadLibrary;
    calls.getProcAddress = FakeGetProcAddress;
    Win32Platform platform(calls);
    const bool launched = platform.LaunchFileManager();
    if (reason) *reason = platform.FailureReason();
    // Restored even if the launch fails, so later tests run from the original directory.
    SetCurrentDirectoryA(saved);
    return launched;
}

TEST(Win32Launch, RunsCmdSlashCExplorerFromTheSystemFolder) {
    char temp[MAX_PATH] = "";
    GetTempPathA(sizeof temp, temp);
    // The temporary folder stands for Downloads; 42 makes the shell succeed.
    EXPECT_TRUE(LaunchFrom(std::string(temp) + "tandrel-downloads", 42));
    EXPECT_EQ(shellRequest.calls, 1);
    EXPECT_EQ(shellRequest.owner, GetDesktopWindow());
    EXPECT_EQ(shellRequest.verb, "open");
    EXPECT_EQ(shellRequest.file, "cmd");
    EXPECT_EQ(shellRequest.parameters, "/c explorer");
    EXPECT_FALSE(shellRequest.directoryGiven);
    EXPECT_EQ(shellRequest.show, SW_SHOW);
    char system[MAX_PATH] = "";
    GetSystemDirectoryA(system, sizeof system);
    // At the time of the call the current directory must be the system folder, not the folder the
    // launch started in.
    EXPECT_EQ(shellRequest.currentDirectory, system) << "cmd and explorer must not be looked up in the folder "
                                                        "the service was started from";
}

TEST(Win32Launch, ShellAnswersOf32OrLessAreFailures) {
    // 32 is the last failing answer and 33 the first success; an answer of ERROR_FILE_NOT_FOUND
    // also sets the last error that the reason quotes.
    EXPECT_FALSE(LaunchFrom(".", 32));
    std::string reason;
    EXPECT_FALSE(LaunchFrom(".", ERROR_FILE_NOT_FOUND, &reason));
    EXPECT_EQ(reason, "cannot start cmd: " + ErrorReason(ERROR_FILE_NOT_FOUND));
    EXPECT_TRUE(LaunchFrom(".", 33));
}

TEST(Win32Launch, User32OrShell32UnavailableIsAFailedLaunchNotACrash) {
    struct Case {
        const wchar_t* dll;
        const char* function;
        const char* reason;
    };
    const Case cases[] = {
        {L"user32.dll", "", "cannot load user32.dll: "},
        {L"shell32.dll", "", "cannot load shell32.dll: "},
        {L"", "GetDesktopWindow", "cannot find GetDesktopWindow: "},
        {L"", "ShellExecuteA", "cannot find ShellExecuteA: "},
    };
    for (const Case& c : cases) {
        missingDll = c.dll;
        missingFunction = c.function;
        std::string reason;
        EXPECT_FALSE(LaunchFrom(".", 42, &reason));
        // Zero calls shows that a failed load or lookup stops the launch before it reaches the
        // shell.
        EXPECT_EQ(shellRequest.calls, 0) << c.reason;
        // rfind from position 0 checks that the reason begins with the expected prefix.
        EXPECT_EQ(reason.rfind(c.reason, 0), 0u) << reason;
    }
    // Cleared so that later tests load and look up everything normally.
    missingDll.clear();
    missingFunction.clear();
}
