"""The service on a real kernel: a 16550 UART on the ISA bus and on PCI, and
a USB serial adapter plugged in and pulled out, with what QEMU saw the
guest do to the UART as the witness of the line settings."""
import rig
from rig import BANNER, FIRST, SECOND, ServiceRun, counts, launches

PATTERN = "121"
LINE_9600_8N1 = (9600, "N", 8, 1)
OTHER_LINE = "115200 cs7 parenb -parodd cstopb"
OTHER_LINE_IN_TRACE = (115200, "E", 7, 2)
DTR_RTS = 0x03


def header(port, path):
    return BANNER + [f"[Debug] Selected port {port}", f"[Debug] Filename : {path}",
                     "[Debug] opening serial port successful"]


class Uart(rig.OnOneMachine):
    """One machine: the ISA UART is ttyS0 with the legacy slots ttyS1 to
    ttyS3 empty; later a PCI UART is plugged into slot ttyS1."""

    def play_pattern_to(self, user, port, path, line):
        machine = self.machine
        # The port is left at other settings, which the kernel keeps for the
        # next open: the service's own settings then show in QEMU's trace.
        machine.sh(f"stty -F {path} {OTHER_LINE}")
        mark = machine.trace_mark()
        run = ServiceRun(machine, user).wait_listening()
        line.play(PATTERN)
        self.assertEqual(run.wait_exit(), 0, run.lines())

        lines = run.lines()
        self.assertEqual(lines[:len(header(port, path))], header(port, path))
        listening = lines[len(header(port, path)):]
        # Reads that time out before the device speaks repeat the buffer's 0.
        self.assertEqual(listening[-5:], [counts(0, 0), counts(1, 1), FIRST, SECOND, counts(0, 0)])
        self.assertEqual(set(listening[:-5]) - {counts(0, 0)}, set())
        self.assertEqual(run.stderr(), "")
        home = f"/home/{user}" if user else "/root"
        self.assertEqual(launches(machine)[-1], f"{user or 'root'} {home}")
        return machine.uart_trace(mark)

    def assert_line_set_up(self, trace):
        """Opened at the settings it was left with, with DTR and RTS raised
        by the kernel; then set to 9600 8N1; then DTR and RTS dropped and
        never raised again; nothing ever transmitted."""
        events = trace.events
        self.assertEqual(trace.of("transmit"), [], "the service writes nothing to the port")
        opened = events.index(("settings", OTHER_LINE_IN_TRACE))
        set_up = events.index(("settings", LINE_9600_8N1), opened)
        raised = [i for i, (kind, value) in enumerate(events) if kind == "modem" and value & DTR_RTS == DTR_RTS]
        self.assertTrue(raised and opened < raised[0] < set_up, events)
        drops = [i for i, (kind, value) in enumerate(events[set_up:], set_up)
                 if kind == "modem" and value & DTR_RTS == 0]
        self.assertTrue(drops, f"DTR and RTS are dropped after the line is set: {events}")
        self.assertEqual([i for i in raised if i > drops[0]], [], events)

    def test_1_legacy_slots_are_empty_and_type_is_readable_by_all(self):
        slots = self.machine.sh("for t in ttyS0 ttyS1 ttyS2 ttyS3; do "
                                "echo $t $(runuser -u otto -- cat /sys/class/tty/$t/type) "
                                "$(basename $(readlink /sys/class/tty/$t/device)); done").splitlines()
        self.assertEqual(slots[1:], ["ttyS1 0 serial8250", "ttyS2 0 serial8250", "ttyS3 0 serial8250"])
        self.assertNotEqual(slots[0].split()[1], "0")

    def test_2_isa_uart_chosen_over_empty_slots_as_dialout_user(self):
        trace = self.play_pattern_to("tess", 1, "/dev/ttyS0", self.machine.uart)
        self.assert_line_set_up(trace)

    def test_3_isa_uart_as_root(self):
        trace = self.play_pattern_to(None, 1, "/dev/ttyS0", self.machine.uart)
        self.assert_line_set_up(trace)

    def test_4_a_stream_that_never_completes_launches_nothing(self):
        machine = self.machine
        before = len(launches(machine))
        run = ServiceRun(machine, "tess").wait_listening()
        machine.uart.play("1" + "2" * 10 + "1", 0.5)
        self.assertEqual(run.stop(), 143)  # ended by the test's SIGTERM
        listening = run.lines()[len(header(1, "/dev/ttyS0")):]
        while listening[0] == counts(0, 0) and listening[1] == counts(0, 0):
            listening.pop(0)  # reads that timed out before the device spoke
        played = [counts(0, 0)] + [counts(n, n) for n in range(1, 11)] + [FIRST, counts(10, 0)]
        self.assertEqual(listening[:len(played)], played)
        # The silence after the last "1" repeats it: each repetition fails too.
        rest = listening[len(played):]
        self.assertGreaterEqual(len(rest), 2)
        self.assertEqual(rest, [FIRST, counts(10, 0)] * (len(rest) // 2) + rest[len(rest) // 2 * 2:])
        self.assertNotIn(SECOND, listening)
        self.assertEqual(len(launches(machine)), before)

    def test_5_pci_uart_plugged_in_is_chosen(self):
        tty = self.machine.add_pci_uart()
        self.assertEqual(tty, "ttyS1")  # the PCI card takes the first empty legacy slot
        trace = self.play_pattern_to("tess", 2, "/dev/ttyS1", self.machine.pci_line.connect())
        self.assert_line_set_up(trace)


class Adapter(rig.OnOneMachine):
    """A USB serial adapter (FTDI, ttyUSB0 = COM33) plugged in and pulled out."""

    def test_pulled_while_listening_then_put_back(self):
        machine = self.machine
        line = machine.plug_adapter()
        self.assertEqual(machine.sh("stat -c '%U:%G %a' /dev/ttyUSB0").strip(), "root:dialout 660")

        run = ServiceRun(machine, "tess", strace=True).wait_listening()
        self.assertEqual(run.lines()[3:5], ["[Debug] Selected port 33", "[Debug] Filename : /dev/ttyUSB0"])

        # While it holds the port, a second instance cannot take it, as the
        # same user or as root.
        for user in ("tess", None):
            second = ServiceRun(machine, user)
            self.assertEqual(second.wait_exit(), 255)
            self.assertEqual(second.lines()[-2:], ["[Debug] Error in opening serial port",
                                                   "[Debug] Failed to set serial timeouts"])

        machine.pull_adapter()
        self.assertEqual(run.wait_exit(), 255)
        self.assertEqual(run.lines()[-1], "[Debug] Error reading serial port")
        calls = run.strace().splitlines()
        opened = [c for c in calls if 'openat(AT_FDCWD, "/dev/ttyUSB0"' in c]
        self.assertEqual(len(opened), 1, calls)
        fd = opened[0].rsplit("=", 1)[1].strip()
        closes = [c for c in calls[calls.index(opened[0]):] if f"close({fd})" in c]
        self.assertEqual(len(closes), 1, "the port is closed once")

        machine.plug_adapter()
        run = ServiceRun(machine, "tess").wait_listening()
        line.play(PATTERN)
        self.assertEqual(run.wait_exit(), 0, run.lines())
        self.assertEqual(run.lines()[-3:], [FIRST, SECOND, counts(0, 0)])
        self.assertEqual(launches(machine)[-1], "tess /home/tess")



class ConsoleOnASecondUart(rig.OnOneMachine):
    """A server's layout: the ISA UART ttyS0, and the kernel's console on a
    second 16550, ttyS1, which ranks higher."""

    boot_options = {"console_uart": True}

    def test_the_console_is_never_chosen(self):
        machine = self.machine
        self.assertEqual(machine.sh("cat /sys/class/tty/ttyS1/console /sys/class/tty/ttyS0/console").split(),
                         ["Y", "N"])
        self.assertNotEqual(machine.sh("cat /sys/class/tty/ttyS1/type").strip(), "0")
        run = ServiceRun(machine, "tess").wait_listening()
        self.assertEqual(run.lines()[:len(header(1, "/dev/ttyS0"))], header(1, "/dev/ttyS0"))
        # (A getty may hold the console; the service must not.)
        def holders(device):
            return machine.sh(f"for pid in $(fuser {device} 2>/dev/null); do ps -o comm= -p $pid; done").split()

        self.assertNotIn("tandrel-service", holders("/dev/ttyS1"))
        self.assertIn("tandrel-service", holders("/dev/ttyS0"))
        self.assertEqual(run.stop(), 143)


if __name__ == "__main__":
    rig.main()
