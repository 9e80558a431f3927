#include "LaunchPacer.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace {

constexpr std::uint64_t kSecond = 1000;
constexpr std::uint64_t kStuck = 50;  // a run that heard the pattern at once

std::vector<std::uint64_t> WaitsAfter(LaunchPacer& pacer, const std::vector<std::uint64_t>& listened) {
    std::vector<std::uint64_t> waits;
    for (const std::uint64_t ms : listened) waits.push_back(pacer.AfterLaunch(ms));
    return waits;
}

TEST(LaunchPacer, AStuckDeviceIsServedAFewTimesThenEverMoreRarely) {
    LaunchPacer pacer;
    const std::vector<std::uint64_t> listened(10, kStuck);
    EXPECT_EQ(WaitsAfter(pacer, listened), (std::vector<std::uint64_t>{
                                               0, 0, 0, 30 * kSecond, 60 * kSecond, 120 * kSecond, 240 * kSecond,
                                               480 * kSecond, 600 * kSecond, 600 * kSecond}));
    EXPECT_EQ(pacer.HoldOffLine(), "the device keeps signalling: 10 windows in a row; the next run waits 600 s");
}

TEST(LaunchPacer, PressesASecondOrTwoApartEachOpenTheirWindow) {
    LaunchPacer pacer;
    EXPECT_EQ(WaitsAfter(pacer, {300 * kSecond, 1 * kSecond, 2 * kSecond}), (std::vector<std::uint64_t>{0, 0, 0}));
    EXPECT_EQ(pacer.AfterLaunch(kSecond), 30 * kSecond);
    EXPECT_EQ(pacer.HoldOffLine(), "the device keeps signalling: 4 windows in a row; the next run waits 30 s");
}

TEST(LaunchPacer, OneQuietRunServesTheDeviceAsUsualAgain) {
    LaunchPacer pacer;
    WaitsAfter(pacer, {kStuck, kStuck, kStuck, kStuck, kStuck});  // held off twice
    // Just short of quiet: still held off, for longer.
    EXPECT_EQ(pacer.AfterLaunch(LaunchPacer::kQuietMs - 1), 120 * kSecond);
    // A run that listened long enough: the count starts afresh, and the
    // first wait is the short one again.
    EXPECT_EQ(WaitsAfter(pacer, {LaunchPacer::kQuietMs, kStuck, kStuck, kStuck}),
              (std::vector<std::uint64_t>{0, 0, 0, 30 * kSecond}));
}

}  // namespace
