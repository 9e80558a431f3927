// Makes a COM port appear and announces it as Windows does: defines the DOS
// device name (Wine maps COM ports only when its server starts), then sends
// WM_DEVICECHANGE with DBT_DEVICEARRIVAL, either to the launcher's window as
// the notice of a device interface of the COM port class, or with
// "broadcast" to every top-level window as the port broadcast
// (DBT_DEVTYP_PORT) that Windows makes for every COM port. With "early" the
// notice comes first and the name a second later, as Windows may list a
// port a moment after it announces it.
//   tandrel-notify-arrival.exe COM5 \??\unix\dev\pts\3 [broadcast|early]
#include <windows.h>
#include <dbt.h>

#include <cwchar>

int wmain(int argc, wchar_t** argv) {
    if (argc < 3) return 2;
    const bool early = argc > 3 && std::wcscmp(argv[3], L"early") == 0;
    if (!early && !DefineDosDeviceW(DDD_RAW_TARGET_PATH, argv[1], argv[2])) return 3;
    if (argc > 3 && std::wcscmp(argv[3], L"broadcast") == 0) {
        // The launcher's top-level window must be there to hear it.
        for (int tries = 0; tries < 300 && !FindWindowW(L"TandrelLauncher", nullptr); ++tries) Sleep(100);
        struct {
            DEV_BROADCAST_PORT_W header;
            wchar_t room[16];
        } port{};
        port.header.dbcp_size = sizeof port;
        port.header.dbcp_devicetype = DBT_DEVTYP_PORT;
        std::wcsncpy(port.header.dbcp_name, argv[1], 15);
        DWORD_PTR result = 0;
        return SendMessageTimeoutW(HWND_BROADCAST, WM_DEVICECHANGE, DBT_DEVICEARRIVAL,
                                   reinterpret_cast<LPARAM>(&port), SMTO_ABORTIFHUNG, 10000, &result)
                   ? 0
                   : 5;
    }
    const HWND launcher = FindWindowExW(HWND_MESSAGE, nullptr, L"TandrelLauncher", nullptr);
    if (!launcher) return 4;
    DEV_BROADCAST_DEVICEINTERFACE_W arrival{};
    arrival.dbcc_size = sizeof arrival;
    arrival.dbcc_devicetype = DBT_DEVTYP_DEVICEINTERFACE;
    SendMessageW(launcher, WM_DEVICECHANGE, DBT_DEVICEARRIVAL, reinterpret_cast<LPARAM>(&arrival));
    if (early) {
        Sleep(1000);
        if (!DefineDosDeviceW(DDD_RAW_TARGET_PATH, argv[1], argv[2])) return 3;
    }
    return 0;
}
