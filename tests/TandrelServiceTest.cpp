/*
 * Drives RunTandrelService and SelectComPort against a FakePlatform, where each test sets the
 * present ports, scripted reads and success flags. It then compares the exit status, the captured
 * output and error lines, and the platform's recorded calls. RunWith gathers a run's results into
 * an Outcome. PortFive leaves 5 as the only present number, so every run built on it selects port
 * 5 and opens fake:COM5. The flow tests cover a full run, timeouts and flushing; a table of
 * failure cases checks that each failing step ends with -1 and closes an opened port exactly once;
 * the last tests fix how port numbers are probed and chosen.
 */
#include "TandrelService.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "CapturedOutput.h"
#include "FakePlatform.h"

namespace {

using Lines = std::vector<std::string>;

// Every run's output starts with these three lines, the last one empty; WithBanner puts them in
// front of the lines a test expects after them.
const Lines kBanner = {"Tandrel-Win64  v0.1", "Copyright (C) 2026 The Tandrel developers", ""};

Lines WithBanner(const Lines& rest) {
    Lines all = kBanner;
    all.insert(all.end(), rest.begin(), rest.end());
    return all;
}

// What one run of the service leaves behind: its exit status and its output and error streams,
// each split into lines.
struct Outcome {
    int status;
    Lines lines;
    Lines errors;
};

// Each call makes fresh capture streams, so lines from an earlier run never reach the next
// Outcome.
Outcome RunWith(FakePlatform& platform) {
    CapturedOutput out;
    CapturedOutput errors;
    const int status = RunTandrelService(platform, out.stream(), errors.stream());
    return {status, out.Lines(), errors.Lines()};
}

// With 5 as the only present number, SelectComPort settles on 5 and the device path becomes
// fake:COM5, which the expected lines and calls below rely on.
FakePlatform PortFive() {
    FakePlatform platform;
    platform.present = {5};
    return platform;
}

TEST(ServiceFlow, WholeRunOnPortFive) {
    FakePlatform platform = PortFive();
    // One byte per read call; in the expected lines the first '1' leaves the count at 0, the '2'
    // raises it to 1, and the last '1' gives both recognitions and then 0 - 0 before the launch.
    platform.reads = {FakePlatform::Byte('1'), FakePlatform::Byte('2'), FakePlatform::Byte('1')};
    const Outcome run = RunWith(platform);
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.lines, WithBanner({
                             "[Debug] Selected port 5",
                             "[Debug] Filename : fake:COM5",
                             "[Debug] opening serial port successful",
                             "[Debug] OutCount : 0 - 0",
                             "[Debug] OutCount : 1 - 1",
                             "[Debug] First recognition detected",
                             "[Debug] Second recognition detected",
                             "[Debug] OutCount : 0 - 0",
                         }));
    // Setup goes open, timeouts, settings; the launch comes after the last read, and the port is
    // closed only after the launch.
    EXPECT_EQ(platform.calls, (Lines{"open fake:COM5", "timeouts", "settings", "read", "read", "read", "launch",
                                     "close"}));
    EXPECT_EQ(run.errors, Lines{});
}

TEST(ServiceFlow, TimeoutFeedsThePreviousByteAgain) {
    FakePlatform platform = PortFive();
    // Before any byte arrives the buffer holds 0; after the "2" two timeouts
    // repeat it and count it twice more.
    platform.reads = {FakePlatform::Timeout(), FakePlatform::Byte('1'), FakePlatform::Timeout(),
                      FakePlatform::Byte('2'), FakePlatform::Timeout(), FakePlatform::Timeout(),
                      FakePlatform::Byte('1')};
    const Outcome run = RunWith(platform);
    EXPECT_EQ(run.status, 0);
    // Skips the three banner lines and the three port setup lines, leaving only what the reads
    // produced.
    const Lines trace(run.lines.begin() + 6, run.lines.end());
    EXPECT_EQ(trace, (Lines{
                         "[Debug] OutCount : 0 - 0",
                         "[Debug] OutCount : 0 - 0",
                         "[Debug] First recognition detected",
                         "[Debug] OutCount : 0 - 0",
                         "[Debug] OutCount : 1 - 1",
                         "[Debug] OutCount : 2 - 2",
                         "[Debug] OutCount : 3 - 3",
                         "[Debug] First recognition detected",
                         "[Debug] Second recognition detected",
                         "[Debug] OutCount : 0 - 0",
                     }));
}

TEST(ServiceFlow, EverythingWrittenReachesTheOutputBeforeEachWait) {
    FakePlatform platform = PortFive();
    // A burst of bytes taken from the device together, a timeout, then the
    // completing bytes in a second burst.
    platform.reads = {FakePlatform::Byte('1'),     FakePlatform::Queued('2'), FakePlatform::Queued('x'),
                      FakePlatform::Queued('2'),   FakePlatform::Timeout(),   FakePlatform::Byte('2'),
                      FakePlatform::Queued('1')};
    CapturedOutput out;
    // The fake checks this stream for unflushed text, so it has to be the very stream the service
    // writes its lines to.
    platform.watched = out.stream();
    // Errors go straight to stderr here, since only the output stream is examined.
    const int status = RunTandrelService(platform, out.stream(), stderr);
    EXPECT_EQ(status, 0);
    // Three entries, as many as the Byte and Timeout reads in the script; the Queued bytes add
    // none.
    EXPECT_EQ(platform.flushedBeforeWaiting, (std::vector<bool>{true, true, true}));
    const Lines lines = out.Lines();
    // Traced: '1' gives 0, '2' gives 1, 'x' leaves 1, '2' gives 2, the timeout repeats that '2'
    // for 3, the second burst's '2' gives 4, and its '1' gives both recognitions and then 0.
    EXPECT_EQ(Lines(lines.begin() + 6, lines.end()),
              (Lines{"[Debug] OutCount : 0 - 0", "[Debug] OutCount : 1 - 1", "[Debug] OutCount : 1 - 1",
                     "[Debug] OutCount : 2 - 2", "[Debug] OutCount : 3 - 3", "[Debug] OutCount : 4 - 4",
                     "[Debug] First recognition detected", "[Debug] Second recognition detected",
                     "[Debug] OutCount : 0 - 0"}));
}

TEST(ServiceFlow, TheLastLinesAreOutBeforeTheLaunch) {
    // The launch may take a while; the recognition lines do not wait for it.
    struct LaunchWatcher : FakePlatform {
        // Set when the launch is called, from whether everything written to the watched stream had
        // been flushed by that moment.
        bool flushedAtLaunch = false;
        bool LaunchFileManager() override {
            flushedAtLaunch = EverythingFlushed(watched);
            // Reports success so the run still ends with status 0 and only the flush state is
            // under test.
            return true;
        }
    } platform;
    platform.present = {5};
    platform.reads = {FakePlatform::Byte('1'), FakePlatform::Queued('2'), FakePlatform::Queued('1')};
    CapturedOutput out;
    platform.watched = out.stream();
    EXPECT_EQ(RunTandrelService(platform, out.stream(), stderr), 0);
    EXPECT_TRUE(platform.flushedAtLaunch);
}

// One failing path: arrange spoils a single step of the PortFive platform, and the remaining
// fields are what that path must leave behind.
struct FailureCase {
    const char* name;
    // A plain function pointer; the captureless lambdas in the table convert to it.
    void (*arrange)(FakePlatform&);
    Lines tail;          // the lines after the banner
    int closes;          // the port is closed once wherever it was opened
    bool launched;
    Lines errors;        // what the error stream says: nothing when there is no port
};

// Lets GoogleTest print a case by its name instead of dumping its bytes.
void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }

const FailureCase kFailures[] = {
    {"NoPortPresent", [](FakePlatform& p) { p.present.clear(); }, {"[Debug] No serial port found"}, 0, false, {}},
    {"OpenFails",
     [](FakePlatform& p) { p.opens = false; },
     {"[Debug] Selected port 5", "[Debug] Filename : fake:COM5", "[Debug] Error in opening serial port",
      "[Debug] Failed to set serial timeouts"},
     0,
     false,
     {"tandrel-service: cannot open fake:COM5: reason of open fake:COM5"}},
    {"TimeoutsFail",
     [](FakePlatform& p) { p.timeoutsSet = false; },
     {"[Debug] Selected port 5", "[Debug] Filename : fake:COM5", "[Debug] opening serial port successful",
      "[Debug] Failed to set serial timeouts"},
     1,
     false,
     {"tandrel-service: cannot set the timeouts of fake:COM5: reason of timeouts"}},
    {"SettingsFail",
     [](FakePlatform& p) { p.settingsSet = false; },
     {"[Debug] Selected port 5", "[Debug] Filename : fake:COM5", "[Debug] opening serial port successful",
      "[Debug] Failed to set serial settings"},
     1,
     false,
     {"tandrel-service: cannot set the line settings of fake:COM5: reason of settings"}},
    {"ReadFails",
     [](FakePlatform& p) { p.reads = {FakePlatform::Byte('1'), FakePlatform::Failure(), FakePlatform::Byte('1')}; },
     {"[Debug] Selected port 5", "[Debug] Filename : fake:COM5", "[Debug] opening serial port successful",
      "[Debug] OutCount : 0 - 0", "[Debug] Error reading serial port"},
     1,
     false,
     {"tandrel-service: cannot read fake:COM5: reason of read"}},
    {"LaunchFails",
     [](FakePlatform& p) {
         // A full recognition sequence, so the run reaches the launch before failing there.
         p.reads = {FakePlatform::Byte('1'), FakePlatform::Byte('2'), FakePlatform::Byte('1')};
         p.launches = false;
     },
     {"[Debug] Selected port 5", "[Debug] Filename : fake:COM5", "[Debug] opening serial port successful",
      "[Debug] OutCount : 0 - 0", "[Debug] OutCount : 1 - 1", "[Debug] First recognition detected",
      "[Debug] Second recognition detected", "[Debug] OutCount : 0 - 0", "[Debug] Failed to open the file manager"},
     1,
     true,
     {"tandrel-service: cannot open the file manager: reason of launch"}},
};

class ServiceFailure : public testing::TestWithParam<FailureCase> {};

TEST_P(ServiceFailure, WritesItsLinesClosesOnceAndEndsWithMinusOne) {
    const FailureCase& c = GetParam();
    FakePlatform platform = PortFive();
    c.arrange(platform);
    const Outcome run = RunWith(platform);
    EXPECT_EQ(run.status, -1);
    EXPECT_EQ(run.lines, WithBanner(c.tail));
    EXPECT_EQ(run.errors, c.errors);
    EXPECT_EQ(platform.closes, c.closes);
    // Wherever the port was opened, closing is the last platform call, even after a failed launch.
    if (c.closes) {
        EXPECT_EQ(platform.calls.back(), "close");
    }
    // Only the LaunchFails case gets as far as starting the file manager.
    EXPECT_EQ(std::count(platform.calls.begin(), platform.calls.end(), "launch"), c.launched ? 1 : 0);
}

// Each generated test is named after its case's name field.
INSTANTIATE_TEST_SUITE_P(Paths, ServiceFailure, testing::ValuesIn(kFailures),
                         [](const testing::TestParamInfo<FailureCase>& param) { return std::string(param.param.name); });

TEST(ServiceFlow, OpenFailureMakesNoFurtherPortCall) {
    FakePlatform platform = PortFive();
    platform.opens = false;
    RunWith(platform);
    // A failed open ends the run before any timeout, settings, read or close call reaches the
    // platform.
    EXPECT_EQ(platform.calls, (Lines{"open fake:COM5"}));
}

struct SelectionCase {
    std::set<int> present;
    std::optional<int> expected;
};

TEST(SelectComPort, ChoosesTheHighestPresentNumberUpTo254) {
    // Numbers from 0 to 254 count, 0 included; 255 and above are passed over even when present, so
    // {3, 255, 300} picks 3 and {255} alone gives no port.
    const SelectionCase cases[] = {
        {{1, 3, 7}, 7}, {{0, 254}, 254}, {{42}, 42}, {{0}, 0}, {{}, std::nullopt}, {{3, 255, 300}, 3}, {{255}, std::nullopt},
    };
    for (const SelectionCase& c : cases) {
        FakePlatform platform;
        platform.present = c.present;
        EXPECT_EQ(SelectComPort(platform), c.expected) << "present ports: " << testing::PrintToString(c.present);
    }
}

// The probe is a full sweep with no early exit and nothing kept between calls: finding 7 does not
// stop it, and the second call walks 0 to 254 again before returning 9.
TEST(SelectComPort, ProbesEveryNumberFrom0To254InOrderOnEveryCall) {
    FakePlatform platform;
    platform.present = {7};
    // 255 entries, 0 through 254 in ascending order.
    std::vector<int> expected(255);
    for (int n = 0; n <= 254; ++n) expected[static_cast<size_t>(n)] = n;
    SelectComPort(platform);
    EXPECT_EQ(platform.probed, expected);
    platform.probed.clear();
    platform.present = {9};
    EXPECT_EQ(SelectComPort(platform), 9);
    EXPECT_EQ(platform.probed, expected);
}

}  // namespace
