// Makes a COM port appear and announces it to the launcher as Windows does
// for a device interface of the COM port class: defines the DOS device name
// (Wine maps COM ports only when its server starts), then sends the
// launcher's window WM_DEVICECHANGE with DBT_DEVICEARRIVAL.
//   tandrel-notify-arrival.exe COM5 \??\unix\dev\pts\3
#include <windows.h>
#include <dbt.h>

int wmain(int argc, wchar_t** argv) {
    if (argc < 3) return 2;
    if (!DefineDosDeviceW(DDD_RAW_TARGET_PATH, argv[1], argv[2])) return 3;
    const HWND launcher = FindWindowExW(HWND_MESSAGE, nullptr, L"TandrelLauncher", nullptr);
    if (!launcher) return 4;
    DEV_BROADCAST_DEVICEINTERFACE_W arrival{};
    arrival.dbcc_size = sizeof arrival;
    arrival.dbcc_devicetype = DBT_DEVTYP_DEVICEINTERFACE;
    SendMessageW(launcher, WM_DEVICECHANGE, DBT_DEVICEARRIVAL, reinterpret_cast<LPARAM>(&arrival));
    return 0;
}
