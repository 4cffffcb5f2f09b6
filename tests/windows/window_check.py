#!/usr/bin/env python3
"""The Windows desktop window under Wine, on a virtual X display: the program sits in
"C:\\Kestrelynx Pro", its command line has indexed a German folder into the data folder
beside it, the window opens with its title, a word typed into the search field brings up
the matching page, and the window closes when Windows asks it to.

Whether the hit is on screen is read back from a photograph of the window by OCR (the
host's Tesseract): the file name must be absent before the search and present after it.

Usage: window_check.py BUILD_DIR WORK_DIR [--screenshot PNG] [--timeout SECONDS]
(WINEPREFIX set to an initialised prefix whose session is not running; the check starts
its own X display and Wine session and ends both).
"""
import argparse
import difflib
import json
import os
import pathlib
import re
import shutil
import subprocess
import sys
import time

from program_check import text_pdf

ASSETS = ("app_config.json", "logo.ico", "splash.png", "halvorylogo.png")


def expected_title(source: pathlib.Path) -> str:
    """The title the window should carry: the configured program name and the version."""
    version = re.search(r"project\(\s*\w+\s+VERSION\s+([0-9.]+)", (source / "CMakeLists.txt").read_text()).group(1)
    name = json.loads((source / "assets" / "app_config.json").read_text(encoding="utf-8"))["app_title"]
    return f"{name} {version}"


def looks_like(read: str, word: str) -> bool:
    """OCR of small screen text gets a letter wrong now and then."""
    return difflib.SequenceMatcher(None, read.lower(), word).ratio() >= 0.93


class Session:
    """An X display of its own and a persistent Wine session that draws on it."""

    def __init__(self, deadline: float):
        self.deadline = deadline
        read_fd, write_fd = os.pipe()
        self.xvfb = subprocess.Popen(
            ["Xvfb", "-displayfd", str(write_fd), "-screen", "0", "1400x900x24", "-nolisten", "tcp"],
            pass_fds=(write_fd,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(write_fd)
        with os.fdopen(read_fd) as f:
            number = f.readline().strip()
        if not number:
            raise RuntimeError("Xvfb did not start")
        self.env = dict(os.environ, DISPLAY=f":{number}", WINEDEBUG="-all", WINEDLLOVERRIDES="mscoree,mshtml=")
        subprocess.run(["wineserver", "-p"], env=self.env, check=True, timeout=30)
        # The session's helper processes inherit this command's output: not a pipe we read.
        subprocess.run(["wine", "cmd.exe", "/c", "exit"], env=self.env, stdin=subprocess.DEVNULL,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=120)

    def left(self) -> float:
        return max(1.0, self.deadline - time.monotonic())

    def run(self, *args: str, timeout: float = 120) -> subprocess.CompletedProcess:
        return subprocess.run(list(args), env=self.env, capture_output=True, timeout=min(timeout, self.left()))

    def wine(self, *args: str) -> subprocess.CompletedProcess:
        return self.run("wine", *args)

    def find_window(self, title: str, seconds: float) -> str:
        end = time.monotonic() + min(seconds, self.left())
        while time.monotonic() < end:
            r = self.run("xdotool", "search", "--onlyvisible", "--name", "^" + re.escape(title) + "$", timeout=10)
            ids = r.stdout.decode().split()
            if ids:
                return ids[0]
            time.sleep(0.5)
        return ""

    def window_names(self) -> str:
        r = self.run("xwininfo", "-root", "-tree", timeout=10)
        return "\n".join(line.strip() for line in r.stdout.decode("utf-8", "replace").splitlines() if '"' in line)

    def photograph(self, window: str, png: pathlib.Path) -> str:
        """The window as a PNG, and the text Tesseract reads in it."""
        self.run("import", "-window", window, str(png), timeout=30).check_returncode()
        big = png.with_suffix(".ocr.png")
        self.run("convert", str(png), "-resize", "300%", "-colorspace", "Gray", str(big), timeout=60).check_returncode()
        r = self.run("tesseract", str(big), "-", "-l", "deu", timeout=120)
        return r.stdout.decode("utf-8", "replace")

    def close(self) -> None:
        subprocess.run(["wineserver", "-k"], env=self.env, capture_output=True, timeout=60)
        self.xvfb.terminate()
        try:
            self.xvfb.wait(10)
        except subprocess.TimeoutExpired:
            self.xvfb.kill()


def main() -> int:
    ap = argparse.ArgumentParser()
    ap.add_argument("build")
    ap.add_argument("work")
    ap.add_argument("--screenshot", help="keep the photograph of the window with its hit here")
    ap.add_argument("--timeout", type=float, default=240, help="for the whole check, in seconds")
    opts = ap.parse_args()
    deadline = time.monotonic() + opts.timeout
    build, work = pathlib.Path(opts.build).resolve(), pathlib.Path(opts.work).resolve()
    source = pathlib.Path(__file__).resolve().parents[2]
    title = expected_title(source)
    prefix = pathlib.Path(os.environ["WINEPREFIX"])

    home = prefix / "drive_c" / "Kestrelynx Pro"
    home.mkdir(parents=True, exist_ok=True)
    for name in ("kestrelynx-pro.exe", "kestrelynx-cli.exe") + ASSETS:
        shutil.copy2(build / name, home / name)
    folder = work / "Verträge" / "Köln"
    folder.mkdir(parents=True, exist_ok=True)
    (folder / "Mietvertrag Müller.pdf").write_bytes(text_pdf("Mietvertrag Müller: Die Kündigungsfrist beträgt drei Monate."))
    (folder / "Übergabeprotokoll.pdf").write_bytes(text_pdf("Übergabe der Schlüssel an Frau Jäger."))
    root = "Z:" + str(work / "Verträge").replace("/", "\\")
    failures = []
    shots = work / "shots"
    shots.mkdir(exist_ok=True)

    session = Session(deadline)
    pro = None
    try:
        # The command line beside the program writes into the data folder the window reads.
        r = session.wine(str(home / "kestrelynx-cli.exe"), "index", root)
        if r.returncode != 0 or "indexiert 2" not in r.stdout.decode("utf-8", "replace"):
            failures.append(f"index: exit {r.returncode} {r.stdout[-300:]!r} {r.stderr[-300:]!r}")
            return report(failures)

        with open(work / "window.log", "wb") as log:
            pro = subprocess.Popen(["wine", str(home / "kestrelynx-pro.exe")], env=session.env,
                                   stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT)
        started = time.monotonic()
        # The splash screen stays at least five seconds before the window is made.
        window = session.find_window(title, 90)
        if not window:
            code = pro.poll()
            failures.append(f"no window titled {title!r} (program {'still running' if code is None else f'ended with {code}'});"
                            f" windows:\n{session.window_names()}\n"
                            f"output: {(work / 'window.log').read_bytes()[-500:]!r}")
            return report(failures)
        print(f"window {title!r} open after {time.monotonic() - started:.1f} s")
        time.sleep(2)  # first paint, and the search index worker settling
        before = session.photograph(window, shots / "before.png")
        if "Mietvertrag" in before:
            failures.append(f"the file name is on screen before any search:\n{before}")

        # The search field has the focus when the window opens; typing goes there.
        session.run("xdotool", "windowfocus", window, timeout=10)
        session.run("xdotool", "type", "--delay", "60", "kuendigungsfrist", timeout=30)
        text = ""
        end = time.monotonic() + min(30, session.left())
        while time.monotonic() < end:
            time.sleep(1.5)
            text = session.photograph(window, shots / "after.png")
            if "Mietvertrag" in text:
                break
        if "Mietvertrag" not in text:
            failures.append(f"no hit on screen after typing a word; OCR read:\n{text}")
        # The word shows in the search field as well as in the status line above the hits
        # (a UI face with outsized line spacing leaves a line edit blank).
        elif sum(looks_like(w, "kuendigungsfrist") for w in re.findall(r"\w+", text)) < 2:
            failures.append(f"the typed word is not in the search field; OCR read:\n{text}")
        if opts.screenshot and (shots / "after.png").exists():
            shutil.copy2(shots / "after.png", opts.screenshot)

        # Windows asks a program to end by closing its windows (taskkill without /F).
        session.wine("taskkill", "/IM", "kestrelynx-pro.exe")
        try:
            code = pro.wait(min(30, session.left()))
            if code != 0:
                failures.append(f"the window closed with exit code {code}")
        except subprocess.TimeoutExpired:
            failures.append("the program did not end within 30 s of being asked to close")
    finally:
        if pro and pro.poll() is None:
            pro.kill()
        session.close()
    return report(failures)


def report(failures: list) -> int:
    for f in failures:
        print("FAILED:", f)
    print("Windows window under Wine: " + ("all checks passed" if not failures else f"{len(failures)} failed") +
          " (window title, search typed into the window shows its hit, closing on request)")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
