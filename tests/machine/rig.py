"""The test rig: a booted Debian with the service and its package, and the
verbs the machine tests are written in.

  TANDREL_SERVICE        the Linux tandrel-service to run in the guest
  TANDREL_DEB            the .deb to install in the guest
  TANDREL_MACHINE_CACHE  where the kernel, initramfs and disk image are kept
"""
import atexit
import os
import shutil
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "e2e"))

import harness  # noqa: E402
from harness import BANNER  # noqa: E402,F401
from images import Images  # noqa: E402
from machine import GuestError, Machine, quote  # noqa: E402,F401

TOOLS = ["qemu-system-x86_64", "mmdebstrap", "busybox", "cpio", "mke2fs", "apt-get", "dpkg-deb"]

# Stands in for xdg-open in the guest: notes who asked to open what, and
# leaves a stand-in file manager running, as a real one would.
STAND_IN_XDG_OPEN = """#!/bin/sh
sleep 3600 </dev/null >/dev/null 2>&1 &
printf '%s %s\\n' "$(id -un)" "$*" >>/tmp/launches
"""

FIRST = "[Debug] First recognition detected"
SECOND = "[Debug] Second recognition detected"


def counts(out, gap):
    return f"[Debug] OutCount : {out} - {gap}"


_images = None
_share = None


def share():
    """The folder the guest sees at /mnt/host: the service, the package and
    the stand-ins, made once per test run."""
    global _share
    if _share is None:
        _share = tempfile.mkdtemp(prefix="tandrel-share-")
        atexit.register(shutil.rmtree, _share, True)
        os.chmod(_share, 0o755)
        shutil.copy(harness.binary("TANDREL_SERVICE"), os.path.join(_share, "tandrel-service"))
        deb = os.environ.get("TANDREL_DEB", "")
        if deb and os.path.exists(deb):
            shutil.copy(deb, os.path.join(_share, "tandrel-service.deb"))
        old = os.environ.get("TANDREL_OLD_DEB", "")
        if old and os.path.exists(old):
            shutil.copy(old, os.path.join(_share, "tandrel-service-old.deb"))
        standin = os.path.join(_share, "standin")
        os.makedirs(standin)
        with open(os.path.join(standin, "xdg-open"), "w") as f:
            f.write(STAND_IN_XDG_OPEN)
        for root, dirs, files in os.walk(_share):
            for name in dirs + files:
                os.chmod(os.path.join(root, name), 0o755)
    return _share


def boot(**options):
    """A freshly booted machine (the images are built on first use)."""
    global _images
    missing = [tool for tool in TOOLS if not shutil.which(tool)]
    if missing:
        harness.missing("not installed: " + ", ".join(missing))
    if os.geteuid() != 0:
        harness.missing("building the machine's disk image needs root")
    if _images is None:
        cache = os.environ.get("TANDREL_MACHINE_CACHE") or os.path.join(HERE, "..", "..", "build", "machine")
        started = time.monotonic()
        _images = Images(cache)
        print(f"images ready in {time.monotonic() - started:.1f} s", file=sys.stderr)
    machine = Machine(_images, share(), **options)
    print(f"booted in {machine.boot_seconds:.1f} s", file=sys.stderr)
    machine.sh("install -m 0666 /dev/null /tmp/launches")
    return machine


class OnOneMachine(unittest.TestCase):
    """Test cases that share one booted machine, in the order of their names."""

    boot_options = {}

    @classmethod
    def setUpClass(cls):
        cls.machine = boot(**cls.boot_options)

    @classmethod
    def tearDownClass(cls):
        cls.machine.stop()


class ServiceRun:
    """One run of the service in the guest, in the background, as `user`
    (root by default), its trace and standard error kept in files."""

    serial = 0

    def __init__(self, machine, user=None, program="/mnt/host/tandrel-service", strace=False):
        ServiceRun.serial += 1
        self.machine = machine
        self.base = f"/tmp/run{ServiceRun.serial}"
        env = "env PATH=/mnt/host/standin:/usr/bin:/bin"
        if user:
            env = f"runuser -u {user} -- {env} HOME=/home/{user}"
        if strace:
            program = f"strace -f -qq -e trace=openat,close,ioctl,flock -o {self.base}.strace {program}"
        machine.sh(f"setsid sh -c '{env} {program} >{self.base}.out 2>{self.base}.err & "
                   f"echo $! >{self.base}.pid; wait $!; echo $? >{self.base}.status' "
                   f"</dev/null >/dev/null 2>&1 &")

    def wait_listening(self, timeout=30):
        """Returns once the port is open and set up and the first read waits."""
        self.machine.wait_until(f"grep -q -e 'opening serial port successful' -e 'Failed' -e 'No serial' "
                                f"{self.base}.out 2>/dev/null", timeout, "the service listens")
        return self

    def wait_exit(self, timeout=30):
        self.machine.wait_until(f"[ -s {self.base}.status ]", timeout, "the service ends")
        return int(self.machine.sh(f"cat {self.base}.status"))

    def stop(self):
        self.machine.sh(f"kill $(cat {self.base}.pid) 2>/dev/null; true")
        return self.wait_exit()

    def lines(self):
        return self.machine.sh(f"cat {self.base}.out").split("\n")[:-1]

    def stderr(self):
        return self.machine.sh(f"cat {self.base}.err")

    def strace(self):
        return self.machine.sh(f"cat {self.base}.strace")


def launches(machine):
    return machine.sh("cat /tmp/launches").splitlines()


def wait_for_launches(machine, count, timeout=30):
    machine.wait_until(f"[ $(wc -l </tmp/launches) -ge {count} ]", timeout, f"{count} launches")
    return launches(machine)


def main():
    unittest.main(verbosity=2)
