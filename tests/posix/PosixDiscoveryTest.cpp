/*
 * Builds throwaway /sys/class/tty trees under a temporary directory and checks which COM number
 * SelectComPort picks through a PosixPlatform rooted there. It also checks the fixed mapping from
 * COM numbers to tty names and the device paths under a given dev root. Build turns each case's
 * Entry records into one directory per tty, with an optional device link and optional type and
 * console attributes. The parameterised test builds one tree per case and compares the selected
 * number. Together the cases decide which ttys count as present, and that the highest number among
 * them wins.
 */
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "PosixPlatform.h"
#include "TandrelService.h"
#include "TempDir.h"

namespace {

TEST(ComPortTtyName, FollowsTheFixedTable) {
    // COM1 to COM16 are ttyS0 to ttyS15, COM17 to COM32 are ttyAMA0 to ttyAMA15, COM33 to COM64
    // are ttyUSB0 to ttyUSB31, and COM65 to COM96 are ttyACM0 to ttyACM31; any other number,
    // negative ones included, gets the empty name.
    const std::pair<int, const char*> table[] = {
        {0, ""},          {1, "ttyS0"},      {16, "ttyS15"},  {17, "ttyAMA0"}, {27, "ttyAMA10"}, {32, "ttyAMA15"},
        {33, "ttyUSB0"},  {64, "ttyUSB31"},  {65, "ttyACM0"}, {96, "ttyACM31"}, {97, ""},         {254, ""},
        {-1, ""},
    };
    for (const auto& [number, name] : table) EXPECT_EQ(ComPortTtyName(number), name) << "COM" << number;
}

// One /sys/class/tty entry of a fixture tree.
struct Entry {
    // Directory name under the tree root; names outside the table, such as ttyS16 or rfcomm0, are
    // never selected.
    std::string name;
    std::optional<std::string> device;  // target of the `device` link; none for virtual ttys
    // kNoType writes no type file, kType0 and kType4 write that number, kTypeUnreadable puts a
    // directory in its place, and kTypeFifo puts a named pipe there.
    enum { kNoType, kType0, kType4, kTypeUnreadable, kTypeFifo } type = kNoType;
    enum { kNoConsoleAttribute, kConsole, kNotConsole, kConsoleUnreadable } console = kNoConsoleAttribute;
};

// Relative link targets; the cases treat the one ending in serial8250 as a reserved slot that
// counts only with type 4, and the others as devices that count unless their type is 0.
const char* kPnp = "../../../00:05";
const char* kReservedSlot = "../../../serial8250";
const char* kUsb = "../../../1-1:1.0";
const char* kPl011 = "../../../9000000.pl011";
const char* kMiniUart = "../../../3f215040.serial";

void Build(const std::string& root, const std::vector<Entry>& entries) {
    for (const Entry& e : entries) {
        const std::string dir = root + "/" + e.name;
        // A fatal failure here only leaves Build early and marks the test failed; the calling test
        // goes on with a partial tree.
        ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
        if (e.device) {
            // A symlink needs no existing target, which DanglingDeviceLinkCounts relies on.
            ASSERT_EQ(symlink(e.device->c_str(), (dir + "/device").c_str()), 0);
        }
        if (e.type == Entry::kType0) std::ofstream(dir + "/type") << "0\n";
        if (e.type == Entry::kType4) std::ofstream(dir + "/type") << "4\n";
        // A directory cannot be read as a file, even by root: it stands in
        // for an attribute a kernel keeps from other users (Debian 12's lets
        // every user read `type`; the 0444 entries above are the usual case).
        if (e.type == Entry::kTypeUnreadable) {
            ASSERT_EQ(mkdir((dir + "/type").c_str(), 0755), 0);
        }
        if (e.console == Entry::kConsole) std::ofstream(dir + "/console") << "Y\n";
        if (e.console == Entry::kNotConsole) std::ofstream(dir + "/console") << "N\n";
        if (e.console == Entry::kConsoleUnreadable) {
            ASSERT_EQ(mkdir((dir + "/console").c_str(), 0755), 0);
        }
        // A FIFO with no writer would block a plain open for ever.
        if (e.type == Entry::kTypeFifo) {
            ASSERT_EQ(mkfifo((dir + "/type").c_str(), 0644), 0);
        }
    }
}

struct DiscoveryCase {
    const char* name;
    std::vector<Entry> entries;
    // The COM number the selection must return, or nullopt when no tty counts as present.
    std::optional<int> expected;
};

void PrintTo(const DiscoveryCase& c, std::ostream* os) { *os << c.name; }

// Each expected value is the table number of the winning tty, so ttyS6 is COM7 and ttyACM1 is
// COM66; rank comes from that number alone, which puts any ttyACM above any ttyUSB, ttyAMA or
// ttyS.
const DiscoveryCase kCases[] = {
    {"HighestOfSeveral",
     {{"ttyS0", kPnp, Entry::kType4}, {"ttyS2", kPnp, Entry::kType4}, {"ttyS6", kPnp, Entry::kType4}},
     7},
    {"FamiliesRankByTable", {{"ttyS0", kPnp, Entry::kType4}, {"ttyUSB0", kUsb, Entry::kNoType}, {"ttyACM0", kUsb, Entry::kNoType}}, 65},
    // A Raspberry Pi 5: the debug connector's PL011 is always there, and a
    // USB adapter plugged in beside it wins; so does one beside a PC's UART.
    {"PluggedAdapterOutranksBuiltInPl011", {{"ttyAMA10", kPl011, Entry::kNoType}, {"ttyUSB0", kUsb, Entry::kNoType}}, 33},
    {"PluggedAdapterOutranksBuiltIn8250", {{"ttyS0", kPnp, Entry::kType4}, {"ttyS15", kPnp, Entry::kType4}, {"ttyACM1", kUsb, Entry::kNoType}}, 66},
    {"Pl011OutranksThe8250s", {{"ttyS1", kMiniUart, Entry::kType4}, {"ttyAMA0", kPl011, Entry::kNoType}}, 17},
    {"Pi5DebugUartAlone", {{"ttyAMA10", kPl011, Entry::kNoType, Entry::kNotConsole}}, 27},
    // The kernel's console is never chosen, whatever its number.
    {"ConsoleIsNotChosen",
     {{"ttyS0", kPnp, Entry::kType4, Entry::kNotConsole}, {"ttyAMA0", kPl011, Entry::kNoType, Entry::kConsole}},
     1},
    {"ConsoleAloneMeansNoPort", {{"ttyS0", kPnp, Entry::kType4, Entry::kConsole}}, std::nullopt},
    {"UsbConsoleIsNotChosenEither",
     {{"ttyUSB0", kUsb, Entry::kNoType, Entry::kConsole}, {"ttyUSB1", kUsb, Entry::kNoType, Entry::kNotConsole}}, 34},
    {"UnreadableConsoleAttributeIsNotTheConsole", {{"ttyAMA2", kPl011, Entry::kNoType, Entry::kConsoleUnreadable}}, 19},
    {"SinglePort", {{"ttyACM3", kUsb, Entry::kNoType}}, 68},
    {"VirtualTtysHaveNoDevice", {{"console", {}}, {"ptmx", {}}, {"tty0", {}}, {"ttyS1", {}}}, std::nullopt},
    {"ReservedSlotWithoutUartIsAbsent", {{"ttyS0", kReservedSlot, Entry::kType0}}, std::nullopt},
    {"ReservedSlotWithUnreadableTypeIsAbsent", {{"ttyS0", kReservedSlot, Entry::kTypeUnreadable}}, std::nullopt},
    {"ReservedSlotWithoutTypeIsAbsent", {{"ttyS0", kReservedSlot, Entry::kNoType}}, std::nullopt},
    {"ReservedSlotWithUartIsPresent", {{"ttyS3", kReservedSlot, Entry::kType4}}, 4},
    {"TypeZeroIsAbsentOnAnyDevice", {{"ttyS1", kPnp, Entry::kType4}, {"ttyS5", kPnp, Entry::kType0}}, 2},
    {"UnreadableTypeOnRealUartIsPresent", {{"ttyS4", kPnp, Entry::kTypeUnreadable}}, 5},
    {"ReservedSlotLinkWithTrailingSlashesIsStillAReservedSlot",
     {{"ttyS0", "../../../serial8250//", Entry::kNoType}, {"ttyS1", "../../../serial8250/", Entry::kType0}},
     std::nullopt},
    {"TypeThatIsAFifoDoesNotBlockAndCountsAsUnreadable",
     {{"ttyS2", kPnp, Entry::kTypeFifo}, {"ttyS3", kReservedSlot, Entry::kTypeFifo}},
     3},
    {"DanglingDeviceLinkCounts", {{"ttyUSB7", "../../../nowhere/at/all", Entry::kNoType}}, 40},
    {"NamesOutsideTheTableAreIgnored",
     {{"ttyACM32", kUsb, Entry::kNoType}, {"ttyS16", kPnp, Entry::kType4}, {"ttyAMA16", kPl011, Entry::kNoType},
      {"ttyUSB1", kUsb, Entry::kNoType}, {"rfcomm0", kUsb, Entry::kNoType}},
     34},
    {"HighestNumberInTable", {{"ttyACM31", kUsb, Entry::kNoType}, {"ttyS0", kPnp, Entry::kType4}}, 96},
};

class PosixDiscovery : public testing::TestWithParam<DiscoveryCase> {};

TEST_P(PosixDiscovery, SelectsTheHighestPresentPort) {
    TempDir sys;
    // The temporary directory stands where /sys/class/tty would be.
    Build(sys.path, GetParam().entries);
    PosixPlatform platform(sys.path, "/dev");
    EXPECT_EQ(SelectComPort(platform), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(FixtureTrees, PosixDiscovery, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<DiscoveryCase>& param) {
                             return std::string(param.param.name);
                         });

TEST(PosixDevicePath, IsTheTtyUnderTheDevRoot) {
    PosixPlatform platform("/nonexistent", "/fixture/dev");
    // COM65 maps to ttyACM0 and COM1 to ttyS0, each joined to the dev root with a single slash.
    EXPECT_EQ(platform.DevicePath(65), "/fixture/dev/ttyACM0");
    EXPECT_EQ(platform.DevicePath(1), "/fixture/dev/ttyS0");
}

TEST(PosixDiscovery, MissingSysfsRootMeansNoPort) {
    // A tree root that does not exist yields no port rather than an error.
    PosixPlatform platform("/nonexistent/sys/class/tty", "/dev");
    EXPECT_EQ(SelectComPort(platform), std::nullopt);
}

}  // namespace
