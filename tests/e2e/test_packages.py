"""What the packages hold: the .debs for amd64, arm64 and armhf and their
-dbgsym (and what lintian says of them) as dpkg-buildpackage built them, the .tar.gz and the Windows .zip
as CPack built them.

  TANDREL_PACKAGES  the folder the packages are built into
  TANDREL_VERSION   their version
"""
import gzip
import os
import shutil
import subprocess
import tarfile
import unittest
import zipfile

import harness

PACKAGES = os.environ.get("TANDREL_PACKAGES", "")
VERSION = os.environ.get("TANDREL_VERSION", "")
DEB = os.path.join(PACKAGES, f"tandrel-service_{VERSION}_amd64.deb")
DBGSYM = os.path.join(PACKAGES, f"tandrel-service-dbgsym_{VERSION}_amd64.deb")
# The .debs of every architecture, with the ELF machine their programs are for.
ARCHITECTURES = {"amd64": 62, "arm64": 183, "armhf": 40}
DEBS = {arch: (os.path.join(PACKAGES, f"tandrel-service_{VERSION}_{arch}.deb"),
               os.path.join(PACKAGES, f"tandrel-service-dbgsym_{VERSION}_{arch}.deb")) for arch in ARCHITECTURES}
TGZ = os.path.join(PACKAGES, f"tandrel-service-{VERSION}-Linux.tar.gz")
ZIP = os.path.join(PACKAGES, f"tandrel-service-{VERSION}-win64.zip")

LINUX_FILES = {
    "usr/bin/tandrel-service": 0o755,
    "usr/lib/systemd/user/tandrel-service.service": 0o644,
    "usr/lib/systemd/user/tandrel-session.service": 0o644,
    "usr/lib/tandrel-service/tandrel-session": 0o755,
    "usr/lib/tandrel-service/autostart": 0o755,
    "etc/xdg/autostart/tandrel-session.desktop": 0o644,
    "lib/udev/rules.d/60-tandrel-service.rules": 0o644,
    "usr/share/man/man1/tandrel-service.1.gz": 0o644,
    "usr/share/doc/tandrel-service/README.md.gz": 0o644,
    "usr/share/doc/tandrel-service/copyright": 0o644,
    "usr/share/doc/tandrel-service/changelog.gz": 0o644,
    "usr/share/lintian/overrides/tandrel-service": 0o644,
}
# The .tar.gz: the same under /usr, with the README as it is, and nothing
# that only the .deb's tools read.
TGZ_FILES = {name.replace("README.md.gz", "README.md").replace("lib/udev", "usr/lib/udev", 1)
             if name.startswith("lib/") or name.endswith(".gz") else name
             for name in LINUX_FILES if "/lintian/" not in name}
# What lintian may still say: nothing.
ACCEPTED_LINTIAN = set()


def run(*args):
    return subprocess.run(list(args), check=True, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True).stdout


def deb_files(deb):
    """{path: (mode, uid, gid, content)} of the files in `deb`."""
    with subprocess.Popen(["dpkg-deb", "--fsys-tarfile", deb], stdout=subprocess.PIPE) as p:
        with tarfile.open(fileobj=p.stdout, mode="r|") as tar:
            return {m.name.lstrip("./"): (m.mode, m.uid, m.gid, tar.extractfile(m).read()) for m in tar if m.isfile()}


class LinuxPackages(unittest.TestCase):
    def test_each_deb_holds_exactly_the_installed_files_built_for_its_machine(self):
        rule = None
        for arch, machine in ARCHITECTURES.items():
            with self.subTest(arch=arch):
                files = deb_files(DEBS[arch][0])
                self.assertEqual({name: f[0] for name, f in files.items()}, LINUX_FILES)
                self.assertTrue(all(f[1] == 0 and f[2] == 0 for f in files.values()))
                for program in ("usr/bin/tandrel-service", "usr/lib/tandrel-service/tandrel-session"):
                    data = files[program][3]
                    self.assertEqual(int.from_bytes(data[18:20], "little"), machine, program)
                    self.assertNotIn(b".symtab", data)
                    self.assertNotIn(b".debug_info", data)
                # After a removal the autostart entry (a conffile) stays:
                # desktops skip it once its program is gone.
                entry = files["etc/xdg/autostart/tandrel-session.desktop"][3].decode()
                fields = dict(line.split("=", 1) for line in entry.splitlines() if "=" in line and line[0] != "#")
                self.assertEqual(fields.get("TryExec"), fields["Exec"])
                # The manual page says which version it describes.
                page = gzip.decompress(files["usr/share/man/man1/tandrel-service.1.gz"][3]).decode()
                self.assertIn(f'"tandrel-service {VERSION}"', page.splitlines()[0])
                # One udev rule, from the service's table, on every machine.
                rule = rule or files["lib/udev/rules.d/60-tandrel-service.rules"][3]
                self.assertEqual(files["lib/udev/rules.d/60-tandrel-service.rules"][3], rule)
                self.assertIn(b'KERNEL!="ttyS[0-9]|ttyS1[0-5]|ttyAMA[0-9]|ttyAMA1[0-5]|ttyUSB[0-9]|', rule)

    def test_deb_control_depends_on_what_it_calls(self):
        for arch, (deb, dbgsym) in DEBS.items():
            with self.subTest(arch=arch):
                depends = run("dpkg-deb", "-f", deb, "Depends")
                for package in ("xdg-utils", "libc6", "libsystemd0", "libstdc++6", "init-system-helpers (>= 1.61~)"):
                    self.assertIn(package, depends)
                self.assertEqual(run("dpkg-deb", "-f", deb, "Package").strip(), "tandrel-service")
                self.assertEqual(run("dpkg-deb", "-f", deb, "Architecture").strip(), arch)
                scripts = run("dpkg-deb", "-I", deb)
                for script in ("postinst", "prerm", "postrm"):
                    self.assertIn(script, scripts)
                self.assertEqual(run("dpkg-deb", "-f", dbgsym, "Package").strip(), "tandrel-service-dbgsym")

    def test_lintian_reports_no_error_or_warning(self):
        debs = [deb for pair in DEBS.values() for deb in pair]
        result = subprocess.run(["lintian", "--info", "--display-info", "--pedantic", *debs], stdout=subprocess.PIPE,
                                stderr=subprocess.STDOUT, text=True)
        tags = [line for line in result.stdout.splitlines() if line[:2] in ("E:", "W:", "I:", "P:", "X:")]
        print("\n".join(tags), flush=True)
        unexpected = [t for t in tags if t.split()[2] not in ACCEPTED_LINTIAN]
        self.assertEqual(unexpected, [])

    def test_tgz_holds_the_same_files(self):
        with tarfile.open(TGZ) as tar:
            names = {m.name.split("/", 1)[1] for m in tar.getmembers() if m.isfile()}
        self.assertEqual(names, TGZ_FILES)


class WindowsPackage(unittest.TestCase):
    def test_service_imports_only_kernel32_and_the_c_runtime(self):
        with zipfile.ZipFile(ZIP) as z:
            (name,) = [n for n in z.namelist() if n.endswith("/tandrel-service.exe")]
            exe = os.path.join(PACKAGES, "imports-check.exe")
            with open(exe, "wb") as f:
                f.write(z.read(name))
        try:
            headers = run("x86_64-w64-mingw32-objdump", "-p", exe)
        finally:
            os.remove(exe)
        dlls = [line.split(":", 1)[1].strip() for line in headers.splitlines() if "DLL Name:" in line]
        self.assertEqual(sorted(dlls), ["KERNEL32.dll", "msvcrt.dll"])
        self.assertIn("00000000 Delay Import Directory", headers.replace("\t", " "))

    def test_zip_holds_both_programs_the_scripts_and_the_licence(self):
        with zipfile.ZipFile(ZIP) as z:
            names = {name.split("/", 1)[1] for name in z.namelist() if not name.endswith("/")}
            scripts = {name: z.read(name) for name in z.namelist() if name.endswith(".cmd")}
        self.assertEqual(names, {"tandrel-service.exe", "tandrel-launcher.exe", "install.cmd", "uninstall.cmd",
                                 "README.md", "LICENSE"})
        for name, text in scripts.items():
            self.assertEqual(text.count(b"\n"), text.count(b"\r\n"), f"{name} needs CRLF line ends")


if __name__ == "__main__":
    for path in (*[deb for pair in DEBS.values() for deb in pair], TGZ, ZIP):
        if not os.path.exists(path):
            harness.missing(f"{path} is not built (tools/build-deb.sh, tools/build-deb.sh arm64 and armhf, "
                            "cmake --workflow --preset package, and package-windows)")
    for tool in ("dpkg-deb", "lintian"):
        if not shutil.which(tool):
            harness.missing(f"{tool} is not installed")
    harness.main()
