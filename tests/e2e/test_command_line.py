"""Help, version and the start-up failures of the command line."""

import os
import unittest

from torvaned_harness import DaemonTestCase, run_command

NO_CONFIGURATION = ("No valid configuration found. Run the application with --configure parameter to set up "
                    "initial configuration.")


class VersionAndHelp(DaemonTestCase):
    def test_version_is_the_full_version_text_alone(self):
        for option in ("-v", "--version"):
            done = run_command([option])
            self.assertEqual(done.returncode, 0)
            self.assertEqual(done.stdout, b"Rozuvoro 2.12.1\n")

    def test_help_wins_over_version(self):
        done = run_command(["-v", "-h"])
        self.assertEqual(done.returncode, 0)
        self.assertTrue(done.stdout.startswith(b"Usage: torvaned [options]\n\n"))
        self.assertNotIn(b"Rozuvoro", done.stdout)

    def test_help_layout(self):
        lines = run_command(["--help"]).stdout.decode().split("\n")
        self.assertEqual(lines[0], "Usage: torvaned [options]")
        self.assertEqual(lines[1], "")
        self.assertEqual(lines[2], "-h".ljust(25) + "Print help".ljust(25))
        self.assertEqual(lines[5], "-p=PATH".ljust(25) + "Custom pid file path (default: <CFG_DIR>/torvaned.pid)")
        self.assertEqual(lines[7], "")
        self.assertEqual(lines[8], "--no-autoconnect".ljust(25) + "Don't connect to any favorite hub on startup")
        self.assertEqual(lines[12:16], ["", "", "Web server", ""])
        self.assertEqual(lines[16], "--configure".ljust(25) + "Run initial config wizard or change server ports")
        self.assertEqual(lines[18], "--remove-user".ljust(25) + "Remove web user".ljust(25))
        self.assertEqual(lines[19], "--web-resources=PATH".ljust(25) +
                         "Use the specified resource directory for web server files")
        self.assertEqual(lines[20:], ["", ""])
        self.assertFalse(any("--list-users" in line for line in lines))


class StartupFailures(DaemonTestCase):
    def test_no_configuration_ends_with_one_before_any_loading(self):
        done = run_command([self.config.option()])
        self.assertEqual(done.returncode, 1)
        output = done.stdout.decode()
        self.assertTrue(output.startswith("Starting.\n"), output)
        self.assertIn(NO_CONFIGURATION + "\n", output)
        self.assertNotIn("Loading", output)
        self.assertFalse(os.path.exists(self.config.file("torvaned.pid")))
        self.assertFalse(os.path.exists(self.config.file("RUNNING")))

    def test_no_user_is_no_configuration(self):
        self.config.configure(5600)
        os.remove(self.config.file("web-users.json"))
        done = run_command([self.config.option()])
        self.assertEqual(done.returncode, 1)
        self.assertIn(NO_CONFIGURATION, done.stdout.decode())

    def test_pid_file_in_a_missing_directory(self):
        path = self.config.file("missing/torvaned.pid")
        for extra in ([], ["-d"]):
            done = run_command([self.config.option(), "-p=" + path] + extra)
            self.assertEqual(done.returncode, 1)
            self.assertTrue(done.stderr.decode().startswith("Failed to create PID file " + path + ": "),
                            done.stderr)
            self.assertEqual(done.stdout, b"" if extra else b"Starting.\n")


if __name__ == "__main__":
    unittest.main()
