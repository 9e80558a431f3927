// Announces a COM port's arrival to the launcher as Windows does: sends its
// window WM_DEVICECHANGE with DBT_DEVICEARRIVAL and the port's name. Wine
// makes no such announcement when a test makes a port appear.
//   tandrel-notify-arrival.exe COM5
#include <windows.h>
#include <dbt.h>

#include <cwchar>

int wmain(int argc, wchar_t** argv) {
    const HWND launcher = FindWindowW(L"TandrelLauncher", nullptr);
    if (!launcher || argc < 2) return 1;
    struct {
        DEV_BROADCAST_PORT_W header;
        wchar_t rest[16];
    } port{};
    port.header.dbcp_size = sizeof port;
    port.header.dbcp_devicetype = DBT_DEVTYP_PORT;
    std::wcsncpy(port.header.dbcp_name, argv[1], 16);
    SendMessageW(launcher, WM_DEVICECHANGE, DBT_DEVICEARRIVAL, reinterpret_cast<LPARAM>(&port));
    return 0;
}
