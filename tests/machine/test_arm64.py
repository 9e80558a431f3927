"""The arm64 build on a real arm64 kernel: Debian's, on QEMU's `virt` board,
whose PL011 (ttyAMA0) is the board's own UART, with a USB serial adapter
plugged in beside it and the unit test programs run there too; then the
arm64 .deb in a booted arm64 Debian, with a user in front on a seat.

  TANDREL_ARM64_BUILD    the arm64 build tree (the service, the test programs)
  TANDREL_PACKAGES       where the arm64 .deb is
  TANDREL_MACHINE_CACHE  where the kernel, initramfs and disk image are kept
"""
import atexit
import os
import shutil
import sys
import tempfile
import time
import unittest

import rig
import test_package
from arm64machine import Arm64Images, Arm64Machine
from rig import BANNER, FIRST, SECOND, ServiceRun, counts, harness, launches

BUILD = os.environ.get("TANDREL_ARM64_BUILD", "")
DEB = os.path.join(os.environ.get("TANDREL_PACKAGES", ""),
                   f"tandrel-service_{os.environ.get('TANDREL_VERSION', '')}_arm64.deb")
PROGRAMS = {"tandrel-service": "tandrel-service", "core_tests": "tests/core_tests",
            "posix_platform_tests": "tests/posix_platform_tests"}
TOOLS = ["qemu-system-aarch64", "mmdebstrap", "debootstrap", "mke2fs", "cpio", "xz", "gzip"]

# The PL011's registers (offsets) and what the service must leave in them:
# 9600 baud at the 24 MHz clock of `virt` (24e6 / (16 x (156 + 16/64))),
# 8 data bits, FIFO, no parity, one stop bit.
DR, IBRD, FBRD, LCR_H, CR = 0x00, 0x24, 0x28, 0x2C, 0x30
CR_DTR, CR_RTS = 0x400, 0x800

_images = None
_share = None


def share():
    global _share
    if _share is None:
        _share = tempfile.mkdtemp(prefix="tandrel-arm64-share-")
        atexit.register(shutil.rmtree, _share, True)
        os.chmod(_share, 0o755)
        for name, path in PROGRAMS.items():
            shutil.copy(os.path.join(BUILD, path), os.path.join(_share, name))
        shutil.copy(DEB, os.path.join(_share, "tandrel-service.deb"))
        os.makedirs(os.path.join(_share, "standin"))
        with open(os.path.join(_share, "standin", "xdg-open"), "w") as f:
            f.write(rig.STAND_IN_XDG_OPEN)
        for root, dirs, files in os.walk(_share):
            for name in dirs + files:
                os.chmod(os.path.join(root, name), 0o755)
    return _share


class OnArm64(unittest.TestCase):
    boot_options = {}
    memory = 768

    @classmethod
    def setUpClass(cls):
        global _images
        if _images is None:
            started = time.monotonic()
            cache = os.environ.get("TANDREL_MACHINE_CACHE") or os.path.join(rig.HERE, "..", "..", "build", "machine")
            _images = Arm64Images(cache)
            print(f"arm64 images ready in {time.monotonic() - started:.1f} s", file=sys.stderr)
        cls.machine = Arm64Machine(_images, share(), memory=cls.memory, **cls.boot_options)
        print(f"arm64 machine booted in {cls.machine.boot_seconds:.1f} s", file=sys.stderr)
        cls.machine.sh(": >/tmp/launches && chmod 666 /tmp/launches")

    @classmethod
    def tearDownClass(cls):
        cls.machine.stop()


def header(port, path):
    return BANNER + [f"[Debug] Selected port {port}", f"[Debug] Filename : {path}",
                     "[Debug] opening serial port successful"]


class Pl011AndAdapter(OnArm64):
    def test_1_the_pl011_is_set_up_and_the_pattern_recognised(self):
        machine = self.machine
        self.assertEqual(machine.sh("readlink /sys/class/tty/ttyAMA0/device; cat /sys/class/tty/ttyAMA0/console")
                         .split(), ["../../../9000000.pl011", "N"])
        # Left at other settings, which the kernel keeps for the next open:
        # the service's own then show in QEMU's trace.
        machine.sh("stty -F /dev/ttyAMA0 115200 cs7 parenb cstopb")
        mark = machine.trace_mark()
        run = ServiceRun(machine).wait_listening()
        machine.uart.play("121")
        self.assertEqual(run.wait_exit(), 0, run.lines())
        lines = run.lines()
        self.assertEqual(lines[:len(header(17, "/dev/ttyAMA0"))], header(17, "/dev/ttyAMA0"))
        self.assertEqual(lines[-5:], [counts(0, 0), counts(1, 1), FIRST, SECOND, counts(0, 0)])
        self.assertEqual(run.stderr(), "")
        self.assertEqual(launches(machine)[-1].split()[0], "root")

        # Opened at the settings it was left with, DTR and RTS raised by the
        # kernel; set to 9600 8N1; then DTR and RTS dropped, never raised
        # again; nothing ever transmitted.
        writes = machine.pl011_writes(mark)
        self.assertNotIn(DR, [offset for offset, _ in writes], "the service writes nothing to the port")
        raised = [i for i, (offset, value) in enumerate(writes)
                  if offset == CR and value & (CR_DTR | CR_RTS) == CR_DTR | CR_RTS]
        self.assertTrue(raised, f"the open raises DTR and RTS: {writes}")
        dropped = [i for i, (offset, value) in enumerate(writes)
                   if offset == CR and i > raised[0] and not value & (CR_DTR | CR_RTS)]
        self.assertTrue(dropped, f"the service drops DTR and RTS: {writes}")
        self.assertEqual([i for i in raised if i > dropped[0]], [], writes)
        line = dict(writes[:dropped[0]])
        self.assertEqual((line[IBRD], line[FBRD], line[LCR_H]), (156, 16, 0x70), writes)
        opened = dict(writes[:raised[0]])
        self.assertNotEqual((opened.get(IBRD), opened.get(LCR_H)), (156, 0x70), "opened at the other settings")

    def test_2_a_usb_adapter_is_chosen_over_the_pl011_pulled_and_put_back(self):
        machine = self.machine
        line = machine.plug_adapter()
        run = ServiceRun(machine).wait_listening()
        self.assertEqual(run.lines()[:len(header(33, "/dev/ttyUSB0"))], header(33, "/dev/ttyUSB0"))
        machine.pull_adapter()
        self.assertEqual(run.wait_exit(), 255)
        self.assertIn("tandrel-service: cannot read /dev/ttyUSB0", run.stderr())

        line = machine.plug_adapter()
        run = ServiceRun(machine).wait_listening()
        self.assertEqual(run.lines()[:len(header(33, "/dev/ttyUSB0"))], header(33, "/dev/ttyUSB0"))
        line.play("121")
        self.assertEqual(run.wait_exit(), 0, run.lines())
        machine.pull_adapter()

    def test_3_the_unit_test_programs_pass_on_the_arm64_kernel(self):
        for program in ("core_tests", "posix_platform_tests"):
            status, output = self.machine.run(f"cd /tmp && PATH=/bin /mnt/host/{program} --gtest_brief=1", 600)
            self.assertEqual(status, 0, output[-3000:])
            self.assertNotIn("SKIPPED", output, "nothing is skipped on a real kernel")


class ConsoleOnThePl011(OnArm64):
    """Booted with console=ttyAMA0, as a board with its serial console on."""

    boot_options = {"console_on_uart": True}

    def test_the_console_is_never_taken(self):
        machine = self.machine
        self.assertEqual(machine.sh("cat /sys/class/tty/ttyAMA0/console").strip(), "Y")
        run = ServiceRun(machine)
        self.assertEqual(run.wait_exit(), 255)
        self.assertIn("[Debug] No serial port found", run.lines())
        machine.plug_adapter()
        run = ServiceRun(machine).wait_listening()
        self.assertEqual(run.lines()[:len(header(33, "/dev/ttyUSB0"))], header(33, "/dev/ttyUSB0"))
        self.assertEqual(run.stop(), 143)


class DebianPackageOnArm64(OnArm64):
    """The arm64 .deb installed with apt in a booted arm64 Debian (systemd,
    udev, logind); a user logs in on a virtual terminal to a desktop whose
    sessions systemd manages, and the folder is opened by the real xdg-open."""

    boot_options = {"debian": True}
    memory = 1024

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        try:
            cls.desktop = test_package.Desktop(cls.machine)
        except Exception:
            cls.machine.stop()
            raise

    def service_holders(self, device):
        return self.machine.sh(f"for pid in $(fuser {device} 2>/dev/null); do ps -o user=,comm= -p $pid; done")

    def test_the_pl011_alone_is_chosen_then_an_adapter_takes_over_and_launches(self):
        desktop, machine = self.desktop, self.machine
        desktop.apt("install", test_package.DEB)
        desktop.log_in("tess", 2)
        # Nothing plugged: the board's own PL011 is the port.
        machine.wait_until("fuser /dev/ttyAMA0 >/dev/null 2>&1", 60, "tess's service holds ttyAMA0")
        self.assertEqual(self.service_holders("/dev/ttyAMA0").split(), ["tess", "tandrel-service"])

        # A USB adapter arrives: it outranks the PL011 and takes over.
        machine.plug_adapter()
        desktop.wait_holder("tess", timeout=60)
        machine.wait_until("! fuser /dev/ttyAMA0 >/dev/null 2>&1", 30, "the run on ttyAMA0 ends")
        machine.adapter_line.play("121")
        launch = test_package.wait_for_launches(machine, 1, timeout=60)[-1]
        self.assertEqual(launch[:3], ("tess", "/home/tess", ":2"))


if __name__ == "__main__":
    missing = [tool for tool in TOOLS if not shutil.which(tool)]
    if missing:
        harness.missing("not installed: " + ", ".join(missing))
    for path in PROGRAMS.values():
        if not os.path.exists(os.path.join(BUILD, path)):
            harness.missing(f"the arm64 build has no {path} ({BUILD or 'TANDREL_ARM64_BUILD unset'}): "
                            "cmake --preset arm64 && cmake --build --preset arm64")
    if not os.path.exists(DEB):
        harness.missing(f"the arm64 .deb is not built ({DEB}): tools/build-deb.sh arm64")
    if os.geteuid() != 0:
        harness.missing("unpacking Debian's arm64 kernel needs root")
    unittest.main(verbosity=2)
