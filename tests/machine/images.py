"""What the machine boots, built from Debian's packages and cached:

  kernel      Debian's linux-image for this machine's release (apt-get download)
  initramfs   busybox and the modules that mount the root filesystem
  disk.img    a Debian 12 root filesystem (mmdebstrap) with systemd, udev,
              dbus and logind, the kernel's modules and the rig's agent

Everything lands in one cache folder; a part is built again only when what
it is made of changes (its recipe is hashed into its name).
"""
import glob
import hashlib
import os
import shutil
import subprocess

HERE = os.path.dirname(os.path.abspath(__file__))
GUEST = os.path.join(HERE, "guest")
INITRAMFS = os.path.join(HERE, "initramfs")

# The image's packages. xdg-utils is the package's dependency, the rest is
# what a desktop user's machine has under the session (init, device
# manager, logins, the session bus, user managers), and strace to see what
# the service does with the port.
PACKAGES = [
    "systemd-sysv", "udev", "dbus", "dbus-user-session", "libpam-systemd", "kmod", "xdg-utils",
    "passwd", "login", "procps", "init-system-helpers", "psmisc", "strace",
    # A desktop that runs autostart entries and knows nothing of
    # graphical-session.target, on a virtual X server.
    "xfce4-session", "xvfb",
    # What xdg-open needs to tell a folder from a file, as a desktop has.
    "file",
]

# Module trees a test machine never needs (the image stays small).
UNNEEDED_MODULES = ["sound", "drivers/gpu", "drivers/media", "drivers/net/wireless", "drivers/infiniband",
                    "drivers/staging", "drivers/iio", "drivers/scsi", "drivers/md", "drivers/isdn",
                    "drivers/bluetooth", "net/wireless", "net/mac80211", "net/bluetooth", "fs/xfs", "fs/btrfs",
                    "fs/ocfs2", "fs/nfs", "fs/gfs2", "fs/cifs", "fs/smbfs", "fs/ceph"]

# What the initramfs loads, with what they need, to reach the root filesystem
# and the console.
BOOT_MODULES = ["virtio_pci", "virtio_blk", "virtio_console", "crc32c_generic", "ext4"]


def run(*command, **kw):
    return subprocess.run(list(command), check=True, stdin=subprocess.DEVNULL, **kw)


def digest(*parts):
    hasher = hashlib.sha256()
    for part in parts:
        if os.path.isdir(part):
            for root, dirs, files in sorted(os.walk(part)):
                dirs.sort()
                for name in sorted(files):
                    path = os.path.join(root, name)
                    hasher.update(os.path.relpath(path, part).encode())
                    with open(path, "rb") as f:
                        hasher.update(f.read())
        else:
            hasher.update(str(part).encode())
    return hasher.hexdigest()[:12]


def module_closure(modules_dir, names):
    """The files of the modules `names` under `modules_dir` (per its
    modules.dep), each after the ones it needs; built-in ones need none."""
    needs = {}
    with open(os.path.join(modules_dir, "modules.dep")) as f:
        for line in f:
            path, _, deps = line.partition(":")
            needs[path.strip()] = deps.split()
    by_name = {os.path.basename(p).split(".ko")[0].replace("-", "_"): p for p in needs}
    ordered = []

    def add(path):
        if path in ordered:
            return
        for dep in needs[path]:
            add(dep)
        ordered.append(path)

    for name in names:
        if name in by_name:
            add(by_name[name])
    return ordered


def pack_initramfs(tree, path):
    """Packs the folder `tree` as a gzip-compressed cpio archive at `path`
    (every file root's), then removes the folder."""
    files = subprocess.run("find . | LC_ALL=C sort", shell=True, cwd=tree, check=True, capture_output=True).stdout
    archive = subprocess.run(["cpio", "--quiet", "-o", "-H", "newc", "-R", "0:0"], input=files, cwd=tree, check=True,
                             capture_output=True).stdout
    with open(path + ".partial", "wb") as f:
        f.write(subprocess.run(["gzip", "-1"], input=archive, check=True, capture_output=True).stdout)
    os.rename(path + ".partial", path)
    shutil.rmtree(tree)


class Images:
    def __init__(self, cache):
        self.cache = cache
        os.makedirs(cache, exist_ok=True)
        self.kernel_root = self._kernel()
        self.version = os.listdir(os.path.join(self.kernel_root, "lib/modules"))[0]
        self.kernel = glob.glob(os.path.join(self.kernel_root, "boot/vmlinuz-*"))[0]
        self.initramfs = self._initramfs()
        self.disk = self._disk()

    def _kernel(self):
        """Debian's current kernel image package, downloaded and unpacked."""
        depends = subprocess.run(["apt-cache", "depends", "linux-image-amd64"], check=True, capture_output=True,
                                 text=True).stdout
        package = next(line.split(":", 1)[1].strip() for line in depends.splitlines()
                       if line.strip().startswith("Depends:") and "linux-image-" in line)
        root = os.path.join(self.cache, package)
        if os.path.isdir(os.path.join(root, "boot")):
            return root
        download = os.path.join(self.cache, "download")
        shutil.rmtree(download, ignore_errors=True)
        os.makedirs(download)
        os.chmod(download, 0o777)  # apt's download user writes here
        run("apt-get", "download", "-q", package, cwd=download, stdout=subprocess.DEVNULL)
        deb = glob.glob(os.path.join(download, "*.deb"))[0]
        partial = root + ".partial"
        shutil.rmtree(partial, ignore_errors=True)
        run("dpkg-deb", "-x", deb, partial)
        for unneeded in UNNEEDED_MODULES:
            for tree in glob.glob(os.path.join(partial, "lib/modules/*/kernel", unneeded)):
                shutil.rmtree(tree)
        version = os.listdir(os.path.join(partial, "lib/modules"))[0]
        run("busybox", "depmod", "-b", partial, version)
        os.rename(partial, root)
        shutil.rmtree(download)
        return root

    def _module_closure(self):
        """The boot modules' files, each after the ones it needs."""
        modules_dir = os.path.join(self.kernel_root, "lib/modules", self.version)
        return modules_dir, module_closure(modules_dir, BOOT_MODULES)

    def _initramfs(self):
        busybox = shutil.which("busybox")
        modules_dir, modules = self._module_closure()
        name = f"initramfs-{self.version}-{digest(INITRAMFS, ' '.join(modules), busybox)}.cpio.gz"
        path = os.path.join(self.cache, name)
        if os.path.exists(path):
            return path
        tree = os.path.join(self.cache, "initramfs.tree")
        shutil.rmtree(tree, ignore_errors=True)
        for folder in ("bin", "dev", "proc", "sys", "modules"):
            os.makedirs(os.path.join(tree, folder))
        shutil.copy(busybox, os.path.join(tree, "bin/busybox"))
        shutil.copy(os.path.join(INITRAMFS, "init"), os.path.join(tree, "init"))
        for module in modules:
            shutil.copy(os.path.join(modules_dir, module), os.path.join(tree, "modules"))
        with open(os.path.join(tree, "modules.order"), "w") as f:
            f.write("\n".join(os.path.basename(m) for m in modules) + "\n")
        pack_initramfs(tree, path)
        return path

    def _disk(self):
        name = f"disk-{self.version}-{digest(GUEST, ' '.join(PACKAGES))}.img"
        path = os.path.join(self.cache, name)
        if os.path.exists(path):
            return path
        for old in glob.glob(os.path.join(self.cache, "disk-*.img")):
            os.remove(old)
        tree = os.path.join(self.cache, "rootfs")
        shutil.rmtree(tree, ignore_errors=True)
        modules = os.path.join(self.kernel_root, "lib/modules")
        run("mmdebstrap", "--quiet", "--variant=minbase", "--include=" + ",".join(PACKAGES),
            "--customize-hook=mkdir -p \"$1/lib/modules\" && cp -a " + modules + "/. \"$1/lib/modules/\"",
            "--customize-hook=cp -a " + GUEST + " \"$1/tmp/guest\"",
            "--customize-hook=chroot \"$1\" sh /tmp/guest/setup.sh",
            "--customize-hook=rm -rf \"$1/var/cache/apt/archives\"/*.deb",
            "bookworm", tree)
        run("mke2fs", "-q", "-t", "ext4", "-L", "root", "-d", tree, path + ".partial", "2G")
        os.rename(path + ".partial", path)
        shutil.rmtree(tree)
        return path


if __name__ == "__main__":
    import sys
    images = Images(sys.argv[1])
    print(images.kernel, images.initramfs, images.disk, sep="\n")
