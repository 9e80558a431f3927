"""The .deb as installed: its user unit under a real systemd user manager,
its maintainer scripts, the service it runs against a virtual device that is
unplugged and plugged in again. Runs contained (see usermanager.py).

  TANDREL_DEB  the package to test
"""
import os
import subprocess
import time
import unittest

import harness
import usermanager
from usermanager import DISPLAY, SESSION_UNIT, UNIT, UserManager, alive, wait_for_launches

DEB = os.environ.get("TANDREL_DEB", "")
PATTERN = b"121"


def leftovers():
    """What the package's scripts left in the user units' links and state."""
    left = [os.path.join(d, f) for d, _, files in os.walk("/etc/systemd/user") for f in files]
    return left + [os.path.join(d, f) for d, _, files in os.walk("/var/lib/systemd") for f in files
                   if "tandrel" in f]


class InstalledUnit(unittest.TestCase):
    def setUp(self):
        self.manager = UserManager(DEB)
        self.addCleanup(self.manager.stop)

    def armed(self):
        """A device plugged in, the manager up and the session begun: its
        line, once the service has set it up."""
        line = self.manager.plug()
        self.addCleanup(self.manager.unplug, line)
        self.manager.start()
        self.manager.login()
        line.wait_configured(timeout=10)
        return line

    def test_units_verify_without_a_word(self):
        for unit in (UNIT, SESSION_UNIT):
            result = usermanager.run("systemd-analyze", "--user", "verify", f"/usr/lib/systemd/user/{unit}",
                                     check=False, env=self.manager.env)
            self.assertEqual((result.returncode, result.stdout), (0, ""), unit)

    def test_postinst_enables_for_every_user_and_postrm_takes_it_back(self):
        wants = f"/etc/systemd/user/graphical-session.target.wants/{SESSION_UNIT}"
        self.assertEqual(os.readlink(wants), f"/usr/lib/systemd/user/{SESSION_UNIT}")
        self.assertFalse(os.path.lexists(f"/etc/systemd/user/graphical-session.target.wants/{UNIT}"),
                         "the service is started by the session unit and the device, not by the session")
        self.manager.maintainer_script("postinst", "configure", "0.1")  # an upgrade changes nothing
        self.assertTrue(os.path.islink(wants))
        self.manager.maintainer_script("postrm", "remove")
        for unit in (UNIT, SESSION_UNIT):
            self.assertFalse(os.path.lexists(f"/etc/systemd/user/{unit}"), "removal masks nothing")
        self.manager.maintainer_script("postrm", "purge")
        self.assertFalse(os.path.lexists(wants))
        self.assertEqual(leftovers(), [])

    def test_a_downgrade_to_a_version_without_the_session_unit_leaves_none_of_its_links_or_state(self):
        # 0.2's postrm cannot know the session unit: 0.3's, called for the
        # downgrade, cleans it up. An upgrade keeps it.
        wants = f"/etc/systemd/user/graphical-session.target.wants/{SESSION_UNIT}"
        self.manager.maintainer_script("postrm", "upgrade", "0.3")
        self.assertTrue(os.path.islink(wants))
        self.manager.maintainer_script("postrm", "upgrade", "0.2")
        self.assertEqual(leftovers(), [])

    def test_armed_in_the_session_relaunches_and_fails_loudly_when_unplugged(self):
        manager = self.manager
        line = manager.plug()
        manager.start()
        self.assertEqual(manager.show("ActiveState"), "inactive", "nothing runs before the session starts")
        manager.login()

        # Two patterns, two launches: each run ends after its launch, the next
        # one (a new main process) takes the line again at once.
        line.wait_configured(timeout=10)
        for launch in (1, 2):
            run = manager.show("MainPID")
            line.send(PATTERN)
            wait_for_launches(manager, launch)
            harness.wait_until(lambda: manager.show("MainPID") not in ("0", run), 5, "no new run after the launch")
            time.sleep(0.5)  # the new run sets the line up within milliseconds

        # Unplugged: the line hangs up and the run fails, saying why; the
        # unit is not started again until the device comes back.
        manager.unplug(line)
        harness.wait_until(lambda: manager.show("ActiveState") == "failed", 10, "the unplugged run did not fail")
        restarts = manager.show("NRestarts")
        time.sleep(2)
        self.assertEqual((manager.show("ActiveState"), manager.show("NRestarts")), ("failed", restarts))

        # Plugged in again: udev starts the unit (here the test does, as the
        # package's rule asks the user manager to).
        line = manager.plug()
        manager.systemctl("start", UNIT)
        line.wait_configured(timeout=5)
        line.send(PATTERN)
        launches = wait_for_launches(manager, 3)

        home = manager.env["HOME"]
        self.assertEqual(launches, [[DISPLAY, home, pid] for _, _, pid in launches], "each launch saw DISPLAY")
        for _, _, pid in launches:
            self.assertTrue(alive(pid), f"the file manager {pid} of a finished run was ended")

        # Logout stops the unit, and nothing starts it again.
        manager.logout()
        harness.wait_until(lambda: manager.show("ActiveState") == "inactive", 10, "the unit outlived the session")
        time.sleep(2)
        self.assertEqual(manager.show("ActiveState"), "inactive")
        for _, _, pid in launches:
            self.assertTrue(alive(pid), f"the file manager {pid} was ended at logout of the unit")
        manager.unplug(line)

        # The journal: no trace line; of the unit only the failed run, with
        # the service's own line saying why.
        entries = manager.journal()
        self.assertGreater(len(entries), 0, "the journal recorded nothing at all")
        about_unit = [str(e.get("MESSAGE")) for e in entries
                      if "[Debug]" in str(e.get("MESSAGE")) or "OutCount" in str(e.get("MESSAGE"))
                      or UNIT in str(e.get("MESSAGE")) or UNIT in (e.get("USER_UNIT"), e.get("UNIT"))
                      or e.get("SYSLOG_IDENTIFIER") == "tandrel-service"
                      or "left-over process" in str(e.get("MESSAGE"))]
        self.assertEqual(sorted(about_unit), sorted([
            "tandrel-service: cannot read /dev/ttyACM0: the device was removed or hung up",
            f"{UNIT}: Main process exited, code=exited, status=255/EXCEPTION",
            f"{UNIT}: Failed with result 'exit-code'.",
        ]))

    def test_the_autostart_entry_hands_over_only_absolute_path_entries(self):
        manager = self.manager
        manager.start()
        environment = dict(manager.env, PATH="bin::/usr/bin:.:/bin:", DISPLAY=DISPLAY)
        usermanager.run("/usr/lib/tandrel-service/autostart", env=environment)
        handed = dict(line.split("=", 1) for line in manager.systemctl("show-environment").stdout.splitlines())
        self.assertEqual((handed["PATH"], handed["DISPLAY"]), ("/usr/bin:/bin", DISPLAY))

    def test_the_helper_settles_the_service_when_it_starts_and_a_stray_flag_counts_for_nothing(self):
        manager = self.manager
        self.armed()
        self.assertEqual(manager.show("ActiveState"), "active")

        # The helper dies without a word and comes back (the manager restarts
        # it) in a session that no longer counts: here one without a
        # display. It stops the service it finds running.
        manager.systemctl("unset-environment", "DISPLAY")
        manager.systemctl("kill", "--signal=SIGKILL", SESSION_UNIT)
        harness.wait_until(lambda: manager.show("NRestarts", unit=SESSION_UNIT) != "0", 20, "the helper was not restarted")
        harness.wait_until(lambda: manager.show("ActiveState") != "active", 20, "the service was left running")

        # Something else's directory where the flag goes lets nothing start.
        flag = os.path.join(manager.env["XDG_RUNTIME_DIR"], "tandrel-service-in-front")
        self.assertFalse(os.path.lexists(flag))
        os.mkdir(flag)
        self.addCleanup(os.rmdir, flag)
        manager.systemctl("start", UNIT)
        self.assertEqual((manager.show("ActiveState"), manager.show("ConditionResult")), ("inactive", "no"))

    def test_a_device_that_keeps_signalling_opens_a_few_windows_then_is_held_off(self):
        manager = self.manager
        line = self.armed()
        held = "tandrel-session: the device keeps signalling: 4 windows in a row; the next run waits 30 s"
        device = harness.KeepsSignalling(line, PATTERN)
        self.addCleanup(device.stop)
        harness.wait_until(lambda: held in self.helper_lines(), 30,
                           f"never held off; launches: {len(manager.launches())}")
        # Held off: no run, and none may start (as udev would on an arrival).
        self.assertEqual(len(manager.launches()), 4)
        self.assertEqual(manager.show("ActiveState"), "inactive")
        manager.systemctl("start", UNIT)
        self.assertEqual((manager.show("ActiveState"), manager.show("ConditionResult")), ("inactive", "no"))
        time.sleep(2)
        self.assertEqual(len(manager.launches()), 4, "a window opened while held off")

        # The wait over, it is served again; still signalling, it is held
        # off again, for longer.
        device.stop()
        harness.wait_until(lambda: len(manager.launches()) == 5 or manager.show("MainPID") != "0", 45,
                           "no run after the wait")
        line.send(PATTERN)
        wait_for_launches(manager, 5)
        harness.wait_until(lambda: "the next run waits 60 s" in self.helper_lines()[-1], 10,
                           f"not held off for longer: {self.helper_lines()}")
        self.assertEqual(self.helper_lines().count(held), 1, "one line for each wait")
        time.sleep(1)
        self.assertEqual((len(manager.launches()), manager.show("ActiveState")), (5, "inactive"))

    def test_the_switch_off_holds_across_logins_devices_and_upgrades_and_on_again_arms(self):
        manager = self.manager
        line = manager.plug()
        manager.start()
        manager.login()
        line.wait_configured(timeout=10)

        # Exactly what the README and the manual page say.
        manager.systemctl("mask", "--now", SESSION_UNIT)
        harness.wait_until(lambda: manager.show("ActiveState") == "inactive", 10, "the service outlived the switch-off")
        # A device plugged in while it is off (a fresh line: a pty keeps the
        # exclusive flag of a run that was ended, a real port does not).
        manager.unplug(line)
        line = manager.plug()
        self.addCleanup(manager.unplug, line)
        manager.logout()
        manager.maintainer_script("postinst", "configure", "0.3")  # an upgrade
        manager.systemctl("daemon-reload")
        manager.login()
        manager.systemctl("start", UNIT, check=False)  # what the device's udev rule asks for
        time.sleep(2)
        self.assertEqual((manager.show("ActiveState", unit=SESSION_UNIT), manager.show("ActiveState")),
                         ("inactive", "inactive"))
        self.assertFalse(line.configured(), "something set the line up while switched off")

        manager.systemctl("unmask", SESSION_UNIT)
        manager.systemctl("start", SESSION_UNIT)
        line.wait_configured(timeout=10)
        line.send(PATTERN)
        wait_for_launches(manager, 1)

    def test_a_run_from_a_terminal_opens_on_the_terminals_display_or_says_it_could_not(self):
        manager = self.manager
        line = manager.plug()
        self.addCleanup(manager.unplug, line)
        manager.start()
        # The manager keeps a display from an earlier session; the terminal
        # has its own (an ssh -X login), then none at all.
        usermanager.run("systemctl", "--user", "import-environment", "DISPLAY", env=dict(manager.env, DISPLAY=":77"))
        for display, status, errors in ((":5", 0, ""), (None, 255, "tandrel-service: cannot open the file manager: "
                                                                "xdg-open exited with status 3\n")):
            environment = dict(manager.env, **({"DISPLAY": display} if display else {}))
            run = subprocess.Popen(["/usr/bin/tandrel-service"], env=environment, stdin=subprocess.DEVNULL,
                                   stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
            line.wait_configured(timeout=10)
            line.send(PATTERN)
            self.assertEqual((run.wait(timeout=30), run.stderr.read()), (status, errors))
            run.stderr.close()
            line.unconfigure()
        self.assertEqual([launch[0] for launch in manager.launches()], [":5"])

    def helper_lines(self):
        return [str(e.get("MESSAGE")) for e in self.manager.journal()
                if e.get("SYSLOG_IDENTIFIER") == "tandrel-session" and "signalling" in str(e.get("MESSAGE"))]


if __name__ == "__main__":
    if not DEB or not os.path.exists(DEB):
        harness.missing(f"TANDREL_DEB does not name a built package ({DEB or 'unset'})")
    usermanager.contained(__file__, [])
    harness.main()
