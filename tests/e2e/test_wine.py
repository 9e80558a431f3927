"""The Windows build under Wine: the real .exe against a virtual device on a
pty, and the Windows unit tests.

Runs in a private mount namespace whose /dev has no serial device, with one
throwaway Wine prefix for the whole run, so Wine cannot give a COM number to
any real port of this machine; each test pins the COM numbers it wants to
paths of its own through HKLM\\Software\\Wine\\Ports.
"""
import os
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

import harness
from harness import FIRST, SECOND, LineReader, VirtualDevice, holders, outcount, running
from wine import WinePrefix, windows_path

WINDOWS_BUILD = os.environ.get("TANDREL_WINDOWS_BUILD", "")
SERVICE_EXE = os.path.join(WINDOWS_BUILD, "tandrel-service.exe")
LAUNCHER_EXE = os.path.join(WINDOWS_BUILD, "tandrel-launcher.exe")
WINDOWS_ZIP = os.environ.get("TANDREL_WINDOWS_ZIP", "")
RECORD_START = os.path.join(WINDOWS_BUILD, "tests", "tandrel-record-start.exe")
PLANTED_DLL = os.path.join(WINDOWS_BUILD, "tests", "shcore.dll")
NOTIFY_ARRIVAL = os.path.join(WINDOWS_BUILD, "tests", "tandrel-notify-arrival.exe")
MSI = os.environ.get("TANDREL_WINDOWS_MSI", "")
OLD_MSI = os.path.join(WINDOWS_BUILD, "tandrel-service-0.1-x64.msi")
PREFIX = None
DESKTOP_PREFIX = None


def setUpModule():
    global PREFIX
    PREFIX = WinePrefix(start_recorder=RECORD_START)


def explorer_starts():
    """Starts of explorer by cmd ("cmd /c explorer" runs it as plain "explorer")."""
    return [start for start in PREFIX.starts() if len(start) == 3 and start[1] == "explorer"]


def tearDownModule():
    for prefix in (PREFIX, DESKTOP_PREFIX):
        if prefix:
            prefix.close()


class WindowsService(unittest.TestCase):
    def setUp(self):
        # The service runs from a folder of its own, started from another that
        # stands for Downloads. Both hold what someone could have planted: a
        # DLL that shell32 loads, and programs named cmd and explorer.
        self.dir = tempfile.mkdtemp(prefix="tandrel-wine-run-")
        self.app = os.path.join(self.dir, "app")
        self.downloads = os.path.join(self.dir, "downloads")
        for folder in (self.app, self.downloads):
            os.makedirs(folder)
            shutil.copy(PLANTED_DLL, folder)
        shutil.copy(SERVICE_EXE, self.app)
        for name in ("cmd.exe", "explorer.exe"):
            shutil.copy(RECORD_START, os.path.join(self.downloads, name))
        self.marker = os.path.join(self.downloads, "explorer-bat-ran")
        with open(os.path.join(self.downloads, "explorer.bat"), "w", newline="\r\n") as f:
            f.write("@echo off\necho ran> explorer-bat-ran\n")
        PREFIX.forget_starts()

    def tearDown(self):
        shutil.rmtree(self.dir, ignore_errors=True)

    def run_service(self, timeout=60, env=None, stderr=subprocess.DEVNULL):
        exe = os.path.join(self.app, "tandrel-service.exe")
        process = subprocess.Popen(["wine", exe, "ignored", "/args"], cwd=self.downloads, env=env or PREFIX.env(),
                                   stdout=subprocess.PIPE, stderr=stderr, stdin=subprocess.DEVNULL)
        output = LineReader(process.stdout)
        # The launched cmd may inherit the pipe, so end of file may come late:
        # wait for the process, then take what it wrote.
        status = process.wait(timeout=timeout)
        lines = output.settle()
        process.stdout.close()
        return status, lines

    def test_recognition_trace_settings_and_explorer(self):
        with VirtualDevice("configured", "settings", "1", "100ms", "2", "1") as device:
            PREFIX.pin_ports({"COM3": "/nonexistent/tandrel-port", "COM5": device.slave})
            status, lines = self.run_service()
            settings = device.output.wait_for("settings ")
        self.assertEqual(status, 0)
        self.assertEqual(lines[:6], harness.BANNER + [
            "[Debug] Selected port 5",
            "[Debug] Filename : \\\\.\\COM5",
            "[Debug] opening serial port successful",
        ])
        trace = lines[6:]
        self.assertEqual(trace[-4:], [outcount(1, 1), FIRST, SECOND, outcount(0, 0)])
        self.assertGreaterEqual(len(trace), 5)
        self.assertEqual(set(trace[:-4]), {outcount(0, 0)})
        self.assertEqual(settings, harness.EXPECTED_SETTINGS)
        harness.wait_until(explorer_starts, 20, f"cmd /c explorer did not run; starts: {PREFIX.starts()}")
        # Windows' own explorer, found from the system folder; nothing that
        # was planted beside the .exe or in the folder it was started from.
        system32 = "C:\\windows\\system32"
        self.assertEqual(explorer_starts(), [(system32 + "\\explorer.exe", "explorer", system32)])
        planted = [start for start in PREFIX.starts()
                   if start[0].startswith("planted") or "downloads" in start[0].lower()]
        self.assertEqual(planted, [])
        self.assertFalse(os.path.exists(self.marker), "explorer.bat in the current folder ran")

    def test_launch_without_shell32_or_user32_fails_without_crashing(self):
        for dll in ("shell32", "user32"):
            with self.subTest(dll=dll), VirtualDevice("configured", "1", "2", "1") as device:
                PREFIX.pin_ports({"COM5": device.slave})
                errors = os.path.join(self.dir, f"{dll}.err")
                env = dict(PREFIX.env(), WINEDLLOVERRIDES=PREFIX.env().get("WINEDLLOVERRIDES", "") + f";{dll}=")
                with open(errors, "w") as stderr:
                    status, lines = self.run_service(env=env, stderr=stderr)
                self.assertEqual(status, 255)
                self.assertEqual(lines[-4:], [FIRST, SECOND, outcount(0, 0), "[Debug] Failed to open the file manager"])
                with open(errors, errors="replace") as f:
                    self.assertIn(f"tandrel-service: cannot open the file manager: cannot load {dll}.dll: ", f.read())
                self.assertEqual(explorer_starts(), [])

    def test_no_com_port(self):
        PREFIX.pin_ports({})
        status, lines = self.run_service()
        self.assertEqual(status, 255)
        self.assertEqual(lines, harness.BANNER + ["[Debug] No serial port found"])

    def test_port_pinned_to_a_missing_path_fails_at_the_timeouts(self):
        PREFIX.pin_ports({"COM7": "/nonexistent/tandrel-port"})
        status, lines = self.run_service()
        self.assertEqual(status, 255)
        self.assertEqual(lines, harness.BANNER + [
            "[Debug] Selected port 7",
            "[Debug] Filename : \\\\.\\COM7",
            "[Debug] opening serial port successful",
            "[Debug] Failed to set serial timeouts",
        ])


def stop_everything(prefix=None):
    """What a logoff does to the session's programs."""
    prefix = prefix or PREFIX
    prefix.quiet("wineserver", "-k")
    prefix.quiet("wineserver", "-w")
    harness.wait_until(lambda: not running("tandrel-launcher.exe"), 20, "a launcher outlived its wineserver")


class LauncherCase(unittest.TestCase):
    """A launcher installed in a folder of its own, with what the tests ask of it."""

    prefix = property(lambda self: PREFIX)

    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="tandrel-wine-launcher-")
        self.addCleanup(shutil.rmtree, self.dir, True)
        self.addCleanup(stop_everything, self.prefix)
        self.prefix.forget_starts()

    def line(self):
        """A device's line for this test, hung up at its end."""
        line = harness.PtyLine()
        self.addCleanup(line.hangup)
        return line

    def port(self):
        """A device's line that Wine maps to COM5 from its start."""
        line = self.line()
        self.prefix.pin_ports({"COM5": line.slave})
        return line

    def install(self, service):
        shutil.copy(LAUNCHER_EXE, self.dir)
        if service:
            shutil.copy(service, os.path.join(self.dir, "tandrel-service.exe"))

    def launcher(self, *args, env=None):
        return subprocess.Popen(["wine", os.path.join(self.dir, "tandrel-launcher.exe"), *args], cwd="/",
                                env=dict(self.prefix.env(), **(env or {})), stdin=subprocess.DEVNULL,
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def service_starts(self):
        return [start for start in self.prefix.starts() if start[0].lower().endswith("tandrel-service.exe")]

    def arrive(self, name, path, *how):
        """Makes COM port `name` appear on `path` and announces it to the
        launcher's window, or with "broadcast" to every top-level window."""
        return subprocess.run(["wine", NOTIFY_ARRIVAL, name, "\\??\\unix" + path.replace("/", "\\"), *how],
                              env=self.prefix.env(), stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                              stderr=subprocess.DEVNULL, timeout=60).returncode

    def log(self):
        try:
            with open(os.path.join(self.dir, "tandrel-launcher.log"), errors="replace") as f:
                return f.read()
        except OSError:
            return ""


class WindowsLauncher(LauncherCase):
    """tandrel-launcher.exe keeps the service armed: it starts the service
    beside it while a COM port is there, at once again after a launch."""

    def test_each_launch_re_arms_the_service_at_once(self):
        line = self.port()
        self.install(SERVICE_EXE)
        self.launcher()
        (run,) = harness.wait_until(lambda: holders(line.slave), 30, "no service took the port")
        for launch in (1, 2):
            time.sleep(0.5)  # the run sets the line up right after it opens it
            line.send(b"121")
            harness.wait_until(lambda: len(explorer_starts()) >= launch, 20,
                               f"no launch number {launch}; starts: {self.prefix.starts()}")
            # The next run has the port again without a pause.
            (run,) = harness.wait_until(lambda: [p for p in holders(line.slave) if p != run], 5,
                                        "no next run within 5 s of the launch")
        self.assertEqual(len(explorer_starts()), 2)
        self.assertNotIn("has not opened", self.log(), "each run opened its port")

    def test_a_device_that_keeps_signalling_opens_a_few_windows_then_is_held_off(self):
        line = self.port()
        self.install(SERVICE_EXE)
        self.launcher()
        harness.wait_until(lambda: holders(line.slave), 30, "no service took the port")
        device = harness.KeepsSignalling(line, b"121")
        self.addCleanup(device.stop)
        held = "tandrel-launcher: the device keeps signalling: 4 windows in a row; the next run waits 30 s"
        harness.wait_until(lambda: held in self.log(), 60, f"never held off; launches: {len(explorer_starts())}")
        harness.wait_until(lambda: not holders(line.slave), 10, "a run holds the port while held off")
        time.sleep(2)
        self.assertEqual((len(explorer_starts()), holders(line.slave)), (4, []), "a run while held off")
        # The wait over, the next run takes the port again.
        device.stop()
        harness.wait_until(lambda: holders(line.slave), 45, "no run after the wait")
        self.assertEqual(self.log().count("keeps signalling"), 1)

    def test_no_port_starts_nothing_until_one_arrives_and_a_second_launcher_ends(self):
        self.prefix.pin_ports({})
        self.install(RECORD_START)  # notes every start of "the service"
        first = self.launcher()
        harness.wait_until(lambda: running("tandrel-launcher.exe"), 30, "the launcher did not start")
        time.sleep(3)  # it owns the session by now
        self.assertEqual(self.launcher().wait(timeout=30), 0, "a second launcher in the session ends at once")
        time.sleep(20)
        self.assertEqual(self.service_starts(), [], "a service was started with no COM port")
        self.assertIsNone(first.poll(), "the launcher ended")

        # A port appears and Windows announces it: the service starts, by its
        # full path, from the system folder.
        line = self.line()
        arrived = time.monotonic()
        self.assertEqual(self.arrive("COM5", line.slave), 0)
        harness.wait_until(self.service_starts, 10, "the arrival started no service")
        print(f"port arrival to the service's start: {time.monotonic() - arrived:.2f} s under Wine "
              "(the notice's own Wine process included)", flush=True)
        program = windows_path(self.dir) + "\\tandrel-service.exe"
        self.assertEqual(self.service_starts()[0], (program, f'"{program}"', "C:\\windows\\system32"))

    def test_a_port_announced_before_it_is_listed_is_still_found(self):
        # Before, the launcher looked once at the notice, found nothing and
        # waited for its once-a-minute look.
        self.prefix.pin_ports({})
        self.install(RECORD_START)
        self.launcher()
        harness.wait_until(lambda: running("tandrel-launcher.exe"), 30, "the launcher did not start")
        time.sleep(3)  # its window is up by now
        line = self.line()
        self.assertEqual(self.arrive("COM5", line.slave, "early"), 0)
        harness.wait_until(self.service_starts, 10, "the port listed after its notice started no service")

    def test_a_run_that_does_not_open_its_port_is_logged(self):
        line = self.port()
        self.install(RECORD_START)  # starts and stays, never opening the port
        self.launcher(env={"TANDREL_START_STAYS": "1"})
        harness.wait_until(self.service_starts, 30, "no run was started")
        harness.wait_until(lambda: "tandrel-service.exe has not opened COM5 within 5 s of its start" in self.log(),
                           30, f"nothing logged; log:\n{self.log()}")

    def test_a_missing_service_is_tried_again_with_a_growing_pause(self):
        line = self.port()
        self.install(None)
        launcher = self.launcher()
        time.sleep(3)  # the file is gone for 3 s, as during an update
        self.assertIsNone(launcher.poll(), "the launcher gave up")
        self.assertIn("cannot start", self.log())
        shutil.copy(SERVICE_EXE, os.path.join(self.dir, "tandrel-service.exe"))
        harness.wait_until(lambda: holders(line.slave), 15, f"the service was not tried again; log:\n{self.log()}")
        self.assertIsNone(launcher.poll())

    def test_a_port_it_cannot_set_up_is_logged_and_retried_slowly(self):
        # Wine opens a COM number pinned to a missing path and fails its
        # timeouts: a port the service keeps failing on.
        self.prefix.pin_ports({"COM7": "/nonexistent/tandrel-port"})
        self.install(SERVICE_EXE)
        launcher = self.launcher()
        harness.wait_until(lambda: "trying again in 4 s" in self.log(), 30, f"no second retry; log:\n{self.log()}")
        log = self.log()
        # Every line carries its time, the service's own too.
        self.assertRegex(log, r"(?m)^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d "
                              r"tandrel-service: cannot set the timeouts of \\\\\.\\COM7: ")
        self.assertNotRegex(log, r"(?m)^(?!\d{4}-\d\d-\d\d \d\d:\d\d:\d\d tandrel-).+")
        self.assertIn("tandrel-service.exe ended with -1 with a COM port present; trying again in 2 s", log)
        self.assertIsNone(launcher.poll())

    def test_stop_ends_every_copy_of_this_install_only(self):
        line = self.port()
        # Another copy of the service, run by hand from another folder (Wine
        # lets both open the port).
        other = os.path.join(self.dir, "other")
        os.makedirs(other)
        shutil.copy(SERVICE_EXE, other)
        by_hand = subprocess.Popen(["wine", os.path.join(other, "tandrel-service.exe")], env=self.prefix.env(),
                                   stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        (by_hand_pid,) = harness.wait_until(lambda: holders(line.slave), 30, "the copy run by hand did not start")
        self.install(SERVICE_EXE)
        launcher = self.launcher()
        (service_pid,) = harness.wait_until(lambda: [p for p in holders(line.slave) if p != by_hand_pid], 30,
                                            "the launcher's service did not start")
        # A copy of this install that the session's stop request does not
        # reach, as one in another logon session would not: here its service
        # run by hand.
        subprocess.Popen(["wine", os.path.join(self.dir, "tandrel-service.exe")], env=self.prefix.env(),
                         stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        harness.wait_until(lambda: len(holders(line.slave)) == 3, 30, "the copy of this install did not start")

        self.assertEqual(self.launcher("/stop").wait(timeout=60), 0)
        self.assertEqual(launcher.wait(timeout=10), 0)
        self.assertEqual(holders(line.slave), [by_hand_pid], "a copy of this install still runs, or the other went")
        self.assertIsNone(by_hand.poll(), "the copy in another folder was stopped")
        self.assertEqual(self.launcher("/stop").wait(timeout=60), 0, "nothing to stop is no failure")


class WindowsLauncherOnADesktop(LauncherCase):
    """The launcher in a prefix where top-level windows exist (Wine's own
    desktop, no start recorder in explorer's place): the port broadcasts that
    Windows sends them, and ports arriving while the service runs."""

    prefix = property(lambda self: DESKTOP_PREFIX)

    @classmethod
    def setUpClass(cls):
        global DESKTOP_PREFIX
        if DESKTOP_PREFIX is None:
            DESKTOP_PREFIX = WinePrefix(desktop=True)

    def test_a_port_broadcast_alone_starts_the_service(self):
        # Ports whose driver registers no COM port interface (Bluetooth
        # links, virtual pairs) are announced only by the port broadcast.
        self.prefix.pin_ports({})
        self.install(RECORD_START)  # notes every start of "the service"
        self.launcher()
        line = self.line()
        self.assertEqual(self.arrive("COM6", line.slave, "broadcast"), 0)
        harness.wait_until(self.service_starts, 10, "the port broadcast started no service")

    def test_a_better_port_that_arrives_takes_over_and_a_lower_one_does_not(self):
        builtin, lower, adapter = harness.PtyLine(), harness.PtyLine(), harness.PtyLine()
        for line in (builtin, lower, adapter):
            self.addCleanup(line.hangup)
        self.prefix.pin_ports({"COM5": builtin.slave})
        self.install(SERVICE_EXE)
        self.launcher()
        (run,) = harness.wait_until(lambda: holders(builtin.slave), 30, "no service took COM5")

        # A lower number changes nothing: the same run keeps COM5.
        self.assertEqual(self.arrive("COM3", lower.slave), 0)
        time.sleep(2)
        self.assertEqual((holders(builtin.slave), holders(lower.slave)), ([run], []))

        # A higher one ends that run; the next one chooses the new port. (A
        # COM number that Wine's server did not map at its start cannot be
        # opened, so the next run's own line is the witness of its choice.)
        arrived = time.monotonic()
        self.assertEqual(self.arrive("COM7", adapter.slave, "broadcast"), 0)
        harness.wait_until(lambda: "\\\\.\\COM7" in self.log(), 10, f"no run chose COM7; log:\n{self.log()}")
        print(f"better port's arrival to the next run's choice of it: {time.monotonic() - arrived:.2f} s under Wine "
              "(the notice's own Wine process included)", flush=True)
        harness.wait_until(lambda: not holders(builtin.slave), 10, "the run on COM5 did not end")
        self.assertIn("COM7 arrived and outranks COM5: the service moves to it", self.log())


class WindowsInstall(unittest.TestCase):
    """install.cmd and uninstall.cmd from the .zip, for the current user."""

    RUN_KEY = r"HKCU\Software\Microsoft\Windows\CurrentVersion\Run"
    FILES = ["LICENSE", "README.md", "tandrel-launcher.exe", "tandrel-service.exe"]

    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="tandrel-wine-install-")
        self.addCleanup(shutil.rmtree, self.dir, True)
        self.addCleanup(stop_everything)
        subprocess.run(["unzip", "-q", WINDOWS_ZIP, "-d", self.dir], check=True)
        (self.package,) = [os.path.join(self.dir, d) for d in os.listdir(self.dir)]
        PREFIX.forget_starts()

    def script(self, path):
        # To a file, not a pipe: the launcher that install.cmd starts would
        # hold a pipe open for as long as it runs.
        log = os.path.join(self.dir, "script.log")
        with open(log, "w") as out:
            status = subprocess.run(["wine", "cmd", "/c", windows_path(path)], env=PREFIX.env(),
                                    cwd=self.dir,
                                    stdin=subprocess.DEVNULL, stdout=out, stderr=subprocess.DEVNULL,
                                    timeout=120).returncode
        with open(log, errors="replace") as f:
            return status, f.read()

    def installed(self):
        users = os.path.join(PREFIX.path, "drive_c", "users")
        return [os.path.join(users, user, "AppData", "Local", "Programs", "Tandrel") for user in os.listdir(users)
                if os.path.isdir(os.path.join(users, user, "AppData", "Local", "Programs", "Tandrel"))]

    @staticmethod
    def programs(folder):
        """What was installed; the launcher's log comes once it has started the service."""
        return sorted(name for name in os.listdir(folder) if not name.endswith(".log"))

    def run_value(self):
        return PREFIX.quiet("wine", "reg", "query", self.RUN_KEY, "/v", "Tandrel").stdout

    def test_install_starts_at_logon_and_uninstall_leaves_nothing(self):
        line = harness.PtyLine()
        self.addCleanup(line.hangup)
        PREFIX.pin_ports({"COM5": line.slave})
        for attempt in (1, 2):  # a second install replaces the first
            status, output = self.script(os.path.join(self.package, "install.cmd"))
            self.assertEqual(status, 0, output)
            (folder,) = self.installed()
            self.assertEqual(self.programs(folder), self.FILES)
            self.assertIn("tandrel-launcher.exe", self.run_value())
            harness.wait_until(lambda: len(running("tandrel-launcher.exe")) == 1, 30,
                               f"install {attempt} left {running('tandrel-launcher.exe')} launchers")
        line.wait_configured(timeout=30)

        # A new logon: nothing runs until wineboot runs the Run values.
        stop_everything()
        line.unconfigure()
        # Not through a pipe: the launcher it starts would hold it open.
        subprocess.run(["wine", "wineboot"], env=PREFIX.env(), stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL, timeout=120)
        harness.wait_until(lambda: running("tandrel-launcher.exe"), 30, "the Run value did not start the launcher")
        line.wait_configured(timeout=30)
        line.send(b"121")
        harness.wait_until(explorer_starts, 30, f"the installed service did not launch; {PREFIX.starts()}")

        # Uninstall, twice: the second finds nothing to do.
        for attempt in (1, 2):
            status, output = self.script(os.path.join(self.package, "uninstall.cmd"))
            self.assertEqual(status, 0, output)
            self.assertEqual(self.installed(), [])
            self.assertNotIn("tandrel-launcher.exe", self.run_value())
            harness.wait_until(lambda: not running("tandrel-launcher.exe"), 20, "uninstall left the launcher running")
            self.assertEqual(running("tandrel-service.exe"), [])


    def test_a_profile_path_with_cmd_metacharacters_installs_and_uninstalls(self):
        PREFIX.pin_ports({})
        # Wine sets LOCALAPPDATA itself, so a wrapper sets it as a logon
        # would. (A % cannot be given this way: Wine's cmd drops a doubled %%
        # in a batch file's set.)
        name = "Ann & Bo (1) ^!"
        profile = f"C:\\users\\{name}\\AppData\\Local"
        self.addCleanup(shutil.rmtree, os.path.join(PREFIX.path, "drive_c", "users", name), True)
        for script in ("install.cmd", "uninstall.cmd"):
            wrapper = os.path.join(self.dir, f"as-ann-{script}")
            with open(wrapper, "w", newline="\r\n", encoding="ascii") as f:
                f.write(f'@echo off\nset "LOCALAPPDATA={profile}"\n')
                f.write(f'call "{windows_path(os.path.join(self.package, script))}"\n')
            status, output = self.script(wrapper)
            self.assertEqual(status, 0, output)
            if script == "install.cmd":
                (folder,) = self.installed()
                self.assertIn(name, folder)
                self.assertEqual(self.programs(folder), self.FILES)
                self.assertIn(f'"{profile}\\Programs\\Tandrel\\tandrel-launcher.exe"', self.run_value())
                harness.wait_until(lambda: len(running("tandrel-launcher.exe")) == 1, 30, "no launcher started")
        self.assertEqual(self.installed(), [])
        self.assertNotIn("tandrel-launcher.exe", self.run_value())
        harness.wait_until(lambda: not running("tandrel-launcher.exe"), 20, "uninstall left the launcher running")


class WindowsMsi(unittest.TestCase):
    """The per-user .msi with msiexec: install, upgrade from 0.1, uninstall."""

    # Windows lists a per-user product under HKCU; Wine's msiexec writes the
    # same entry under HKLM.
    UNINSTALL_KEYS = [root + r"\Software\Microsoft\Windows\CurrentVersion\Uninstall" for root in ("HKCU", "HKLM")]

    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="tandrel-wine-msi-")
        self.addCleanup(shutil.rmtree, self.dir, True)
        self.addCleanup(stop_everything)

    def msiexec(self, *args):
        log = os.path.join(self.dir, "msiexec.log")
        with open(log, "w") as out:
            return subprocess.run(["wine", "msiexec", *args, "/qn", "/l*v", windows_path(self.dir) + "\\msi.log"],
                                  env=PREFIX.env(), cwd=self.dir,
                                  stdin=subprocess.DEVNULL, stdout=out, stderr=subprocess.DEVNULL,
                                  timeout=180).returncode

    def entries(self):
        """Settings > Apps: the Uninstall entries named Tandrel, as {version, publisher}."""
        text = "".join(PREFIX.quiet("wine", "reg", "query", key, "/s").stdout for key in self.UNINSTALL_KEYS)
        entries, current = [], {}
        for line in text.splitlines():
            if line.startswith("HKEY_"):
                current = {}
                entries.append(current)
            elif "REG_" in line:
                name, _, value = line.strip().partition("    REG_SZ    ")
                if value:
                    current[name.strip()] = value.strip()
        return [(e.get("DisplayVersion"), e.get("Publisher")) for e in entries if e.get("DisplayName") == "Tandrel"]

    def test_install_upgrade_and_uninstall(self):
        line = harness.PtyLine()
        self.addCleanup(line.hangup)
        PREFIX.pin_ports({"COM5": line.slave})
        install = WindowsInstall()
        for msi, version in ((OLD_MSI, "0.1"), (MSI, os.path.basename(MSI).split("-")[2])):
            status = self.msiexec("/i", windows_path(msi))
            if status:
                with open(os.path.join(self.dir, "msi.log"), "rb") as f:  # what msiexec did, for the failure
                    print(f.read().decode("utf-8", errors="replace")[-3000:])
            self.assertEqual(status, 0, f"installing {version}")
            (folder,) = install.installed()
            self.assertEqual(WindowsInstall.programs(folder), WindowsInstall.FILES)
            self.assertIn('\\AppData\\Local\\Programs\\Tandrel\\tandrel-launcher.exe"', install.run_value())
            self.assertEqual(self.entries(), [(version, "The Tandrel developers")])
            harness.wait_until(lambda: len(running("tandrel-launcher.exe")) == 1, 30,
                               f"{version}: launchers running: {running('tandrel-launcher.exe')}")
            harness.wait_until(lambda: holders(line.slave), 30, f"{version}: the service did not take the port")
        time.sleep(2)
        self.assertEqual(len(running("tandrel-launcher.exe")), 1, "one launcher after the upgrade")

        self.assertEqual(self.msiexec("/x", windows_path(MSI)), 0)
        self.assertEqual(install.installed(), [])
        self.assertNotIn("tandrel-launcher.exe", install.run_value())
        self.assertEqual(self.entries(), [])
        self.assertEqual(running("tandrel-launcher.exe"), [])
        self.assertEqual(holders(line.slave), [])


class WindowsUnitTests(unittest.TestCase):
    def run_exe(self, name):
        exe = os.path.join(WINDOWS_BUILD, "tests", name)
        result = subprocess.run(["wine", exe], env=PREFIX.env(), stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                                stdin=subprocess.DEVNULL, text=True, timeout=120)
        print(result.stdout, flush=True)
        self.assertEqual(result.returncode, 0, result.stdout)
        self.assertIn("[  PASSED  ]", result.stdout)

    def test_core(self):
        PREFIX.pin_ports({})
        self.run_exe("core_tests.exe")

    def test_win32_platform(self):
        PREFIX.pin_ports({})
        self.run_exe("win32_platform_tests.exe")


if __name__ == "__main__":
    if os.environ.get("TANDREL_WINE_NAMESPACE") != "1":
        for tool in ("wine", "wineboot", "wineserver"):
            if not shutil.which(tool):
                harness.missing(f"{tool} is not installed")
        for built in (SERVICE_EXE, LAUNCHER_EXE, RECORD_START, PLANTED_DLL, NOTIFY_ARRIVAL):
            if not os.path.exists(built):
                harness.missing(f"the Windows build is missing {built}")
        for built in (MSI, OLD_MSI):
            if not os.path.exists(built):
                harness.missing(f"the .msi is not built ({built or 'TANDREL_WINDOWS_MSI unset'}): is wixl installed?")
        if not os.path.exists(WINDOWS_ZIP):
            harness.missing(f"TANDREL_WINDOWS_ZIP does not name the built .zip ({WINDOWS_ZIP or 'unset'})")
        harness.binary("TANDREL_VIRTUAL_DEVICE")
        harness.require_namespaces()
        os.environ["TANDREL_WINE_NAMESPACE"] = "1"
        os.execv(harness.PRIVATE_DEV, [harness.PRIVATE_DEV, "--", sys.executable, os.path.abspath(__file__),
                                       *sys.argv[1:]])
    harness.main()
