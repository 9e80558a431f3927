"""The .deb on a booted Debian, as users meet it: installed with apt under a
real systemd, users logged in on the machine's virtual terminals through
login and logind (so logind knows whose session is in front), two kinds of
desktop, a USB serial adapter plugged in and pulled out; then removed,
installed again, purged, and upgraded from 0.1.

The desktops: one whose sessions systemd manages (it hands its environment to
the user's manager and starts a session target bound to
graphical-session.target, as GNOME and Plasma do), and Xfce's own session
manager on a virtual X server, which knows nothing of graphical-session.target
and runs the entries in /etc/xdg/autostart. The file manager is a stand-in
found only through the session's PATH (in ~/.local/bin), opened by the real
xdg-open; it notes each launch and stays open, as a real one does, so that
xdg-open stays running too.
"""
import collections
import time

import rig

UNIT = "tandrel-service.service"
SESSION_UNIT = "tandrel-session.service"
DEB = "/tmp/tandrel-service.deb"
OLD_DEB = "/tmp/tandrel-service-0.1.deb"

# What the systemd-managed desktop adds to the user manager: its session
# target. Starting it starts graphical-session.target, which refuses to be
# started by hand; stopping it is part of the logout.
SESSION_TARGET = """[Unit]
Description=Stand-in graphical session
BindsTo=graphical-session.target
Before=graphical-session.target
"""

# The login shell's profile is the desktop's start-up. Both put the user's
# ~/.local/bin on PATH, as Debian's default profile does.
SYSTEMD_DESKTOP = """export PATH="$HOME/.local/bin:$PATH" DISPLAY={display}
systemctl --user import-environment DISPLAY PATH
systemctl --user start tandrel-test-session.target
exec sleep infinity
"""
XFCE_DESKTOP = """export PATH="$HOME/.local/bin:$PATH"
Xvfb {display} -nolisten tcp >/tmp/xvfb-$USER.log 2>&1 &
while [ ! -S /tmp/.X11-unix/X{number} ]; do sleep 0.1; done
export DISPLAY={display}
exec xfce4-session >/tmp/xfce-$USER.log 2>&1
"""

# The stand-in file manager: notes who it shows what to, in which display,
# whether it runs under no-new-privileges (the service's sandbox), in which
# unit and as which process, then stays open.
FILE_MANAGER = r"""#!/bin/sh
unit=$(sed -n 's/^0:://p' /proc/$$/cgroup)
printf '%s %s %s %s %s %s\n' "$(id -un)" "$1" "${DISPLAY:-}" \
  "$(sed -n 's/^NoNewPrivs:[[:space:]]*//p' /proc/$$/status)" "${unit##*/}" $$ >>/tmp/launches
exec sleep infinity
"""
FILE_MANAGER_ENTRY = """[Desktop Entry]
Type=Application
Name=Stand-in file manager
Exec=tandrel-test-fm %f
MimeType=inode/directory;
"""
DEFAULT_APPLICATIONS = """[Default Applications]
inode/directory=tandrel-test-fm.desktop
"""

Launch = collections.namedtuple("Launch", "user folder display no_new_privileges unit pid")


def launches(machine):
    return [Launch(*line.split(" ")) for line in machine.sh("cat /tmp/launches").splitlines()]


def wait_for_launches(machine, count, timeout=30):
    machine.wait_until(f"[ $(wc -l </tmp/launches) -ge {count} ]", timeout, f"{count} launches")
    return launches(machine)


class Desktop:
    """What the tests say of the guest's users, their sessions and the package."""

    def __init__(self, machine):
        self.machine = machine
        self.sessions = {}  # user: (logind session, desktop kind)
        machine.sh(f"cp /mnt/host/tandrel-service.deb {DEB} && chmod 644 {DEB} && "
                   f"if [ -e /mnt/host/tandrel-service-old.deb ]; then "
                   f"cp /mnt/host/tandrel-service-old.deb {OLD_DEB} && chmod 644 {OLD_DEB}; fi")
        machine.sh("mkdir -p /etc/systemd/user && cat >/etc/systemd/user/tandrel-test-session.target <<'EOF'\n"
                   f"{SESSION_TARGET}EOF")
        machine.sh("mkdir -p /usr/share/applications && "
                   "cat >/usr/share/applications/tandrel-test-fm.desktop <<'EOF'\n"
                   f"{FILE_MANAGER_ENTRY}EOF\n"
                   "cat >/usr/share/applications/mimeapps.list <<'EOF'\n"
                   f"{DEFAULT_APPLICATIONS}EOF")
        for user in ("tess", "una", "otto"):
            machine.sh(f"mkdir -p /home/{user}/.local/bin && cat >/home/{user}/.local/bin/tandrel-test-fm <<'EOF'\n"
                       f"{FILE_MANAGER}EOF\n"
                       f"chmod 755 /home/{user}/.local/bin/tandrel-test-fm && chown -R {user}: /home/{user}/.local")

    def apt(self, *words):
        return self.machine.sh("DEBIAN_FRONTEND=noninteractive apt-get -y -q " + " ".join(words), timeout=300)

    def _env(self, user):
        return (f"runuser -u {user} -- env XDG_RUNTIME_DIR=/run/user/$(id -u {user}) "
                f"DBUS_SESSION_BUS_ADDRESS=unix:path=/run/user/$(id -u {user})/bus")

    def user(self, user, command, check=True):
        full = f"{self._env(user)} {command}"
        return self.machine.sh(full) if check else self.machine.run(full)

    def log_in(self, user, vt, desktop="systemd"):
        """`user` logs in on virtual terminal `vt` to a desktop of the kind
        given, which then comes to the front."""
        display = f":{vt}"
        script = (XFCE_DESKTOP if desktop == "xfce" else SYSTEMD_DESKTOP).format(display=display, number=vt)
        self.machine.sh(f"cat >/home/{user}/.profile <<'EOF'\n{script}EOF\nchown {user}: /home/{user}/.profile")
        self.machine.sh(f"setsid -f sh -c 'exec login -f {user} </dev/tty{vt} >/dev/tty{vt} 2>&1'")
        find = f"loginctl list-sessions --no-legend | awk '$3 == \"{user}\" && $5 == \"tty{vt}\" {{print $1}}'"
        self.machine.wait_until(f"[ -n \"$({find})\" ]", 30, f"{user}'s session on tty{vt}")
        self.sessions[user] = (self.machine.sh(find).strip(), desktop)
        self.to_front(user)
        self.machine.wait_until(f"{self._env(user)} systemctl --user is-active --quiet {SESSION_UNIT}", 90,
                                lambda: f"{user}'s desktop starts {SESSION_UNIT}\n" + self.machine.sh(
                                    f"tail -5 /tmp/xfce-{user}.log 2>/dev/null; true"))

    def log_in_on_seat(self, user, seat, display):
        """`user` logs in on `seat`, a seat without virtual terminals (as a
        display manager's greeter there would open the session): the
        session is that seat's only one, so it is in front of it."""
        script = SYSTEMD_DESKTOP.format(display=f":{display}", number=display)
        self.machine.sh(f"cat >/home/{user}/.profile <<'EOF'\n{script}EOF\nchown {user}: /home/{user}/.profile")
        self.machine.sh(f"systemd-run --unit=tandrel-test-{user}-{seat} -p PAMName=login -p User={user} "
                        f"-E XDG_SEAT={seat} -E XDG_SESSION_TYPE=x11 -E XDG_SESSION_CLASS=user -- /bin/sh -l")
        find = f"loginctl list-sessions --no-legend | awk '$3 == \"{user}\" && $4 == \"{seat}\" {{print $1}}'"
        self.machine.wait_until(f"[ -n \"$({find})\" ]", 30, f"{user}'s session on {seat}")
        session = self.machine.sh(find).strip()
        self.sessions[user] = (session, "systemd")
        self.machine.wait_until(f"[ \"$(loginctl show-session {session} -p Active --value)\" = yes ]", 30,
                                f"{user}'s session in front of {seat}")
        self.machine.wait_until(f"{self._env(user)} systemctl --user is-active --quiet {SESSION_UNIT}", 90,
                                f"{user}'s desktop starts {SESSION_UNIT}")

    def to_front(self, user):
        """Switches the seat to `user`'s session, as the display manager's user switch does."""
        session = self.sessions[user][0]
        self.machine.sh(f"loginctl activate {session}")
        self.machine.wait_until(f"[ \"$(loginctl show-session {session} -p Active --value)\" = yes ]", 30,
                                f"{user}'s session in front")

    def log_out(self, user):
        """The desktop ends its session: the session target stops (the
        systemd-managed one) or the session manager exits (Xfce); then the
        session closes."""
        session, desktop = self.sessions.pop(user)
        if desktop == "xfce":
            self.user(user, f"env DISPLAY=:{self._vt(session)} xfce4-session-logout --logout")
            self.machine.wait_until(f"! pgrep -u {user} -x xfce4-session >/dev/null", 30, f"{user}'s Xfce ends")
        else:
            # As GNOME's shutdown target does: both, whatever jobs are queued.
            self.user(user, "systemctl --user stop --job-mode=replace-irreversibly tandrel-test-session.target "
                            "graphical-session.target")
        return session

    def end_session(self, session):
        self.machine.sh(f"loginctl terminate-session {session}")

    def _vt(self, session):
        return self.machine.sh(f"loginctl show-session {session} -p VTNr --value").strip()

    def holder(self):
        """The process holding the adapter's port, as "user pid", or ""."""
        pid = self.machine.sh("fuser /dev/ttyUSB0 2>/dev/null; true").split()
        return self.machine.sh(f"ps -o user=,pid= -p {pid[0]}").split() if pid else []

    def wait_holder(self, user, other_than=None, timeout=30):
        """Waits until a run of `user`'s service (another than pid `other_than`) holds the port."""
        deadline = time.monotonic() + timeout
        while True:
            holder = self.holder()
            if holder and holder[0] == user and holder[1] != other_than:
                return holder[1]
            if time.monotonic() > deadline:
                raise AssertionError(f"{user}'s service does not hold the port; it is held by {holder or 'nobody'}\n"
                                     + self.machine.sh("journalctl --no-pager -o short -n 25 | grep -v runuser; true"))
            time.sleep(0.1)

    def unit(self, user, *properties, unit=UNIT):
        """The user's unit state: {property: value}."""
        text = self.user(user, f"systemctl --user show {unit} " + " ".join(f"-p {p}" for p in properties))
        return dict(line.split("=", 1) for line in text.splitlines())

    def wait_unit(self, user, timeout=30, **expected):
        names = " ".join(f"-p {p}" for p in expected)
        wanted = "\n".join(sorted(f"{k}={v}" for k, v in expected.items()))
        self.machine.wait_until(f"[ \"$({self._env(user)} systemctl --user show {UNIT} {names} | sort)\" = '{wanted}' ]",
                                timeout, lambda: f"{user}'s unit: {expected}; is "
                                f"{self.unit(user, *expected, 'SubState', 'NRestarts', 'ExecMainStatus')}\n"
                                + self.machine.sh("journalctl --no-pager -o short -n 25 | grep -v runuser; true"))

    def journal(self, user, since):
        """What the journal says of the unit and what the service wrote
        there as `user` since `since` (the guest's clock, seconds since the
        epoch): "manager: ..." and "service: ..." lines."""
        uid = self.machine.sh(f"id -u {user}").strip()
        return self.machine.sh(
            f"journalctl --no-pager -o cat --since @{int(since)} _UID={uid} SYSLOG_IDENTIFIER=tandrel-service "
            f"| sed 's/^/service: /'; journalctl --no-pager -o cat --since @{int(since)} _UID={uid} "
            f"SYSLOG_IDENTIFIER=systemd | grep tandrel-service | sed 's/^/manager: /'; true")

    def now(self):
        return float(self.machine.sh("date +%s.%N"))

    def enabled_links(self):
        return self.machine.sh("find /etc/systemd/user /var/lib/systemd -name '*tandrel-se*' | sort").split()


class OnADesktop(rig.OnOneMachine):
    """Test cases that share one booted machine made ready for desktops."""

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        try:
            cls.desktop = Desktop(cls.machine)
        except Exception:
            cls.machine.stop()
            raise


class PackageLifeCycle(OnADesktop):
    """One machine, no serial port at boot; the steps build on each other."""

    boot_options = {"isa_uart": False}

    def test_1_installed_with_apt_no_run_without_a_device(self):
        desktop = self.desktop
        desktop.apt("install", DEB)
        self.assertEqual(self.machine.sh(f"systemctl --global is-enabled {SESSION_UNIT}").strip(), "enabled")
        desktop.log_in("tess", 2)
        # No serial port: the session starts, and the service does not run,
        # then or later.
        time.sleep(3)
        self.assertEqual(desktop.unit("tess", "ActiveState", "NRestarts"), {"ActiveState": "inactive", "NRestarts": "0"})

    def test_2_armed_by_the_device_ready_again_while_the_file_manager_stays(self):
        desktop, machine = self.desktop, self.machine
        since = desktop.now()
        line = machine.plug_adapter()
        run = desktop.wait_holder("tess")
        line.play("121")
        launch = wait_for_launches(machine, 1)[-1]
        # Found through the session's PATH, with the session's display, in a
        # unit of its own outside the service's sandbox.
        self.assertEqual(launch[:4], ("tess", "/home/tess", ":2", "0"))
        self.assertTrue(launch.unit.startswith("run-") and launch.unit.endswith(".service"), launch.unit)

        # xdg-open stays running as long as the file manager does: it is the
        # user manager's child, not the service's, and the next run listens
        # meanwhile.
        run = desktop.wait_holder("tess", other_than=run)
        opener = machine.sh("pgrep -u tess -x xdg-open").split()
        self.assertEqual(len(opener), 1, "xdg-open is still running")
        self.assertEqual(machine.sh(f"sed -n 's|^0::.*/||p' /proc/{opener[0]}/cgroup").strip(), launch.unit)
        line.play("121")
        self.assertEqual(wait_for_launches(machine, 2)[-1][:2], ("tess", "/home/tess"))

        desktop.wait_holder("tess", other_than=run)
        machine.pull_adapter()
        desktop.wait_unit("tess", ActiveState="failed", Result="exit-code")
        self.assertIn("service: tandrel-service: cannot read /dev/ttyUSB0: the device was removed or hung up",
                      desktop.journal("tess", since))
        for launch in launches(machine):
            self.assertEqual(machine.run(f"kill -0 {launch.pid}")[0], 0,
                             "the file managers outlive the runs that opened them")

        machine.plug_adapter()
        desktop.wait_holder("tess")
        line.play("121")
        self.assertEqual(wait_for_launches(machine, 3)[-1][:2], ("tess", "/home/tess"))

    def test_3_a_user_outside_dialout_is_told_why_while_in_front(self):
        desktop = self.desktop
        since = desktop.now()
        desktop.log_in("otto", 4)
        desktop.wait_unit("otto", ActiveState="failed", Result="exit-code")
        self.assertIn("service: tandrel-service: cannot open /dev/ttyUSB0: Permission denied: "
                      "add the user to the dialout group and log in again", desktop.journal("otto", since))
        self.assertIn("failed", desktop.user("otto", f"systemctl --user status {UNIT}", check=False)[1])
        desktop.wait_unit("tess", ActiveState="inactive")
        desktop.to_front("tess")
        desktop.wait_holder("tess")
        desktop.end_session(desktop.log_out("otto"))

    def test_4_only_the_session_in_front_holds_the_port_and_xfce_starts_it_too(self):
        desktop, machine = self.desktop, self.machine
        before = len(launches(machine))
        # Xfce runs the autostart entry: una's session comes to the front and
        # takes the port; tess's copy lets it go.
        desktop.log_in("una", 3, desktop="xfce")
        desktop.wait_holder("una")
        desktop.wait_unit("tess", ActiveState="inactive")
        machine.adapter_line.play("121")
        launch = wait_for_launches(machine, before + 1)[-1]
        self.assertEqual(launch[:2] + (launch.display.split(".")[0], launch.no_new_privileges),
                         ("una", "/home/una", ":3", "0"))  # Xfce says ":3.0"

        # Switching users hands the port over, and back.
        desktop.to_front("tess")
        desktop.wait_holder("tess")
        desktop.wait_unit("una", ActiveState="inactive")
        machine.adapter_line.play("121")
        self.assertEqual(wait_for_launches(machine, before + 2)[-1][:2], ("tess", "/home/tess"))

        # A device that comes while una is in the background starts nothing of hers.
        machine.pull_adapter()
        machine.plug_adapter()
        desktop.wait_holder("tess")
        time.sleep(2)
        self.assertEqual(desktop.unit("una", "ActiveState", "ConditionResult"),
                         {"ActiveState": "inactive", "ConditionResult": "no"})

    def test_5_xfce_logout_stops_it_and_takes_back_what_it_handed_over(self):
        desktop, machine = self.desktop, self.machine
        # una's manager outlives her session (lingering, as with an ssh
        # login left open): what the session handed it must go with it.
        machine.sh("loginctl enable-linger una")
        self.addCleanup(machine.sh, "loginctl disable-linger una")
        desktop.to_front("una")
        desktop.wait_holder("una")
        self.assertIn("DISPLAY=:3", desktop.user("una", "systemctl --user show-environment"))
        session = desktop.log_out("una")
        desktop.wait_unit("una", ActiveState="inactive")
        self.assertEqual(machine.sh("fuser /dev/ttyUSB0 2>/dev/null; true").strip(), "")
        desktop.end_session(session)
        machine.wait_until(f"! {desktop._env('una')} systemctl --user show-environment | grep -q '^DISPLAY='", 30,
                           lambda: "una's manager kept the session's DISPLAY:\n"
                           + desktop.user("una", "systemctl --user show-environment"))
        self.assertEqual(desktop.unit("una", "ActiveState", unit=SESSION_UNIT)["ActiveState"], "inactive")
        desktop.to_front("tess")
        desktop.wait_holder("tess")

    def test_6_removed_while_logged_in_stops_quietly(self):
        desktop, machine = self.desktop, self.machine
        desktop.wait_unit("tess", ActiveState="active")
        since = desktop.now()
        desktop.apt("remove", "tandrel-service")
        desktop.wait_unit("tess", ActiveState="inactive")
        time.sleep(3)
        journal = desktop.journal("tess", since)
        self.assertNotIn("EXEC", journal)
        self.assertEqual(desktop.unit("tess", "ActiveState")["ActiveState"], "inactive")
        self.assertEqual(desktop.unit("tess", "ActiveState", unit=SESSION_UNIT)["ActiveState"], "inactive")
        self.assertFalse(machine.run("fuser /dev/ttyUSB0")[0] == 0, "nothing holds the port")

    def test_7_installed_again_is_armed_again(self):
        desktop, machine = self.desktop, self.machine
        before = len(launches(machine))
        desktop.apt("install", DEB)
        self.assertEqual(machine.sh(f"systemctl --global is-enabled {SESSION_UNIT}").strip(), "enabled")
        # The device is there at login: the new session's service takes it.
        desktop.end_session(desktop.log_out("tess"))
        desktop.log_in("tess", 2)
        desktop.wait_holder("tess")
        machine.adapter_line.play("121")
        self.assertEqual(wait_for_launches(machine, before + 1)[-1][:2], ("tess", "/home/tess"))

    def test_8_purged_leaves_nothing(self):
        desktop, machine = self.desktop, self.machine
        desktop.apt("purge", "tandrel-service")
        self.assertEqual(desktop.enabled_links(), [])
        self.assertNotEqual(machine.run("dpkg -s tandrel-service")[0], 0)
        left = machine.sh("ls -d /usr/lib/tandrel-service /usr/bin/tandrel-service /usr/lib/systemd/user/tandrel-* "
                          "/lib/udev/rules.d/*tandrel* /etc/xdg/autostart/tandrel-* "
                          "/usr/share/doc/tandrel-service 2>/dev/null; true")
        self.assertEqual(left, "")

    def test_9_upgrade_from_0_1_and_reinstall_after_removing_0_1(self):
        desktop, machine = self.desktop, self.machine
        version = machine.sh("dpkg-deb -f /tmp/tandrel-service.deb Version").strip()
        for first_step in (["install", OLD_DEB], ["install", OLD_DEB, "&&", "apt-get", "-y", "-q", "remove",
                                                                   "tandrel-service"]):
            desktop.apt(*first_step)
            desktop.apt("install", DEB)
            self.assertEqual(machine.sh("dpkg-query -W -f '${Version}' tandrel-service"), version)
            self.assertEqual(machine.sh(f"systemctl --global is-enabled {SESSION_UNIT}").strip(), "enabled")
            self.assertEqual([link for link in desktop.enabled_links() if "/etc/" in link],
                             [f"/etc/systemd/user/graphical-session.target.wants/{SESSION_UNIT}"])
            desktop.apt("purge", "tandrel-service")
            self.assertEqual(desktop.enabled_links(), [])

    def test_9b_an_upgrade_reaches_the_session_in_front_at_once(self):
        # 0.1's unit runs in tess's session (started with it) and holds the
        # adapter; the upgrade alone, with no new login, puts the new
        # programs to work there.
        desktop, machine = self.desktop, self.machine
        desktop.apt("install", OLD_DEB)
        desktop.user("tess", f"sh -c 'systemctl --user daemon-reload && systemctl --user start {UNIT}'")
        old = desktop.wait_holder("tess")
        before = len(launches(machine))
        desktop.apt("install", DEB)
        run = desktop.wait_holder("tess", other_than=old, timeout=20)
        for program in (run, machine.sh("pgrep -u tess -x tandrel-session").strip()):
            self.assertNotIn("(deleted)", machine.sh(f"readlink /proc/{program}/exe"), "an old program still runs")
        machine.adapter_line.play("121")
        launch = wait_for_launches(machine, before + 1)[-1]
        self.assertTrue(launch.unit.startswith("run-"), f"the launch ran the old way, in {launch.unit}")
        desktop.apt("purge", "tandrel-service")



class TwoSeats(OnADesktop):
    """A machine with two seats: the adapter belongs to seat1 (a udev rule of
    the test's, as an administrator's `loginctl attach` would make it).
    tess is in front on seat0, una on seat1: only una sits at the device."""

    boot_options = {"isa_uart": False}
    SEAT_RULE = ('SUBSYSTEM=="tty", KERNEL=="ttyUSB0", TAG+="seat", TAG+="master-of-seat", '
                 'ENV{ID_SEAT}="seat1"\n')

    def test_only_the_user_in_front_of_the_devices_seat_holds_it(self):
        desktop, machine = self.desktop, self.machine
        desktop.apt("install", DEB)
        machine.sh(f"printf '{self.SEAT_RULE}' >/etc/udev/rules.d/72-tandrel-test-seat.rules && "
                   "udevadm control --reload")
        desktop.log_in("tess", 2)
        machine.plug_adapter()
        machine.wait_until("loginctl list-seats --no-legend | grep -qx seat1", 30, "seat1 made of the adapter")
        self.assertIn("ID_SEAT=seat1", machine.sh("udevadm info /dev/ttyUSB0"))
        desktop.log_in_on_seat("una", "seat1", 3)
        desktop.wait_holder("una")
        time.sleep(3)  # what tess's service would take to compete, and more
        self.assertEqual(desktop.holder()[0], "una")
        self.assertEqual(desktop.unit("tess", "ActiveState")["ActiveState"], "inactive")
        machine.adapter_line.play("121")
        self.assertEqual(wait_for_launches(machine, 1)[-1][:3], ("una", "/home/una", ":3"))


class ABetterPortArrives(OnADesktop):
    """A PC with a COM port of its own (the ISA 16550, ttyS0) and the kernel's
    console on a second UART: the user's service takes ttyS0 at login; then a
    USB adapter is plugged in and takes over; a PCI UART plugged in after it
    ranks lower and changes nothing."""

    boot_options = {"console_uart": True}

    def port_holders(self, device):
        return self.machine.sh(f"fuser {device} 2>/dev/null; true").split()

    def test_the_adapter_takes_over_from_the_built_in_uart(self):
        desktop, machine = self.desktop, self.machine
        desktop.apt("install", DEB)
        # The console (ttyS1) arms nothing and is not taken. (Both were there
        # before the rule: udev applies it to them at the next event.)
        machine.sh("udevadm trigger --settle --action=change /sys/class/tty/ttyS0 /sys/class/tty/ttyS1")
        self.assertNotIn("SYSTEMD_USER_WANTS", machine.sh("udevadm info /sys/class/tty/ttyS1"))
        self.assertIn("SYSTEMD_USER_WANTS=tandrel-service.service", machine.sh("udevadm info /sys/class/tty/ttyS0"))
        desktop.log_in("tess", 2)
        machine.wait_until("[ -n \"$(fuser /dev/ttyS0 2>/dev/null)\" ]", 30, "tess's service holds ttyS0")
        first = self.port_holders("/dev/ttyS0")
        self.assertEqual(set(first) & set(self.port_holders("/dev/ttyS1")), set(), "a getty may hold the console")

        # Plugged in: the run on ttyS0 ends and the next one holds the adapter.
        since = desktop.now()
        machine.plug_adapter()
        appeared = desktop.now()
        desktop.wait_holder("tess")
        held = desktop.now()
        machine.wait_until("[ -z \"$(fuser /dev/ttyS0 2>/dev/null)\" ]", 10, "the run on ttyS0 ends")
        print(f"adapter plugged: node after {appeared - since:.2f} s, held by the new run "
              f"{held - appeared:.2f} s after the test saw the node (TCG)", flush=True)
        self.assertNotEqual(self.port_holders("/dev/ttyUSB0"), first)
        uid = machine.sh("id -u tess").strip()
        self.assertIn("COM33 (/dev/ttyUSB0) arrived and outranks COM1 (/dev/ttyS0): the service moves to it",
                      machine.sh(f"journalctl --no-pager -o cat --since @{int(since)} _UID={uid} "
                                 "SYSLOG_IDENTIFIER=tandrel-session"))
        # A port that ranks lower (a PCI card's 16550, COM2) changes nothing.
        run = desktop.wait_holder("tess")
        machine.add_pci_uart()
        machine.sh("udevadm settle")
        time.sleep(3)  # what a wrong restart would take, and more
        self.assertEqual(desktop.holder(), ["tess", run])
        machine.adapter_line.play("121")
        self.assertEqual(wait_for_launches(machine, 1)[-1][:2], ("tess", "/home/tess"))

        # Pulled out and plugged again after a launch: the adapter again.
        desktop.wait_holder("tess")
        machine.pull_adapter()
        machine.plug_adapter()
        desktop.wait_holder("tess")

if __name__ == "__main__":
    rig.main()
