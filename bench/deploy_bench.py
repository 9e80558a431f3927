"""The service as packaged: its user unit under a contained systemd user
manager (the .deb's own files), and the Windows launcher under Wine. Prints
one JSON object per measure, like the other benchmarks.

  deploy_bench.py --deb PATH --windows-build DIR [--short]

Blind time: from the completing byte of a pattern (the recognition line
follows it within a fraction of a millisecond) to the moment a new run has
the port: its lock under the Linux unit, its open descriptor under Wine.
Both start the next run at once, before a test could tell its set-up from
the last one's; the run sets the line up right after. The no-device loop:
with the device unplugged, runs per second and the CPU time they and the
manager take. Under Wine also: service starts with no port, and a port's
arrival to the service's start. A stuck device: the windows a device that
keeps sending the pattern opens in its first minute.
"""
import argparse
import json
import os
import shutil
import statistics
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))

import harness  # noqa: E402
import usermanager  # noqa: E402
from wine import WinePrefix  # noqa: E402

PATTERN = b"121"


def summarise(name, values, unit="ms"):
    values = sorted(values)
    at = lambda q: values[round(q * (len(values) - 1))]  # noqa: E731
    return {"measure": name, "unit": unit, "median": statistics.median(values), "p99": at(0.99),
            "min": values[0], "max": values[-1], "rounds": len(values)}


def lock_holder(path):
    """The process holding an flock on `path`, from /proc/locks; None if none."""
    inode = os.stat(path).st_ino
    with open("/proc/locks") as f:
        for entry in f:
            fields = entry.split()
            if fields[1] == "FLOCK" and fields[5].rsplit(":", 1)[-1] == str(inode):
                return fields[4]
    return None


# Four windows in a row are served at once, then the device is held off
# (see src/LaunchPacer.h): the blind time is measured three launches at a
# time, each three after a run that listened long enough to count as quiet.
IN_A_ROW = 3
QUIET = 31


def blind_times_by_holder(line, launches, holder, rounds, timeout=30):
    """The same, for a runner that starts the next run at once: the next run
    is seen when a new process (`holder()`) has the port."""
    times = []
    harness.wait_until(holder, timeout, "no run holds the line", step=0.001)
    time.sleep(0.5)  # the first run sets the line up
    for round in range(rounds):
        if round % IN_A_ROW == 0 and launches() > 0:
            time.sleep(QUIET)
        before, current = launches(), holder()
        line.send(PATTERN)
        sent = time.monotonic()
        harness.wait_until(lambda: launches() > before, timeout, "no launch")
        harness.wait_until(lambda: holder() not in (None, current), timeout, "no next run", step=0.001)
        times.append((time.monotonic() - sent) * 1000)
        time.sleep(0.5)  # and the next one
    return times


def windows_with_a_stuck_device(line, launches, seconds):
    """Windows opened per minute by a device that keeps sending the pattern
    (ten times a second), from a quiet start."""
    time.sleep(QUIET)
    before = launches()
    device = harness.KeepsSignalling(line, PATTERN)
    time.sleep(seconds)
    device.stop()
    return 60 * (launches() - before) / seconds


CPUACCT = "/sys/fs/cgroup/cpuacct"


class CpuMeter:
    """CPU time of this process and all it starts (the manager, the journal,
    every run of the service), from a cpuacct group of its own: exact to the
    nanosecond, where /proc counts in clock ticks."""

    def __init__(self):
        self.group = os.path.join(CPUACCT, f"tandrel-bench-{os.getpid()}")
        os.makedirs(self.group)
        with open(os.path.join(self.group, "cgroup.procs"), "w") as f:
            f.write(str(os.getpid()))

    def seconds(self):
        with open(os.path.join(self.group, "cpuacct.usage")) as f:
            return int(f.read()) / 1e9

    def close(self):
        with open(os.path.join(CPUACCT, "cgroup.procs"), "w") as f:
            f.write(str(os.getpid()))
        os.rmdir(self.group)


def linux(deb, short):
    manager = usermanager.UserManager(deb)
    meter = CpuMeter()
    rows = []
    try:
        line = manager.plug()
        manager.start()
        manager.login()
        times = blind_times_by_holder(line, lambda: len(manager.launches()), lambda: lock_holder(line.slave),
                                      2 if short else 10)
        rows.append(summarise("blind time after a launch: Linux user unit", times))
        manager.opener_stays()
        times = blind_times_by_holder(line, lambda: len(manager.launches()), lambda: lock_holder(line.slave),
                                      2 if short else 10)
        rows.append(summarise("blind time after a launch: Linux user unit, xdg-open staying open", times))
        rows.append({"measure": "stuck device: windows in its first minute (Linux user unit)", "unit": "/min",
                     "value": windows_with_a_stuck_device(line, lambda: len(manager.launches()), 60)})

        manager.unplug(line)
        time.sleep(2)  # the run that saw the hang-up is over
        restarts = int(manager.show("NRestarts"))
        cpu = meter.seconds()
        start = time.monotonic()
        time.sleep(5 if short else 30)
        elapsed = time.monotonic() - start
        runs = int(manager.show("NRestarts")) - restarts
        cpu = meter.seconds() - cpu
        rows.append({"measure": "no-device loop: runs per second (Linux user unit)", "unit": "/s",
                     "value": runs / elapsed})
        rows.append({"measure": "no-device loop: CPU share of one core (service runs, user manager, journal)",
                     "unit": "%", "value": 100 * cpu / elapsed})
        if runs:
            rows.append({"measure": "no-device loop: CPU time per run", "unit": "ms", "value": 1000 * cpu / runs})
    finally:
        manager.stop()
        meter.close()
    return rows


def wine(windows_build, short):
    recorder = os.path.join(windows_build, "tests", "tandrel-record-start.exe")
    prefix = WinePrefix(start_recorder=recorder)
    folder = prefix.path + "-installed"
    os.makedirs(folder)
    launcher = os.path.join(folder, "tandrel-launcher.exe")
    shutil.copy(os.path.join(windows_build, "tandrel-launcher.exe"), folder)
    line = harness.PtyLine()
    try:
        # No port: the launcher waits; a recorder in the service's place
        # notes every start. Then a port is defined and announced (as
        # test_wine.py does), and the recorder notes the service's start.
        # (Wine gives a port defined that way no serial driver, so the real
        # service could not set it up.)
        shutil.copy(recorder, os.path.join(folder, "tandrel-service.exe"))
        prefix.pin_ports({})
        started = time.monotonic()
        subprocess.Popen(["wine", launcher], env=prefix.env(), stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                         stderr=subprocess.DEVNULL)
        service_starts = lambda: sum(1 for s in prefix.starts() if s[0].lower().endswith("tandrel-service.exe"))  # noqa: E731,E501
        time.sleep(5 if short else 60)
        rows = [{"measure": "no-port wait: service starts per hour (Windows launcher under Wine)", "unit": "/h",
                 "value": 3600 * service_starts() / (time.monotonic() - started)}]
        arrived = time.monotonic()
        subprocess.Popen(["wine", os.path.join(windows_build, "tests", "tandrel-notify-arrival.exe"), "COM5",
                          "\\??\\unix" + line.slave.replace("/", "\\")], env=prefix.env(),
                         stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        harness.wait_until(service_starts, 30, "the arrival started no service", step=0.001)
        rows.append({"measure": "port arrival to the service's start (Windows launcher under Wine)", "unit": "ms",
                     "value": (time.monotonic() - arrived) * 1000})

        # Blind time: the real service on a port Wine maps at its start.
        prefix.quiet("wineserver", "-k")
        prefix.quiet("wineserver", "-w")
        shutil.copy(os.path.join(windows_build, "tandrel-service.exe"), folder)
        prefix.pin_ports({"COM5": line.slave})
        subprocess.Popen(["wine", launcher], env=prefix.env(), stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                         stderr=subprocess.DEVNULL)
        explorer = lambda: sum(1 for s in prefix.starts() if len(s) == 3 and s[1] == "explorer")  # noqa: E731
        service = lambda: (harness.holders(line.slave) or [None])[-1]  # noqa: E731
        times = blind_times_by_holder(line, explorer, service, 2 if short else 5, timeout=60)
        rows.append(summarise("blind time after a launch: Windows launcher under Wine", times))
        rows.append({"measure": "stuck device: windows in its first minute (Windows launcher under Wine)",
                     "unit": "/min", "value": windows_with_a_stuck_device(line, explorer, 60)})
        return rows
    finally:
        line.hangup()
        prefix.close()
        shutil.rmtree(folder, ignore_errors=True)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--deb", required=True)
    parser.add_argument("--windows-build", required=True)
    parser.add_argument("--short", action="store_true")
    args = parser.parse_args()
    for row in linux(args.deb, args.short) + wine(args.windows_build, args.short):
        print(json.dumps(row), flush=True)


if __name__ == "__main__":
    usermanager.contained(__file__, sys.argv[1:])
    main()
