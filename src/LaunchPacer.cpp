/*
 * AfterLaunch keeps the run count and the last wait between calls; a quiet run clears both before
 * counting, and HoldOffLine reports the same two values.
 */
#include "LaunchPacer.h"

#include <algorithm>

std::uint64_t LaunchPacer::AfterLaunch(std::uint64_t listenedMs) {
    if (listenedMs >= kQuietMs) {
        windowsInARow = 0;
        holdOffMs = 0;
    }
    if (++windowsInARow < kWindowsInARow) return 0;
    // The waits run 30 s, 60, 120, 240 and 480, then stay at 600 s, because doubling 480 s gives
    // 960 s, which is past kLongestHoldOffMs.
    holdOffMs = holdOffMs == 0 ? kFirstHoldOffMs : std::min(holdOffMs * 2, kLongestHoldOffMs);
    return holdOffMs;
}

std::string LaunchPacer::HoldOffLine() const {
    return "the device keeps signalling: " + std::to_string(windowsInARow) + " windows in a row; the next run waits " +
           std::to_string(holdOffMs / 1000) + " s";
}
