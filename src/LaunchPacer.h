#pragma once

#include <cstdint>
#include <string>

// Keeps a device that keeps signalling (a button held down, a bouncing
// contact, a faulty device) from flooding the desktop with windows. Each run
// of the service ends with one launch; whatever starts the next run (the
// Windows launcher, the Linux session helper) asks this how long to wait
// first.
//
// A run that listened kQuietMs or more before the pattern came found the
// device quiet: its window starts a fresh count. Windows whose runs heard
// the pattern sooner are counted in a row, and each of them is served at
// once up to kWindowsInARow, so that a user who presses the button a few
// times a second or two apart gets every window. Past that the next run
// waits: kFirstHoldOffMs at first, twice as long for every later run that
// again hears the pattern within kQuietMs, at most kLongestHoldOffMs. A
// stuck device thus opens 5 windows in its first minute, then ever fewer,
// down to one every 10 minutes; one that stops is served as usual again
// after one quiet run.
class LaunchPacer {
public:
    static constexpr int kWindowsInARow = 4;
    static constexpr std::uint64_t kQuietMs = 30 * 1000;
    static constexpr std::uint64_t kFirstHoldOffMs = 30 * 1000;
    static constexpr std::uint64_t kLongestHoldOffMs = 10 * 60 * 1000;

    // A run ended with a launch after listening `listenedMs`. Returns how
    // long to wait before the next run: 0 to start it at once.
    std::uint64_t AfterLaunch(std::uint64_t listenedMs);

    // The line to log when AfterLaunch asked for a wait: "the device keeps
    // signalling: 4 windows in a row; the next run waits 30 s".
    std::string HoldOffLine() const;

private:
    int windowsInARow = 0;
    std::uint64_t holdOffMs = 0;  // the last wait asked for; 0 after a quiet run
};
