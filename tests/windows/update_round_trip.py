#!/usr/bin/env python3
"""The update installer on Windows under Wine, with the real programs of the package and
the real service under Wine's service manager, on a virtual X display:

1. A new version (the program with bytes of its own appended), published with a manifest
   signed by scripts/sign-release with the build's test key, is put in place the way the
   elevated route does it: the installed program itself is started in installer mode with
   the signed manifest, verifies it, hands on to a copy of itself in the private staging
   folder, and that copy verifies it again and installs: the running service is stopped,
   the old program becomes the backup,
   the service is registered again from the new program and started, and the new program
   starts with --post-update, records the update and opens its window.
2. A broken new version (the command-line program, which knows no service commands), also
   signed, is rolled back: the installer waits for the open window to close, swaps, fails to
   register the service from it, puts the previous program back, starts the service and
   the program again, and reports the failure in a message box.

Usage: update_round_trip.py PACKAGE_ZIP WORK_DIR --box-answer KX_BOX_ANSWER_EXE --sign-key SECRET_KEY
       [--timeout SECONDS]
(WINEPREFIX set to an initialised prefix whose session is not running).
"""
import argparse
import functools
import hashlib
import json
import os
import pathlib
import re
import shutil
import subprocess
import sys
import time
import zipfile

from window_check import Session, expected_title, report as report_as, windows_path

SERVICE = "KestrelynxProService"


class Installation:
    """The program installed in a folder with an umlaut, as "Kestrelynx-Pro.exe"."""

    def __init__(self, package: pathlib.Path, prefix: pathlib.Path, session: Session, work: pathlib.Path,
                 sign_key: pathlib.Path):
        self.prefix, self.session, self.work, self.sign_key = prefix, session, work, sign_key
        self.home = prefix / "drive_c" / "Programme" / "Kestrelynx Prüfung"
        self.updates = self.home / "data" / "updates"
        self.updates.mkdir(parents=True)
        with zipfile.ZipFile(package) as z:
            for info in z.infolist():
                name = info.filename.split("/", 1)[1]
                if "/" not in name:
                    (self.home / name).write_bytes(z.read(info))
        self.exe = self.home / "Kestrelynx-Pro.exe"
        (self.home / "kestrelynx-pro.exe").rename(self.exe)
        self.backup = self.home / "Kestrelynx-Pro.exe.backup"
        # Beside the program, where only administrators may write; not in data\logs.
        self.update_log = self.home / "update.log"

    def win(self, p: pathlib.Path) -> str:
        return windows_path(p, self.prefix)

    def wine(self, *args: str, timeout: float = 120) -> int:
        """Runs a program to its end. Its output goes to a file: a process it starts
        detached would otherwise hold a pipe open and this wait would last as long."""
        with open(self.work / "wine-output.log", "ab") as out:
            return subprocess.run(["wine", *args], env=self.session.env, stdin=subprocess.DEVNULL, stdout=out,
                                  stderr=subprocess.STDOUT, timeout=min(timeout, self.session.left())).returncode

    def service_state(self) -> str:
        r = self.session.run("wine", "sc", "query", SERVICE, timeout=60)
        m = re.search(r"STATE\s*:\s*\d+\s+(\w+)", r.stdout.decode("utf-8", "replace"))
        return m.group(1) if m else "NOT_INSTALLED"

    def publish(self, package: pathlib.Path, version: str) -> None:
        """Signs a manifest for the package, as the maker publishes a release; the desktop
        program hands it over beside the package."""
        subprocess.run([str(pathlib.Path(__file__).resolve().parents[2] / "scripts" / "sign-release"),
                        str(self.sign_key), str(package), version, str(self.updates)],
                       check=True, stdout=subprocess.DEVNULL)

    def start_installer(self, package: pathlib.Path, version: str, starter_pid: int) -> subprocess.Popen:
        """The installed program in installer mode with the signed manifest, as the desktop
        program starts it elevated."""
        self.publish(package, version)
        out = open(self.work / "installer-output.log", "ab")
        return subprocess.Popen(["wine", str(self.exe), "--apply-update", str(starter_pid), self.win(package),
                                 self.win(self.exe), "1", self.win(self.updates / "update.json"),
                                 self.win(self.updates / "update.json.minisig")], env=self.session.env,
                                stdin=subprocess.DEVNULL, stdout=out, stderr=subprocess.STDOUT)

    def wait_for_log(self, lines: list, seconds: float) -> str:
        end = time.monotonic() + min(seconds, self.session.left())
        while time.monotonic() < end and not any(line in self.log_lines() for line in lines):
            time.sleep(0.5)
        return self.log_lines()

    def log_lines(self) -> str:
        return self.update_log.read_text(encoding="utf-8", errors="replace") if self.update_log.exists() else ""


def desktop_pid(session: Session, kx: Installation) -> int:
    """The Windows process id of the program's window: of the processes with its image
    name, the one that is not the service (whose id the runtime status record names)."""
    try:
        service = json.loads((kx.home / "data" / "service_status.json").read_text(encoding="utf-8"))["service_pid"]
    except (OSError, ValueError, KeyError):
        service = None
    # Wine's tasklist prints nothing; its wmic lists the processes, in UTF-16.
    r = session.run("wine", "wmic", "process", "get", "Name,ProcessId", timeout=60)
    pids = [int(pid) for image, pid in re.findall(r"^(\S+)\s+(\d+)\s*$", r.stdout.decode("utf-16", "replace"), re.M)
            if image.lower() == kx.exe.name.lower() and int(pid) != service]
    return pids[0] if len(pids) == 1 else 0


def expect_lines(log: str, lines: list, failures: list, what: str) -> None:
    missing = [line for line in lines if line not in log]
    if missing:
        failures.append(f"{what}: update.log lacks {missing}:\n{log[-1500:]}")


def main() -> int:
    ap = argparse.ArgumentParser()
    ap.add_argument("package")
    ap.add_argument("work")
    ap.add_argument("--box-answer", type=pathlib.Path, required=True,
                    help="kx_box_answer.exe of the Windows build, which presses OK in the installer's error box")
    ap.add_argument("--sign-key", type=pathlib.Path, required=True,
                    help="the secret half of the build's test update key (update-test-key/test.key)")
    ap.add_argument("--timeout", type=float, default=420, help="for the whole check, in seconds")
    opts = ap.parse_args()
    package, work = pathlib.Path(opts.package).resolve(), pathlib.Path(opts.work).resolve()
    work.mkdir(parents=True, exist_ok=True)
    title = expected_title(pathlib.Path(__file__).resolve().parents[2])
    prefix = pathlib.Path(os.environ["WINEPREFIX"])
    failures = []
    session = Session(time.monotonic() + opts.timeout)
    kx = Installation(package, prefix, session, work, opts.sign_key.resolve())
    old = kx.exe.read_bytes()
    try:
        # Only a program in a folder that nobody but administrators can change is set up as
        # the service. Wine shows a folder's rights as its Unix mode says: writable for all
        # is "Jeder" may change it.
        kx.home.chmod(0o777)
        refused = subprocess.run(["wine", str(kx.exe), "--service", "install"], env=session.env,
                                 stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                                 timeout=min(120, session.left()))
        said = refused.stderr.decode("utf-8", "replace")
        if refused.returncode != 1 or f"Den Programmordner \u201e{kx.win(kx.home)}\u201c" not in said:
            failures.append(f"--service install in a folder everyone may change: exit {refused.returncode}, {said!r}")
        kx.home.chmod(0o755)
        for action in ("install", "start"):
            if kx.wine(str(kx.exe), "--service", action) != 0:
                failures.append(f"--service {action} of the installed program failed")
                return report(failures)

        # 1. A new version. Its starter has already ended (no such process): the installer
        # waits two seconds instead.
        new = old + b"\0Kestrelynx Pro, neue Version\0" * 64
        package_v2 = kx.updates / "Kestrelynx-Pro-2.10.7.exe"
        package_v2.write_bytes(new)
        code = kx.start_installer(package_v2, "2.10.7", 999999).wait(min(120, session.left()))
        if code != 0:
            failures.append(f"update: the installed program did not hand on to its staged copy (exit {code}):\n"
                            f"{kx.log_lines()}")
            return report(failures)
        log = kx.wait_for_log(["Neue Version erfolgreich gestartet.", "Update fehlgeschlagen"], 180)
        staged = kx.win(kx.home / "update-staging")
        if f"Update-Helfer aus geschütztem Ordner gestartet: {staged}" not in log:
            failures.append(f"update: no installer copy started from {staged}:\n{log[-1500:]}")
        if kx.exe.read_bytes() != new or kx.backup.read_bytes() != old or package_v2.exists():
            failures.append("update: the new program is not in place, the old one not the backup, "
                            "or the downloaded package is left")
        expect_lines(log, ["Signierte Update-Information geprüft: Version 2.10.7",
                           "Dienst erkannt: installiert=True running=True restart_requested=True",
                           "Dienst stop: rc=0", "Dienst install: rc=0", "Dienst start: rc=0",
                           f"Neue EXE eingesetzt: {len(new)} Bytes", "Neue Version erfolgreich gestartet."],
                     failures, "update")
        window = session.find_window(title, 90)
        if not window:
            failures.append(f"update: the new program opened no window {title!r}:\n{session.window_names()}")
            return report(failures)
        marker = {}
        try:
            marker = json.loads((kx.updates / "last_update.json").read_text(encoding="utf-8"))
        except (OSError, ValueError) as e:
            failures.append(f"update: no post-update record ({e})")
        if marker and marker.get("backup") != kx.win(kx.backup):
            failures.append(f"update: post-update record {marker}, expected the backup {kx.win(kx.backup)}")
        if kx.service_state() != "RUNNING":
            failures.append(f"update: the service is {kx.service_state()} after the update")
        print("update: new program in place, service registered from it and running, its window open")

        # 2. A broken version, started while the new program's window is open: the installer
        # waits for that program to end before it touches a file.
        broken = (kx.home / "kestrelynx-cli.exe").read_bytes()
        package_v3 = kx.updates / "Kestrelynx-Pro-2.10.8.exe"
        package_v3.write_bytes(broken)
        starter = desktop_pid(session, kx)
        if not starter:
            failures.append("rollback: the Windows process id of the open program was not found")
            return report(failures)
        before = kx.log_lines()
        relay = kx.start_installer(package_v3, "2.10.8", starter)
        try:
            relayed = relay.wait(min(120, session.left()))
        except subprocess.TimeoutExpired:
            relayed = None
        time.sleep(5)
        if relayed != 0 or kx.exe.read_bytes() != new or "Neue EXE eingesetzt" in kx.log_lines()[len(before):]:
            failures.append(f"rollback: the installer did not hand on and wait for the open program "
                            f"(exit {relayed}):\n{kx.log_lines()[len(before):][-1500:]}")
        kx.wine("taskkill", "/PID", str(starter))
        # The failure is shown in a message box, after the rollback. The user reads it and
        # presses OK, done here from inside the Wine session (see kx_box_answer).
        r = session.run("wine", str(opts.box_answer), "Kestrelynx Pro Update", "150", timeout=200)
        log = kx.log_lines()
        shown = r.stdout.decode("utf-8", "replace")
        if r.returncode != 0:
            failures.append(f"rollback: no message box (exit {r.returncode}); windows:\n{session.window_names()}"
                            f"\nlog:\n{log[-1500:]}")
        elif "Das Update konnte nicht installiert werden." not in shown or "update.log" not in shown:
            failures.append(f"rollback: the message box says {shown!r}")
        log = kx.wait_for_log(["Rollback Dienst start: rc="], 60)
        if kx.exe.read_bytes() != new or kx.backup.exists():
            failures.append("rollback: the previous program is not back in place (or a backup is left)")
        expect_lines(log, ["Update fehlgeschlagen: Windows-Dienst konnte nach dem Update nicht 'install' werden (Code ",
                           "Rollback auf vorherige EXE erfolgreich.", "Rollback Dienst install: rc=",
                           "Rollback Dienst start: rc=0"], failures, "rollback")
        if kx.service_state() != "RUNNING":
            failures.append(f"rollback: the service is {kx.service_state()} after the rollback")
        # The restored program is started again, without arguments.
        if not session.find_window(title, 90):
            failures.append(f"rollback: the restored program opened no window:\n{session.window_names()}")
        print("rollback: previous program back, service running from it, failure shown")
    finally:
        kx.wine(str(kx.exe), "--service", "stop")
        kx.wine(str(kx.exe), "--service", "remove")
        session.close()
    return report(failures)


report = functools.partial(
    report_as, name="Update round trip under Wine",
    checks="new program with the service swapped in and started with --post-update; a broken one rolled back after"
           " the open program ended, with the service and a message box")


if __name__ == "__main__":
    sys.exit(main())
