"""On the booted Debian of tests/machine, with the .deb installed and a user's
graphical session running: from the USB serial adapter's device_add to
/dev/ttyUSB0 appearing, and to the packaged unit's service holding the port
(it takes the port just before its first read). Software emulation (TCG)
inflates both; the difference is the service's share (udev, the user manager,
the start of the run).

  python3 bench/machine_bench.py [ROUNDS]   (env as for tests/machine)
"""
import os
import statistics
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "machine"))

import rig  # noqa: E402
from test_package import DEB, Desktop  # noqa: E402

# Polls in the guest every 10 ms; prints the uptime when the node appears
# and when a tandrel-service process holds it.
WATCH = r"""
node=""; held=""
end=$(( $(date +%s) + 30 ))
while [ -z "$held" ] && [ $(date +%s) -lt $end ]; do
  if [ -z "$node" ] && [ -e /dev/ttyUSB0 ]; then node=$(cut -d' ' -f1 /proc/uptime); fi
  if [ -n "$node" ] && fuser /dev/ttyUSB0 >/dev/null 2>&1; then held=$(cut -d' ' -f1 /proc/uptime); fi
  sleep 0.01
done
echo "$node $held" >/tmp/watch.out
"""


def main():
    rounds = int(sys.argv[1]) if len(sys.argv) > 1 else 5
    machine = rig.boot(isa_uart=False)
    try:
        desktop = Desktop(machine)
        desktop.user_manager("tess")
        desktop.apt("install", DEB)
        desktop.log_in("tess")
        machine.sh("cat >/tmp/watch.sh <<'EOF'\n" + WATCH + "EOF")
        nodes, reading = [], []
        for _ in range(rounds):
            machine.sh("rm -f /tmp/watch.out; setsid sh /tmp/watch.sh </dev/null >/dev/null 2>&1 &")
            # The guest's clock at the moment of device_add, from the
            # readings just before and just after it.
            before = machine.uptime()
            machine.adapter_line.connect()
            machine.qmp.execute("device_add", driver="usb-serial", id="adapter", bus="xhci.0", chardev="usb")
            after = machine.uptime()
            plugged = (before + after) / 2
            machine.wait_until("[ -s /tmp/watch.out ]", 40, "the watch ends")
            node, held = (float(x) for x in machine.sh("cat /tmp/watch.out").split())
            nodes.append((node - plugged) * 1000)
            reading.append((held - plugged) * 1000)
            machine.pull_adapter()
        print(f"device_add to /dev/ttyUSB0: median {statistics.median(nodes):.0f} ms, "
              f"range {min(nodes):.0f} to {max(nodes):.0f} ({rounds} rounds, VM under TCG)")
        print(f"device_add to the service holding the port: median {statistics.median(reading):.0f} ms, "
              f"range {min(reading):.0f} to {max(reading):.0f} ({rounds} rounds, VM under TCG)")
    finally:
        machine.stop()


if __name__ == "__main__":
    main()
