"""A 64-bit ARM machine in QEMU (software emulation, no network): Debian's
arm64 kernel on the `virt` board, reached by the same agent as the x86
machine, with either a busybox initramfs as the whole system or a Debian 12
arm64 disk (systemd, udev, logind) booted from it.

  images = Arm64Images(cache)      the kernel and initramfs, built on first use
  images.debian_disk()             the Debian disk, built on first use
  machine = Arm64Machine(images, share, console_on_uart=False, debian=False)

The board's PL011 (ttyAMA0) is the device's line (`machine.uart`) unless
`console_on_uart`, when the kernel's console is on it as on a board booted
with console=ttyAMA0; the console is otherwise a virtio console. A USB
serial adapter (FTDI, ttyUSB0) plugs into a qemu-xhci controller.
"""
import glob
import os
import re
import shutil
import subprocess

from images import GUEST, digest, module_closure, pack_initramfs, run
from machine import Machine

HERE = os.path.dirname(os.path.abspath(__file__))
INIT = os.path.join(HERE, "arm64", "init")
# The target's C library and C++ runtime, as the cross toolchain ships them:
# the service and the test programs are linked against these.
TARGET_LIBS = "/usr/aarch64-linux-gnu/lib"
LIBS = ["ld-linux-aarch64.so.1", "libc.so.6", "libm.so.6", "libstdc++.so.6", "libgcc_s.so.1"]
MODULES = ["virtio_pci", "virtio_console", "9pnet_virtio", "9p", "xhci_pci", "usbserial", "ftdi_sio",
           "virtio_blk", "crc32c_generic", "ext4"]
PACKAGES = ["linux-image-arm64", "busybox-static"]
# The Debian disk: what a desktop user's machine has under the session, as
# on the x86 machine (its Xfce excepted), and the package's dependencies.
DISK_PACKAGES = ["systemd-sysv", "udev", "dbus", "dbus-user-session", "libpam-systemd", "kmod", "xdg-utils",
                 "passwd", "login", "procps", "init-system-helpers", "psmisc", "file", "libstdc++6", "libsystemd0"]


def debian_mirror():
    """The Debian mirror this machine's apt uses."""
    try:
        with open("/etc/apt/sources.list.d/debian.sources") as f:
            for line in f:
                if line.startswith("URIs:"):
                    return line.split()[1]
    except OSError:
        pass
    return "http://deb.debian.org/debian"


class Arm64Images:
    def __init__(self, cache):
        self.cache = cache
        os.makedirs(cache, exist_ok=True)
        self.root = self._root()
        self.version = os.listdir(os.path.join(self.root, "lib/modules"))[0]
        self.kernel = os.path.join(self.root, "boot", f"vmlinuz-{self.version}")
        self.initramfs = self._initramfs()

    def _root(self):
        """Debian's arm64 kernel and busybox, unpacked and nothing run: no
        emulation needed to make it."""
        root = os.path.join(self.cache, f"arm64-root-{digest(' '.join(PACKAGES))}")
        if os.path.isdir(os.path.join(root, "boot")):
            return root
        partial = root + ".partial"
        shutil.rmtree(partial, ignore_errors=True)
        run("mmdebstrap", "--quiet", "--variant=extract", "--architectures=arm64",
            "--include=" + ",".join(PACKAGES), "bookworm", partial)
        version = os.listdir(os.path.join(partial, "lib/modules"))[0]
        run("busybox", "depmod", "-b", partial, version)
        os.rename(partial, root)
        return root

    def debian_disk(self):
        """A Debian 12 arm64 disk image. Made without running any arm64 code
        on this machine: debootstrap unpacks the packages here (its first
        stage), then the arm64 machine itself, booted from the initramfs,
        installs them (the second stage) and sets the rig up in them."""
        name = f"arm64-disk-{self.version}-{digest(GUEST, ' '.join(DISK_PACKAGES))}.img"
        path = os.path.join(self.cache, name)
        if os.path.exists(path):
            return path
        tree = os.path.join(self.cache, "arm64-rootfs")
        shutil.rmtree(tree, ignore_errors=True)
        run("debootstrap", "--foreign", "--arch=arm64", "--variant=minbase", "--include=" + ",".join(DISK_PACKAGES),
            "bookworm", tree, debian_mirror(), stdout=subprocess.DEVNULL)
        shutil.copytree(os.path.join(self.root, "lib/modules"), os.path.join(tree, "lib/modules"), symlinks=True)
        shutil.copytree(GUEST, os.path.join(tree, "tmp/guest"))
        run("mke2fs", "-q", "-t", "ext4", "-L", "root", "-d", tree, path + ".partial", "3G")
        shutil.rmtree(tree)
        share = os.path.join(self.cache, "arm64-empty-share")
        os.makedirs(share, exist_ok=True)
        machine = Arm64Machine(self, share, disk=path + ".partial")
        try:
            # The second stage mounts /proc and /sys in the target itself and
            # lets them go when it is done.
            machine.sh("mkdir -p /target && mount -t ext4 /dev/vda /target && "
                       "mount --bind /dev /target/dev && "
                       "chroot /target /debootstrap/debootstrap --second-stage && "
                       "mount -t proc proc /target/proc && "
                       "chroot /target sh /tmp/guest/setup.sh && "
                       "rm -rf /target/var/cache/apt/archives/*.deb && "
                       "umount /target/proc /target/dev && umount /target && sync", timeout=3600)
        finally:
            machine.stop()
        for old in glob.glob(os.path.join(self.cache, "arm64-disk-*.img")):
            os.remove(old)
        os.rename(path + ".partial", path)
        return path

    def _modules(self):
        modules_dir = os.path.join(self.root, "lib/modules", self.version)
        return modules_dir, module_closure(modules_dir, MODULES)

    def _initramfs(self):
        modules_dir, modules = self._modules()
        libs = [os.path.realpath(os.path.join(TARGET_LIBS, lib)) for lib in LIBS]
        name = f"arm64-initramfs-{self.version}-{digest(INIT, GUEST, ' '.join(modules), ' '.join(libs))}.cpio.gz"
        path = os.path.join(self.cache, name)
        if os.path.exists(path):
            return path
        for old in glob.glob(os.path.join(self.cache, "arm64-initramfs-*.cpio.gz")):
            os.remove(old)
        tree = os.path.join(self.cache, "arm64-initramfs.tree")
        shutil.rmtree(tree, ignore_errors=True)
        for folder in ("bin", "dev", "proc", "sys", "modules", "lib", "etc"):
            os.makedirs(os.path.join(tree, folder))
        shutil.copy(os.path.join(self.root, "bin/busybox"), os.path.join(tree, "bin/busybox"))
        shutil.copy(INIT, os.path.join(tree, "init"))
        shutil.copy(os.path.join(GUEST, "tandrel-agent"), os.path.join(tree, "bin/tandrel-agent"))
        for lib, real in zip(LIBS, libs):
            shutil.copy(real, os.path.join(tree, "lib", lib))
        with open(os.path.join(tree, "etc/passwd"), "w") as f:
            f.write("root:x:0:0:root:/root:/bin/sh\n")
        with open(os.path.join(tree, "etc/group"), "w") as f:
            f.write("root:x:0:\ndialout:x:20:\n")
        for module in modules:
            # Debian compresses its modules; busybox's insmod takes them plain.
            target = os.path.join(tree, "modules", os.path.basename(module).split(".ko")[0] + ".ko")
            source = os.path.join(modules_dir, module)
            if source.endswith(".xz"):
                with open(target, "wb") as out:
                    subprocess.run(["xz", "-dc", source], check=True, stdout=out)
            else:
                shutil.copy(source, target)
        with open(os.path.join(tree, "modules.order"), "w") as f:
            f.write("\n".join(os.path.basename(m).split(".ko")[0] + ".ko" for m in modules) + "\n")
        for executable in ("init", "bin/busybox", "bin/tandrel-agent"):
            os.chmod(os.path.join(tree, executable), 0o755)
        pack_initramfs(tree, path)
        return path


class Arm64Machine(Machine):
    TRACE_EVENTS = ("pl011_write",)

    def qemu_command(self, images, share, memory, sockets, console_on_uart=False, debian=False, disk=None):
        """`debian`: boots the Debian disk (a throwaway snapshot of it);
        `disk`: a disk image the initramfs's system sees as /dev/vda."""
        self.debian = debian
        if debian:
            disk = images.debian_disk()
        drive = ["-drive", f"file={disk},if=virtio,format=raw,snapshot={'on' if debian else 'off'}"] if disk else []
        uart = (["-chardev", f"file,id=uart,path={os.path.join(self.dir, 'uart-console.log')}"] if console_on_uart
                else ["-chardev", f"socket,id=uart,path={sockets['uart']},server=on,wait=off"])
        return [
            "qemu-system-aarch64", "-machine", "virt", "-cpu", "cortex-a72", "-nodefaults", "-nic", "none",
            "-display", "none", "-no-reboot", "-m", str(memory), "-smp", "1",
            "-kernel", images.kernel, "-initrd", images.initramfs, *drive,
            "-append", ("console=ttyAMA0 " if console_on_uart else "") + "console=hvc0 quiet panic=-1"
            + (" root=/dev/vda rw systemd.show_status=0 net.ifnames=0" if debian else ""),
            *self.rig_devices("virtio-serial-pci", share, sockets),
            # The PL011, the board's own UART: ttyAMA0.
            *uart, "-serial", "chardev:uart",
            "-chardev", f"socket,id=usb,path={sockets['usb']},server=on,wait=off",
            "-chardev", f"socket,id=pci,path={sockets['pci']},server=on,wait=off",
            "-device", "qemu-xhci,id=xhci",
        ]

    def booted(self):
        return super().booted() if self.debian else "running"

    def pl011_writes(self, mark=0):
        """QEMU's trace of the guest's writes to the PL011 after `mark`, as
        (register offset, value) pairs."""
        with open(self.trace_log, errors="replace") as f:
            f.seek(mark)
            return [(int(m[1], 16), int(m[2], 16))
                    for m in re.finditer(r"pl011_write addr 0x([0-9a-f]+) value 0x([0-9a-f]+)", f.read())]
