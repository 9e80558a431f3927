"""The .deb on a booted Debian, as a user meets it: installed with apt under
a real systemd, real users with real user managers and a stand-in graphical
session, a USB serial adapter plugged in and pulled out, then removed,
installed again, purged, and upgraded from 0.1."""
import time

import rig
from rig import launches, wait_for_launches

UNIT = "tandrel-service.service"
DEB = "/tmp/tandrel-service.deb"
OLD_DEB = "/tmp/tandrel-service-0.1.deb"

# A desktop's session: starting it starts graphical-session.target, which
# refuses to be started by hand; stopping it is the logout.
SESSION_TARGET = """[Unit]
Description=Stand-in graphical session
BindsTo=graphical-session.target
Before=graphical-session.target
"""


class Desktop:
    """What the tests say of the guest's users and the package."""

    def __init__(self, machine):
        self.machine = machine
        machine.sh(f"cp /mnt/host/tandrel-service.deb {DEB} && cp /mnt/host/tandrel-service-old.deb {OLD_DEB} && "
                   f"chmod 644 /tmp/*.deb")
        # xdg-open notes each launch and leaves a stand-in file manager.
        machine.sh("cp /mnt/host/standin/xdg-open /usr/bin/xdg-open")
        machine.sh("mkdir -p /etc/systemd/user && cat >/etc/systemd/user/tandrel-test-session.target <<'EOF'\n"
                   f"{SESSION_TARGET}EOF")

    def apt(self, *words):
        return self.machine.sh("DEBIAN_FRONTEND=noninteractive apt-get -y -q " + " ".join(words), timeout=300)

    def user_manager(self, user):
        """Starts `user`'s own systemd (as lingering does at boot)."""
        self.machine.sh(f"loginctl enable-linger {user}")
        self.machine.wait_until(f"{self._env(user)} systemctl --user is-system-running >/dev/null 2>&1 || "
                                f"[ \"$({self._env(user)} systemctl --user is-system-running)\" = degraded ]",
                                60, f"{user}'s user manager")

    def _env(self, user):
        return (f"runuser -u {user} -- env XDG_RUNTIME_DIR=/run/user/$(id -u {user}) "
                f"DBUS_SESSION_BUS_ADDRESS=unix:path=/run/user/$(id -u {user})/bus")

    def user(self, user, command, check=True):
        full = f"{self._env(user)} {command}"
        return self.machine.sh(full) if check else self.machine.run(full)

    def log_in(self, user):
        """The graphical session starts, with its display in the manager's environment."""
        self.user(user, "systemctl --user set-environment DISPLAY=:77")
        self.user(user, "systemctl --user start tandrel-test-session.target")

    def log_out(self, user):
        """The session ends, and the desktop takes its display back from the manager."""
        self.user(user, "systemctl --user stop tandrel-test-session.target")
        self.user(user, "systemctl --user unset-environment DISPLAY")

    def unit(self, user, *properties):
        """The user's unit state: {property: value}."""
        text = self.user(user, f"systemctl --user show {UNIT} " + " ".join(f"-p {p}" for p in properties))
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
        return self.machine.sh("find /etc/systemd/user /var/lib/systemd -name '*tandrel-service*' | sort").split()


class PackageLifeCycle(rig.OnOneMachine):
    """One machine, no serial port at boot; the steps build on each other."""

    boot_options = {"isa_uart": False}

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        try:
            cls.desktop = Desktop(cls.machine)
            for user in ("tess", "otto", "una"):
                cls.desktop.user_manager(user)
        except Exception:
            cls.machine.stop()
            raise

    def test_1_installed_with_apt_enabled_for_every_user(self):
        desktop = self.desktop
        desktop.apt("install", DEB)
        self.assertEqual(self.machine.sh(f"systemctl --global is-enabled {UNIT}").strip(), "enabled")
        desktop.log_in("tess")
        # No serial port: the session starts and the service does not run.
        desktop.wait_unit("tess", ActiveState="inactive", Result="exec-condition")
        self.assertEqual(desktop.unit("tess", "NRestarts")["NRestarts"], "0")

    def test_2_armed_by_the_device_two_launches_then_pulled_and_put_back(self):
        desktop, machine = self.desktop, self.machine
        since = desktop.now()
        line = machine.plug_adapter()
        desktop.wait_unit("tess", ActiveState="active")
        for count in (1, 2):
            machine.wait_until("grep -q ttyUSB0 /proc/locks 2>/dev/null || "
                               "fuser /dev/ttyUSB0 >/dev/null 2>&1", 30, "the service holds the port")
            line.play("121")
            self.assertEqual(wait_for_launches(machine, count)[-1], "tess /home/tess")
        machine.wait_until("fuser /dev/ttyUSB0 >/dev/null 2>&1", 30, "the next run holds the port")

        machine.pull_adapter()
        desktop.wait_unit("tess", ActiveState="failed", Result="exit-code")
        self.assertIn("service: tandrel-service: cannot read /dev/ttyUSB0: the device was removed or hung up",
                      desktop.journal("tess", since))

        machine.plug_adapter()
        desktop.wait_unit("tess", ActiveState="active")
        machine.wait_until("fuser /dev/ttyUSB0 >/dev/null 2>&1", 30, "the service holds the port")
        line.play("121")
        self.assertEqual(wait_for_launches(machine, 3)[-1], "tess /home/tess")

    def test_3_a_user_outside_dialout_is_told_why(self):
        desktop = self.desktop
        since = desktop.now()
        desktop.log_in("otto")
        desktop.wait_unit("otto", ActiveState="failed", Result="exit-code")
        self.assertIn("service: tandrel-service: cannot open /dev/ttyUSB0: Permission denied: "
                      "add the user to the dialout group and log in again", desktop.journal("otto", since))
        self.assertIn("failed", desktop.user("otto", f"systemctl --user status {UNIT}", check=False)[1])
        desktop.log_out("otto")

    def test_3b_a_second_user_whose_port_is_taken_fails_once_and_waits(self):
        # What was seen after a re-plug with the 0.1 package: another user's
        # copy failed at the open every 1.2 s while the first held the port.
        desktop = self.desktop
        desktop.wait_unit("tess", ActiveState="active")
        since = desktop.now()
        desktop.log_in("una")
        desktop.wait_unit("una", ActiveState="failed", Result="exit-code")
        self.assertIn("service: tandrel-service: cannot open /dev/ttyUSB0: Device or resource busy: "
                      "another program is using it", desktop.journal("una", since))
        time.sleep(3)
        self.assertEqual(desktop.unit("una", "NRestarts", "ActiveState"), {"NRestarts": "0", "ActiveState": "failed"})
        desktop.log_out("una")

    def test_4_removed_while_logged_in_stops_quietly(self):
        desktop, machine = self.desktop, self.machine
        desktop.wait_unit("tess", ActiveState="active")
        since = desktop.now()
        desktop.apt("remove", "tandrel-service")
        desktop.wait_unit("tess", ActiveState="inactive")
        time.sleep(3)
        journal = desktop.journal("tess", since)
        self.assertNotIn("EXEC", journal)
        self.assertEqual(desktop.unit("tess", "ActiveState")["ActiveState"], "inactive")
        self.assertFalse(machine.run("fuser /dev/ttyUSB0")[0] == 0, "nothing holds the port")

    def test_5_installed_again_is_armed_again(self):
        desktop, machine = self.desktop, self.machine
        before = len(launches(machine))
        desktop.apt("install", DEB)
        self.assertEqual(machine.sh(f"systemctl --global is-enabled {UNIT}").strip(), "enabled")
        machine.pull_adapter()
        machine.plug_adapter()
        desktop.wait_unit("tess", ActiveState="active")
        machine.wait_until("fuser /dev/ttyUSB0 >/dev/null 2>&1", 30, "the service holds the port")
        machine.adapter_line.play("121")
        wait_for_launches(machine, before + 1)

    def test_6_purged_leaves_nothing(self):
        desktop, machine = self.desktop, self.machine
        desktop.apt("purge", "tandrel-service")
        self.assertEqual(desktop.enabled_links(), [])
        self.assertNotEqual(machine.run("dpkg -s tandrel-service")[0], 0)
        left = machine.sh("ls -d /usr/lib/tandrel-service /usr/bin/tandrel-service "
                          "/usr/lib/systemd/user/tandrel-service.service /lib/udev/rules.d/*tandrel* "
                          "/usr/share/doc/tandrel-service 2>/dev/null; true")
        self.assertEqual(left, "")

    def test_7_upgrade_from_0_1_and_reinstall_after_removing_0_1(self):
        desktop, machine = self.desktop, self.machine
        for first_step in (["install", OLD_DEB], ["install", OLD_DEB, "&&", "apt-get", "-y", "-q", "remove",
                                                                   "tandrel-service"]):
            desktop.apt(*first_step)
            desktop.apt("install", DEB)
            self.assertEqual(machine.sh("dpkg-query -W -f '${Version}' tandrel-service"), "0.2")
            self.assertEqual(machine.sh(f"systemctl --global is-enabled {UNIT}").strip(), "enabled")
            self.assertEqual(desktop.enabled_links().count(
                "/etc/systemd/user/graphical-session.target.wants/tandrel-service.service"), 1)
            desktop.apt("purge", "tandrel-service")
            self.assertEqual(desktop.enabled_links(), [])


if __name__ == "__main__":
    rig.main()
