"""The configuration wizard and the web-user commands, through a pipe and through a terminal."""

import ctypes
import json
import os
import signal
import unittest

from torvaned_harness import Daemon, DaemonTestCase, PtyCommand, free_port, run_command

BOLD = "\x1b[1m"
NORMAL = "\x1b[0m"


def bold(text):
    return BOLD + text + NORMAL


class Configure(DaemonTestCase):
    def configure(self, answers, code=0):
        done = run_command([self.config.option(), "--configure"], answers)
        self.assertEqual(done.returncode, code)
        return done.stdout.decode()

    def saved_settings(self):
        with open(self.config.file("web-server.json")) as source:
            return json.load(source)["settings"]

    def test_invalid_port_asks_again(self):
        output = self.configure("70000\n6100\n0\nadmin\npw\npw\n")
        self.assertEqual(output.count("Enter HTTP port (empty: 5600, 0 = disabled): "), 2)
        self.assertIn("Invalid port number\n", output)
        self.assertIn(bold("HTTP port set to: ") + "6100\n", output)
        self.assertIn(bold("HTTPS protocol disabled") + "\n", output)
        self.assertIn("http://<server address>:6100\n", output)
        # The ports and the first user.
        self.assertIn(bold("Configuration was written to " + self.config.file("web-server.json") + " and " +
                           self.config.file("web-users.json")) + "\n", output)
        self.assertEqual(self.saved_settings()["web_plain_port"], 6100)

    def test_both_ports_disabled_writes_nothing(self):
        output = self.configure("0\n0\nadmin\npw\npw\n", code=1)
        self.assertIn(bold("No valid configuration was entered. Please re-run the command.") + "\n", output)
        self.assertNotIn("Configuration was written to", output)
        self.assertFalse(os.path.exists(self.config.file("web-server.json")))
        self.assertFalse(os.path.exists(self.config.file("web-users.json")))

    def test_low_port_note_follows_the_confirmation(self):
        output = self.configure("80\n\nadmin\npw\npw\n")
        self.assertIn(bold("HTTP port set to: ") + "80\n" + bold(
            "NOTE: Ports under 1024 require you to run the client as root. It's recommended to use ports higher "
            "than 1024") + "\n", output)
        # An empty answer keeps the default HTTPS port, which brings the certificate note.
        self.assertIn("https://<server address>:5601\n", output)
        self.assertIn("the browser will warn you about a self-signed certificate.", output)

    def test_existing_users_are_left_alone(self):
        self.configure("6100\n0\nadmin\npw\npw\n")
        output = self.configure("6200\n0\n")
        self.assertIn(bold("Configured users were found. Use the separate commands if you want to modify them (see "
                           "help).") + "\n", output)
        self.assertNotIn("Enter username", output)
        self.assertIn(bold("Configuration was written to " + self.config.file("web-server.json")) + "\n", output)
        self.assertEqual(self.saved_settings()["web_plain_port"], 6200)

    # The import's own save reports the failure; the wizard's save then fails quietly and must not
    # claim the file was written.
    def test_a_settings_file_that_cannot_be_written_fails_the_wizard(self):
        with open(self.config.file("WebServer.xml"), "w") as out:
            out.write('<WebServer><Config><Server Port="1234"/></Config></WebServer>')
        os.mkdir(self.config.file("web-server.json.tmp"))
        output = self.configure("6100\n0\nadmin\npw\npw\n", code=1)
        self.assertNotIn("Configuration was written to", output)
        self.assertIn("Configuration could not be written to " + self.config.file("web-server.json") + "\n", output)
        self.assertFalse(os.path.exists(self.config.file("web-server.json")))
        # Kept for the next run, since its values reached no file.
        self.assertTrue(os.path.exists(self.config.file("WebServer.xml")))

    def test_console_commands_never_detach(self):
        done = run_command([self.config.option(), "-d", "--list-users"])
        self.assertEqual(done.returncode, 0)
        self.assertIn("No users exist\n", done.stdout.decode())
        self.assertFalse(os.path.exists(self.config.file("torvaned.pid")))

    def test_wizard_wins_over_the_other_commands(self):
        output = self.configure("6100\n0\nadmin\npw\npw\n")
        done = run_command([self.config.option(), "--list-users", "--configure"], "\n\n")
        self.assertIn("Enter HTTP port", done.stdout.decode())
        self.assertNotIn("Enter HTTP port", run_command([self.config.option(), "--list-users"]).stdout.decode())
        self.assertIn("The user admin was added", output)


class WebUsers(DaemonTestCase):
    def setUp(self):
        super().setUp()
        self.config.configure(6100, user="admin", password="first")

    def command(self, option, answers="", code=0):
        done = run_command([self.config.option(), option], answers)
        self.assertEqual(done.returncode, code, done.stdout + done.stderr)
        return done.stdout.decode()

    def users_file_time(self):
        return os.stat(self.config.file("web-users.json")).st_mtime_ns

    def test_add_list_and_remove(self):
        self.assertIn("The user guest was added\n", self.command("--add-user", "guest\npw\npw\n"))
        self.assertIn("[admin, guest]\n", self.command("--list-users"))
        self.assertIn("The user guest was removed\n", self.command("--remove-user", "guest\n"))
        self.assertIn("\n\nadmin\n", self.command("--list-users"))
        self.assertIn("The user admin was removed\n", self.command("--remove-user", "admin\n"))
        self.assertIn("No users exist\n", self.command("--list-users"))

    def test_refusals_save_nothing(self):
        before = self.users_file_time()
        # A failure ends with 1; declining the change and listing are no failures.
        cases = [
            ("--add-user", "bad name\n", "The username should contain only alphanumeric characters\n", 1),
            ("--add-user", "\n", "The username should contain only alphanumeric characters\n", 1),
            # The path that would remove it through the web API closes the user list view instead.
            ("--add-user", "web_user_view\npw\npw\n", "The username web_user_view is reserved\n", 1),
            ("--add-user", "admin\nY\n", "Do you want to change the password? (y/n): ", 0),
            ("--add-user", "guest\none\ntwo\n", "Passwords didn't match\n", 1),
            ("--add-user", "guest\n\n\n", "The password must not be empty\n", 1),
            ("--remove-user", "nobody\n", "The user nobody was not found\n", 1),
            ("--list-users", "", "admin\n", 0),
        ]
        for option, answers, expected, code in cases:
            with self.subTest(option=option, answers=answers):
                output = self.command(option, answers, code)
                self.assertIn(expected, output)
                self.assertNotIn("Configuration was written to", output)
        self.assertEqual(self.users_file_time(), before)
        self.assertIn("admin\n", self.command("--list-users"))

    def test_commands_that_change_the_settings_refuse_while_a_daemon_runs(self):
        self.config.configure(free_port())
        daemon = Daemon(self.config)
        self.addCleanup(daemon.stop)
        daemon.wait_running()
        before = self.users_file_time()
        for option, answers in (("--add-user", "guest\npw\npw\n"), ("--remove-user", "admin\n"),
                                ("--configure", "\n\n")):
            with self.subTest(option=option):
                done = run_command([self.config.option(), option], answers)
                self.assertEqual(done.returncode, 1)
                self.assertIn("The settings directory %s is in use by another process (process %d). A running "
                              "daemon would overwrite the changes: stop it first, or make them through its web API.\n"
                              % (self.config.path, daemon.pid), done.stderr.decode())
                self.assertNotIn(b"was added", done.stdout)
        self.assertIn("admin\n", self.command("--list-users"))
        self.assertEqual(daemon.wait_and_stop(signal.SIGTERM), 0)
        self.assertEqual(self.users_file_time(), before)

        # Stopped, the same command goes through and names the file it wrote.
        output = self.command("--add-user", "guest\npw\npw\n")
        self.assertIn(bold("Configuration was written to " + self.config.file("web-users.json")) + "\n", output)

    def test_listing_a_users_file_that_does_not_parse(self):
        users = self.config.file("web-users.json")
        self.command("--list-users")
        self.assertTrue(os.path.exists(users + ".bak"))
        # With a good backup the users are recovered; without one nothing can be said about them.
        for damaged, code, expected in ((["web-users.json"], 0, "admin\n"),
                                        (["web-users.json", "web-users.json.bak"], 1,
                                         "The users could not be listed: " + users + " could not be read\n")):
            with self.subTest(damaged=damaged):
                for name in damaged:
                    with open(self.config.file(name), "w") as out:
                        out.write('{"settings": {"users": [')
                output = self.command("--list-users", code=code)
                self.assertIn(expected, output)
                self.assertNotIn("No users exist", output)

    def test_changed_password_is_stored_hashed(self):
        output = self.command("--add-user", "admin\ny\nsecond\nsecond\n")
        self.assertIn("Password for the user admin was updated\n", output)
        self.assertIn("Configuration was written to", output)
        with open(self.config.file("web-users.json")) as source:
            self.assertNotIn("second", source.read())


class Terminal(DaemonTestCase):
    def guest_at_the_password(self, echo=True):
        command = PtyCommand([self.config.option(), "--add-user"], echo=echo)
        command.read_until("Enter username: ")
        command.send("guest\n")
        command.read_until("Enter password (input hidden): ")
        return command

    def add_guest(self, echo):
        self.config.configure(6100)
        command = self.guest_at_the_password(echo)
        command.send("hidden-word\n")
        command.read_until("Retype password: ")
        command.send("hidden-word\n")
        command.read_until("The user guest was added")
        self.assertEqual(command.wait(), 0)
        return command

    def test_password_is_not_echoed(self):
        command = self.add_guest(echo=True)
        self.assertIn("guest", command.text)
        self.assertNotIn("hidden-word", command.text)

    def test_a_terminal_without_echo_is_left_without_echo(self):
        self.assertIs(self.add_guest(echo=False).echo_at_exit, False)

    def test_an_interrupt_leaves_a_terminal_without_echo_without_echo(self):
        command = self.guest_at_the_password(echo=False)
        os.kill(command.pid, signal.SIGINT)
        self.assertEqual(command.wait(), 0)
        self.assertIs(command.echo_at_exit, False)

    def test_interrupt_restores_the_echo_and_ends_with_zero(self):
        command = self.guest_at_the_password()
        os.kill(command.pid, signal.SIGTERM)
        # SIGTERM does not end a console command; SIGINT does, with the echo back on.
        command.send("typed\n")
        command.read_until("Retype password: ")
        self.assertNotIn("typed", command.text)
        os.kill(command.pid, signal.SIGINT)
        self.assertEqual(command.wait(), 0)
        self.assertTrue(command.echo_at_exit)
        self.assertFalse(os.path.exists(self.config.file("web-users.json")))

    def test_crash_during_the_hidden_input_gives_the_echo_back(self):
        command = self.guest_at_the_password()
        os.kill(command.pid, signal.SIGSEGV)
        command.read_until("press enter to exit when you are finished")
        command.send("\n")
        self.assertEqual(command.wait(), 11)
        self.assertTrue(command.echo_at_exit)

    def test_interrupt_during_a_crash_report_ends_with_the_crash(self):
        command = Daemon(self.config, ["--add-user"])
        self.addCleanup(command.stop)
        self.assertTrue(command.stdout.wait_for("Enter username: "))
        self.assertEqual(ctypes.CDLL(None, use_errno=True).tgkill(command.pid, command.pid, signal.SIGSEGV), 0)
        self.assertTrue(command.stdout.wait_for("press enter to exit when you are finished\n"))
        command.signal(signal.SIGINT)
        self.assertEqual(command.wait(), 11)
        self.assertIn("\n\nSignal: 11\n", command.stderr.text)

if __name__ == "__main__":
    unittest.main()
