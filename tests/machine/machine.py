"""A booted Debian in QEMU (software emulation, no network) and what the
tests do with it:

  machine = Machine(images, share)  boots; `share` is seen read-only at /mnt/host
  machine.sh("cmd")                 runs a shell command in the guest as root
  machine.uart                      the 16550's far end (ttyS0 in the guest)
  machine.plug_adapter()            a USB serial adapter (FTDI, ttyUSB0) plugged in
  machine.pull_adapter()            ... and pulled out
  machine.add_pci_uart()            a PCI 16550 plugged into a running machine
  machine.uart_trace()              what QEMU saw the guest do to its UARTs

The console (hvc0) is logged to a file; commands go through a virtio port
to the rig's agent (guest/tandrel-agent). The guest's disk is a throwaway
snapshot of the cached image.
"""
import base64
import json
import os
import re
import shlex
import shutil
import socket
import subprocess
import tempfile
import time

BOOT_TIMEOUT = 300


class GuestError(AssertionError):
    pass


class Line:
    """The device's end of one of the guest's serial ports: a socket QEMU serves."""

    def __init__(self, path):
        self.path = path
        self.sock = None

    def connect(self):
        if self.sock is None:
            self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            self.sock.connect(self.path)
        return self

    def play(self, *steps):
        """Sends bytes (str or bytes) and pauses (numbers, in seconds) in order."""
        self.connect()
        for step in steps:
            if isinstance(step, (int, float)):
                time.sleep(step)
            else:
                self.sock.sendall(step.encode() if isinstance(step, str) else step)

    def received(self, timeout=0.2):
        """Whatever the guest sent on the line within `timeout`."""
        self.connect()
        self.sock.settimeout(timeout)
        data = b""
        try:
            while True:
                chunk = self.sock.recv(4096)
                if not chunk:
                    break
                data += chunk
        except socket.timeout:
            pass
        return data

    def close(self):
        if self.sock:
            self.sock.close()
            self.sock = None


class Qmp:
    def __init__(self, path):
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.connect(path)
        self.file = self.sock.makefile("rwb")
        self.events = []
        self._read()  # greeting

        self.execute("qmp_capabilities")

    def _read(self):
        line = self.file.readline()
        if not line:
            raise GuestError("QMP closed")
        return json.loads(line)

    def close(self):
        self.file.close()
        self.sock.close()

    def execute(self, command, **arguments):
        self.file.write(json.dumps({"execute": command, "arguments": arguments}).encode() + b"\n")
        self.file.flush()
        while True:
            reply = self._read()
            if "event" in reply:
                self.events.append(reply)
            elif "error" in reply:
                raise GuestError(f"QMP {command}: {reply['error']}")
            else:
                return reply.get("return")

    def wait_event(self, name, timeout=30, **data):
        deadline = time.monotonic() + timeout
        while True:
            for event in self.events:
                if event["event"] == name and all(event.get("data", {}).get(k) == v for k, v in data.items()):
                    self.events.remove(event)
                    return event
            left = deadline - time.monotonic()
            if left <= 0:
                raise GuestError(f"no QMP event {name} {data}")
            self.sock.settimeout(left)
            try:
                self.events.append(self._read())
            except socket.timeout:
                pass
            finally:
                self.sock.settimeout(None)


class Machine:
    # What QEMU traces of the UARTs, as the witness of the line settings.
    TRACE_EVENTS = ("serial_update_parameters", "serial_write")

    def __init__(self, images, share, memory=768, **options):
        self.dir = tempfile.mkdtemp(prefix="tandrel-machine-")
        self.console_log = os.path.join(self.dir, "console.log")
        self.trace_log = os.path.join(self.dir, "uart-trace.log")
        sockets = {name: os.path.join(self.dir, name) for name in ("control", "qmp", "uart", "usb", "pci")}
        command = self.qemu_command(images, share, memory, sockets, **options)
        for event in self.TRACE_EVENTS:
            command += ["-trace", f"enable={event}"]
        command += ["-D", self.trace_log]
        with open(os.path.join(self.dir, "qemu.err"), "wb") as errors:
            self.process = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                            stderr=errors)
        self.uart = Line(sockets["uart"])
        self.adapter_line = Line(sockets["usb"])
        self.pci_line = Line(sockets["pci"])
        self._next_id = 0
        self.boot_seconds = None
        self.control = None
        try:
            started = time.monotonic()
            self._wait_for_socket(sockets["qmp"])
            self.qmp = Qmp(sockets["qmp"])
            self._connect_agent(sockets["control"])
            self.state = self.booted()
            self.boot_seconds = time.monotonic() - started
        except Exception:
            self.stop()
            raise

    def qemu_command(self, images, share, memory, sockets, isa_uart=True, console_uart=False):
        """An x86-64 PC: the console on a virtio console, the guest's disk a
        throwaway snapshot of the image."""
        return [
            "qemu-system-x86_64", "-nodefaults", "-nic", "none", "-display", "none", "-no-reboot",
            "-m", str(memory), "-smp", "1",
            "-kernel", images.kernel, "-initrd", images.initramfs,
            # With `console_uart` the kernel's console is also a second 16550
            # (ttyS1, whose far end only a log file sees), as on a server
            # booted with console=ttyS1.
            "-append", ("console=ttyS1,9600 " if console_uart else "")
            + "console=hvc0 root=/dev/vda rw quiet panic=-1 systemd.show_status=0 net.ifnames=0",
            "-drive", f"file={images.disk},if=virtio,format=raw,snapshot=on",
            *self.rig_devices("virtio-serial", share, sockets),
            # The 16550 on the ISA bus (0x3F8, found through ACPI PnP): the
            # only serial port at boot, unless the machine has none. The console stays off the UARTs, so
            # QEMU's trace of them is the tests' alone.
            *(["-chardev", f"socket,id=uart,path={sockets['uart']},server=on,wait=off",
               "-serial", "chardev:uart"] if isa_uart else []),
            *(["-chardev", f"file,id=consoleuart,path={os.path.join(self.dir, 'uart-console.log')}",
               "-serial", "chardev:consoleuart"] if console_uart else []),
            # The adapter's and the PCI card's lines exist from the start; the
            # devices come and go over QMP.
            "-chardev", f"socket,id=usb,path={sockets['usb']},server=on,wait=off",
            "-chardev", f"socket,id=pci,path={sockets['pci']},server=on,wait=off",
            "-device", "qemu-xhci,id=xhci",
        ]

    def rig_devices(self, virtio_serial, share, sockets):
        """What the rig itself needs of any machine: the console on a virtio
        console (logged to a file), the agent's port, QMP and the share."""
        return [
            "-device", virtio_serial,
            "-chardev", f"file,id=console,path={self.console_log}",
            "-device", "virtconsole,chardev=console",
            "-chardev", f"socket,id=control,path={sockets['control']},server=on,wait=off",
            "-device", "virtserialport,chardev=control,name=tandrel.control",
            "-qmp", f"unix:{sockets['qmp']},server=on,wait=off",
            "-virtfs", f"local,path={share},mount_tag=host,security_model=none,readonly=on",
        ]

    def booted(self):
        """Tests meet the machine as a user would: booted, udev settled."""
        return self.run("systemctl is-system-running --wait", BOOT_TIMEOUT)[1].strip()

    # -- plumbing ---------------------------------------------------------

    def _wait_for_socket(self, path, timeout=30):
        deadline = time.monotonic() + timeout
        while not os.path.exists(path):
            if self.process.poll() is not None or time.monotonic() > deadline:
                raise GuestError(f"QEMU did not start: {self._tail('qemu.err')}")
            time.sleep(0.05)

    def _connect_agent(self, path):
        self._wait_for_socket(path)
        self.control = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.control.connect(path)
        self.control_file = self.control.makefile("rwb")
        self.control.settimeout(BOOT_TIMEOUT)
        try:
            while True:
                line = self.control_file.readline()
                if line.strip() == b"READY":
                    break
                if not line:
                    raise GuestError(f"the guest stopped while booting:\n{self.console()[-3000:]}")
        except socket.timeout:
            raise GuestError(f"the guest did not boot in {BOOT_TIMEOUT} s:\n{self.console()[-3000:]}")

    def _tail(self, name):
        try:
            with open(os.path.join(self.dir, name), errors="replace") as f:
                return f.read()[-2000:]
        except OSError:
            return ""

    def console(self):
        with open(self.console_log, errors="replace") as f:
            return f.read()

    def stop(self):
        if self.process.poll() is None:
            try:
                self.qmp.execute("quit")
            except Exception:
                pass
            try:
                self.process.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        for line in (self.uart, self.adapter_line, self.pci_line):
            line.close()
        if getattr(self, "qmp", None):
            self.qmp.close()
        if self.control:
            self.control_file.close()
            self.control.close()
        shutil.rmtree(self.dir, ignore_errors=True)

    # -- commands in the guest ---------------------------------------------

    def run(self, command, timeout=120):
        """Runs `command` with sh as root; returns (status, output)."""
        self._next_id += 1
        request = f"{self._next_id} {base64.b64encode(command.encode()).decode()}\n"
        self.control.settimeout(timeout)
        self.control_file.write(request.encode())
        self.control_file.flush()
        output = b""
        try:
            while True:
                line = self.control_file.readline().decode().strip()
                if not line:
                    raise GuestError("the agent went away")
                if line == f"BEGIN {self._next_id}":
                    output = base64.b64decode(self.control_file.readline().strip())
                elif line.startswith(f"END {self._next_id} "):
                    return int(line.split()[2]), output.decode(errors="replace")
        except socket.timeout:
            raise GuestError(f"{command!r} did not finish in {timeout} s")

    def sh(self, command, timeout=120):
        """Runs `command`; its output, or a failure that shows it."""
        status, output = self.run(command, timeout)
        if status != 0:
            raise GuestError(f"{command!r} exited with {status}:\n{output}")
        return output

    def wait_until(self, condition, timeout=30, what=None):
        """Waits until the shell `condition` succeeds in the guest."""
        status, output = self.run(
            f"end=$(( $(date +%s) + {int(timeout)} )); "
            f"until {condition}; do [ $(date +%s) -ge $end ] && exit 1; sleep 0.05; done", timeout + 30)
        if status != 0:
            what = what() if callable(what) else what
            raise GuestError(f"not within {timeout} s: {what or condition}\n{output}")

    def uptime(self):
        return float(self.sh("cut -d' ' -f1 /proc/uptime"))

    # -- hardware ----------------------------------------------------------

    def plug_adapter(self):
        """Plugs the USB serial adapter in; returns when /dev/ttyUSB0 is there."""
        # QEMU's adapter attaches to the bus only while its line has a far end.
        self.adapter_line.connect()
        self.qmp.execute("device_add", driver="usb-serial", id="adapter", bus="xhci.0", chardev="usb")
        self.wait_until("[ -c /dev/ttyUSB0 ]", what="/dev/ttyUSB0 appears")
        return self.adapter_line

    def pull_adapter(self):
        """Pulls the adapter out; returns when the guest has let it go."""
        self.qmp.execute("device_del", id="adapter")
        self.qmp.wait_event("DEVICE_DELETED", device="adapter")
        self.wait_until("[ ! -e /dev/ttyUSB0 ]", what="/dev/ttyUSB0 goes")

    def add_pci_uart(self):
        """Plugs a PCI 16550 card in (ACPI hot plug); returns its tty name."""
        before = set(self.sh("ls /sys/bus/pci/devices").split())
        self.qmp.execute("device_add", driver="pci-serial", id="pciuart", chardev="pci", bus="pci.0")
        self.wait_until("ls /sys/bus/pci/devices/*/tty 2>/dev/null | grep -q ttyS", what="the PCI UART's tty")
        tty = self.sh("ls /sys/bus/pci/devices/*/tty").split()[-1]
        assert set(self.sh("ls /sys/bus/pci/devices").split()) != before
        return tty

    # -- what QEMU saw -----------------------------------------------------

    def trace_mark(self):
        """A place in QEMU's UART trace; uart_trace(mark) reads what follows it."""
        try:
            return os.path.getsize(self.trace_log)
        except OSError:
            return 0

    def uart_trace(self, mark=0):
        with open(self.trace_log, errors="replace") as f:
            f.seek(mark)
            return UartTrace(f.read())


class UartTrace:
    """QEMU's serial trace events in order: ("settings", (baud, parity, data,
    stop)) when the line settings change, ("modem", value) for each write of
    the modem control register, ("transmit", byte) for each byte written to
    the transmit register."""

    def __init__(self, text):
        self.events = []
        divisor_latch = False
        for line in text.splitlines():
            match = re.search(r"serial_update_parameters baudrate=(\d+) parity='(\w)' data=(\d+) stop=(\d+)", line)
            if match:
                self.events.append(("settings", (int(match[1]), match[2], int(match[3]), int(match[4]))))
                continue
            match = re.search(r"serial_write .*addr 0x([0-9a-f]+) val 0x([0-9a-f]+)", line)
            if not match:
                continue
            address, value = int(match[1], 16), int(match[2], 16)
            if address == 3:  # line control: bit 7 turns offsets 0 and 1 into the divisor
                divisor_latch = bool(value & 0x80)
            elif address == 4:
                self.events.append(("modem", value))
            elif address == 0 and not divisor_latch:
                self.events.append(("transmit", value))

    def of(self, kind):
        return [value for event, value in self.events if event == kind]


def quote(text):
    return shlex.quote(text)
