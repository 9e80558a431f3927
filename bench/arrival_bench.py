"""A better port's arrival, on x86-64 and on arm64 side by side, each a
booted Debian under TCG with the .deb installed and a user logged in to the
systemd-managed stand-in desktop: the service holds the machine's own UART
(the PC's 16550, ttyS0; the arm64 board's PL011, ttyAMA0), then a USB serial
adapter is plugged in. Measured from the guest's clock: from the adapter's
device_add to /dev/ttyUSB0 appearing, and from the node to a new run of the
service holding it (the take-over: udev's announcement, tandrel-session's
choice, the unit's restart, the run's start and open).

TCG inflates every step many times over, the arm64 one more than x86's
(work inside the guest runs 1.1 to 1.9 times slower): the figures compare
the two architectures and show where the time goes, they are not a real
machine's.

  python3 bench/arrival_bench.py [ROUNDS]   (env as for tests/machine, plus
                                             TANDREL_ARM64_BUILD)
"""
import os
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "machine"))
sys.path.insert(0, HERE)

import rig  # noqa: E402
import test_arm64  # noqa: E402
import test_package  # noqa: E402
from machine_bench import plug_and_watch, summary  # noqa: E402


def take_overs(machine, builtin, rounds):
    desktop = test_package.Desktop(machine)
    desktop.apt("install", test_package.DEB)
    desktop.log_in("tess", 2)
    nodes, taken = [], []
    for _ in range(rounds):
        # The run on the machine's own UART (after a pull the unit failed:
        # started again by hand, as a re-plug would).
        desktop.user("tess", "systemctl --user restart tandrel-service")
        machine.wait_until(f"fuser {builtin} >/dev/null 2>&1", 60, f"the service holds {builtin}")
        plugged, node, held = plug_and_watch(machine, timeout=60)
        nodes.append((node - plugged) * 1000)
        taken.append((held - node) * 1000)
        machine.pull_adapter()
    return nodes, taken


def main():
    rounds = int(sys.argv[1]) if len(sys.argv) > 1 else 5
    results = {}
    started = time.monotonic()
    machine = rig.boot(isa_uart=True)
    try:
        results["x86-64 (pc, 16550 ttyS0)"] = take_overs(machine, "/dev/ttyS0", rounds)
    finally:
        machine.stop()
    test_arm64.OnArm64.boot_options = {"debian": True}
    test_arm64.OnArm64.memory = 1024
    test_arm64.OnArm64.setUpClass()
    try:
        results["arm64 (virt, PL011 ttyAMA0)"] = take_overs(test_arm64.OnArm64.machine, "/dev/ttyAMA0", rounds)
    finally:
        test_arm64.OnArm64.tearDownClass()
    for name, (nodes, taken) in results.items():
        print(f"{name}: device_add to /dev/ttyUSB0: {summary(nodes, rounds)}")
        print(f"{name}: /dev/ttyUSB0 to the new run holding it (take-over): {summary(taken, rounds)}")
    print(f"in {time.monotonic() - started:.0f} s")


if __name__ == "__main__":
    main()
