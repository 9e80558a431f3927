"""On the booted Debian of tests/machine, with the .deb installed and a user
logged in on a virtual terminal to the systemd-managed stand-in desktop:

  - with no serial device, how often anything of the service is started
    (the unit's start and condition timestamps, over a minute);
  - from the USB serial adapter's device_add to /dev/ttyUSB0 appearing, and
    to the packaged unit's service holding the port (it takes the port just
    before its first read);
  - blind time after a launch: from sending a pattern to a new run holding
    the port, with a file manager whose opener hands off and exits, and with
    one that keeps xdg-open running as long as it is open.

Software emulation (TCG) inflates everything; the differences are the
service's share. Guest times come from the guest's clock; a host event's
moment is the middle of two readings of it taken just before and after.

  python3 bench/machine_bench.py [ROUNDS]   (env as for tests/machine)
"""
import os
import statistics
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "machine"))

import rig  # noqa: E402
from test_package import DEB, Desktop, wait_for_launches  # noqa: E402

# Polls in the guest every 10 ms; prints the uptime when the node appears
# and when a tandrel-service process holds it.
WATCH_ARRIVAL = r"""
node=""; held=""
end=$(( $(date +%s) + 30 ))
while [ -z "$held" ] && [ $(date +%s) -lt $end ]; do
  if [ -z "$node" ] && [ -e /dev/ttyUSB0 ]; then node=$(cut -d' ' -f1 /proc/uptime); fi
  if [ -n "$node" ] && fuser /dev/ttyUSB0 >/dev/null 2>&1; then held=$(cut -d' ' -f1 /proc/uptime); fi
  sleep 0.01
done
echo "$node $held" >/tmp/watch.out
"""

# Polls every 5 ms for a holder of the port other than process $1; prints the
# uptime when one has it.
WATCH_NEXT_RUN = r"""
end=$(( $(date +%s) + 30 ))
while [ $(date +%s) -lt $end ]; do
  pid=$(fuser /dev/ttyUSB0 2>/dev/null | tr -d ' ')
  if [ -n "$pid" ] && [ "$pid" != "$1" ]; then cut -d' ' -f1 /proc/uptime >/tmp/watch.out; exit; fi
  sleep 0.005
done
"""

# A file manager whose opener hands off: it starts the window in the
# background and returns, so xdg-open exits at once.
HANDING_OFF = r"""#!/bin/sh
sleep infinity </dev/null >/dev/null 2>&1 &
printf '%s %s - - - %s\n' "$(id -un)" "$1" $! >>/tmp/launches
"""


def summary(values, rounds):
    return (f"median {statistics.median(values):.0f} ms, range {min(values):.0f} to {max(values):.0f} "
            f"({rounds} rounds, VM under TCG)")


def host_moment(machine, action):
    before = machine.uptime()
    action()
    after = machine.uptime()
    return (before + after) / 2


def no_device_starts(machine, desktop, seconds=60):
    """Counts the starts of the service's unit (each would log "Starting", a
    skipped one "being skipped") with the unit's own log level opened up to
    info for the count."""
    machine.sh("mkdir -p /etc/systemd/user/tandrel-service.service.d && printf '[Service]\\nLogLevelMax=info\\n' "
               ">/etc/systemd/user/tandrel-service.service.d/bench.conf")
    desktop.user("tess", "systemctl --user daemon-reload")
    since = desktop.now()
    time.sleep(seconds)
    starts = int(machine.sh(f"journalctl --no-pager -o cat --since @{since:.0f} _UID=$(id -u tess) "
                            "| grep -c -e 'Starting tandrel-service' -e 'tandrel-service.service.*being skipped'; true"))
    machine.sh("rm -r /etc/systemd/user/tandrel-service.service.d")
    desktop.user("tess", "systemctl --user daemon-reload")
    print(f"no device: the unit was started {starts} times in {seconds} s (starts per hour: {3600 * starts / seconds:.0f})")


def plug_and_watch(machine, timeout=40):
    """Plugs the adapter in; the guest's times (uptime, s) of the plug, of
    /dev/ttyUSB0 appearing and of a service holding it."""
    machine.sh("cat >/tmp/watch-arrival.sh <<'EOF'\n" + WATCH_ARRIVAL + "EOF\n"
               "rm -f /tmp/watch.out; setsid sh /tmp/watch-arrival.sh </dev/null >/dev/null 2>&1 &")
    machine.adapter_line.connect()
    plugged = host_moment(machine, lambda: machine.qmp.execute(
        "device_add", driver="usb-serial", id="adapter", bus="xhci.0", chardev="usb"))
    machine.wait_until("[ -s /tmp/watch.out ]", timeout, "the watch ends")
    node, held = (float(x) for x in machine.sh("cat /tmp/watch.out").split())
    return plugged, node, held


def arrival(machine, rounds):
    nodes, reading = [], []
    for _ in range(rounds):
        plugged, node, held = plug_and_watch(machine)
        nodes.append((node - plugged) * 1000)
        reading.append((held - plugged) * 1000)
        machine.pull_adapter()
    print(f"device_add to /dev/ttyUSB0: {summary(nodes, rounds)}")
    print(f"device_add to the service holding the port: {summary(reading, rounds)}")


def blind_times(machine, desktop, rounds):
    machine.sh("cat >/tmp/watch-next.sh <<'EOF'\n" + WATCH_NEXT_RUN + "EOF")
    times = []
    for _ in range(rounds):
        run = desktop.wait_holder("tess")
        time.sleep(0.5)  # the run has set the line up
        count = len(machine.sh("cat /tmp/launches").splitlines())
        machine.sh(f"rm -f /tmp/watch.out; setsid sh /tmp/watch-next.sh {run} </dev/null >/dev/null 2>&1 &")
        sent = host_moment(machine, lambda: machine.adapter_line.play("121"))
        machine.wait_until("[ -s /tmp/watch.out ]", 40, "a next run")
        wait_for_launches(machine, count + 1)
        times.append((float(machine.sh("cat /tmp/watch.out")) - sent) * 1000)
    return times


def main():
    rounds = int(sys.argv[1]) if len(sys.argv) > 1 else 5
    machine = rig.boot(isa_uart=False)
    try:
        desktop = Desktop(machine)
        desktop.apt("install", DEB)
        desktop.log_in("tess", 2)
        no_device_starts(machine, desktop)
        arrival(machine, rounds)

        machine.plug_adapter()
        print(f"blind time after a launch, xdg-open staying with the file manager: "
              f"{summary(blind_times(machine, desktop, rounds), rounds)}")
        machine.sh("cat >/home/tess/.local/bin/tandrel-test-fm <<'EOF'\n" + HANDING_OFF + "EOF")
        print(f"blind time after a launch, an opener that hands off: "
              f"{summary(blind_times(machine, desktop, rounds), rounds)}")
    finally:
        machine.stop()


if __name__ == "__main__":
    main()
