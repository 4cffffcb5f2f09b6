#!/usr/bin/env python3
"""The portable Windows package under Wine, on a virtual X display: the ZIP is unpacked
into an empty folder of a fresh prefix and used from there with no installation. Its
command line indexes a German folder into the data folder beside it (finding the OCR
language data it carries), the window opens with its title, a word typed into the search
field brings up the matching page, a click on the hit shows that page in the preview
with the word framed red, and the window closes when Windows asks it to.

Whether the hit is on screen is read back from a photograph of the window by OCR (the
host's Tesseract): the file name must be absent before the search and present after it.
The red frames are counted as red pixels in the preview pane, before and after the click.

Usage: window_check.py PACKAGE_ZIP WORK_DIR [--screenshot PNG] [--timeout SECONDS]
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
import zipfile

from program_check import text_pdf

ASSETS = ("app_config.json", "logo.ico", "splash.png", "halvorylogo.png")
# What the package must hold beside the programs for them to run from its folder alone.
PACKAGE_FILES = ("kestrelynx-pro.exe", "kestrelynx-cli.exe") + ASSETS + (
    "ocr/tessdata/deu.traineddata", "ocr/tessdata/eng.traineddata", "licenses/INDEX.txt")
OCR_SCALE = 3
# The preview pane: right of the results table, below the search field.
PREVIEW_LEFT, PREVIEW_TOP = 0.52, 0.3


def unpack(package: pathlib.Path, prefix: pathlib.Path) -> pathlib.Path:
    """Unpacks the package into an empty folder of the prefix; the program's folder."""
    target = prefix / "drive_c" / "Tragbare Programme"
    target.mkdir(parents=True)
    with zipfile.ZipFile(package) as z:
        unfit = [n for n in z.namelist() if re.search(r'[<>:"|?*\\]', n)]
        if unfit:
            raise RuntimeError(f"names Windows cannot create: {unfit}")
        z.extractall(target)
    folders = [p for p in target.iterdir() if p.is_dir()]
    if len(folders) != 1 or len(list(target.iterdir())) != 1:
        raise RuntimeError(f"the package should hold one folder, it holds {[p.name for p in target.iterdir()]}")
    home = folders[0]
    missing = [name for name in PACKAGE_FILES if not (home / name).is_file()]
    if missing:
        raise RuntimeError(f"the package lacks {missing}")
    return home


def windows_path(p: pathlib.Path, prefix: pathlib.Path) -> str:
    """The Windows form of a path inside the prefix's drive C:."""
    return "C:\\" + str(p.relative_to(prefix / "drive_c")).replace("/", "\\")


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
        return " ".join(word for word, _ in self.read_words(window, png))

    def read_words(self, window: str, png: pathlib.Path) -> list:
        """The window as a PNG, and the words Tesseract reads in it, each with its centre
        in window coordinates."""
        self.run("import", "-window", window, str(png), timeout=30).check_returncode()
        big = png.with_suffix(".ocr.png")
        self.run("convert", str(png), "-resize", f"{OCR_SCALE * 100}%", "-colorspace", "Gray", str(big),
                 timeout=60).check_returncode()
        r = self.run("tesseract", str(big), "-", "-l", "deu", "tsv", timeout=120)
        words = []
        for line in r.stdout.decode("utf-8", "replace").splitlines()[1:]:
            cols = line.split("\t")
            if len(cols) == 12 and cols[11].strip():
                left, top, width, height = (int(c) for c in cols[6:10])
                words.append((cols[11], ((left + width // 2) // OCR_SCALE, (top + height // 2) // OCR_SCALE)))
        return words

    def red_pixels(self, png: pathlib.Path, left: float, top: float) -> int:
        """Pure red pixels (the hit frames' pen) right of and below the given fractions
        of the photograph's width and height."""
        raw = self.run("convert", str(png), "-depth", "8", "ppm:-", timeout=60).stdout
        header = raw.split(b"\n", 3)
        width, height = (int(v) for v in header[1].split())
        data = header[3]
        count = 0
        for y in range(int(height * top), height):
            row = data[y * width * 3:(y + 1) * width * 3]
            for x in range(int(width * left), width):
                r, g, b = row[3 * x], row[3 * x + 1], row[3 * x + 2]
                count += r >= 200 and g <= 80 and b <= 80
        return count

    def close(self) -> None:
        subprocess.run(["wineserver", "-k"], env=self.env, capture_output=True, timeout=60)
        self.xvfb.terminate()
        try:
            self.xvfb.wait(10)
        except subprocess.TimeoutExpired:
            self.xvfb.kill()


def main() -> int:
    ap = argparse.ArgumentParser()
    ap.add_argument("package")
    ap.add_argument("work")
    ap.add_argument("--screenshot", help="keep the photograph of the window with its hit here")
    ap.add_argument("--timeout", type=float, default=240, help="for the whole check, in seconds")
    opts = ap.parse_args()
    deadline = time.monotonic() + opts.timeout
    package, work = pathlib.Path(opts.package).resolve(), pathlib.Path(opts.work).resolve()
    source = pathlib.Path(__file__).resolve().parents[2]
    title = expected_title(source)
    prefix = pathlib.Path(os.environ["WINEPREFIX"])

    home = unpack(package, prefix)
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
        # The OCR language data is the package's own, found beside the program.
        log = (home / "data" / "logs" / "pdf_wendmark.log").read_text(encoding="utf-8", errors="replace")
        tessdata = windows_path(home / "ocr" / "tessdata", prefix)
        if f"tessdata={tessdata}" not in log.replace("/", "\\"):
            failures.append(f"OCR language data not found in {tessdata}:\n{log[-600:]}")

        # The window opens and shows only hits below the folders it is set to index.
        settings = home / "data" / "settings.json"
        current = json.loads(settings.read_text(encoding="utf-8")) if settings.exists() else {}
        current["index_folders"] = [root]
        settings.write_text(json.dumps(current, ensure_ascii=False), encoding="utf-8")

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
            return report(failures)
        # The word shows in the search field as well as in the status line above the hits
        # (a UI face with outsized line spacing leaves a line edit blank).
        elif sum(looks_like(w, "kuendigungsfrist") for w in re.findall(r"\w+", text)) < 2:
            failures.append(f"the typed word is not in the search field; OCR read:\n{text}")
        preview_check(session, window, shots, failures)
        if opts.screenshot:
            shutil.copy2(shots / "preview.png", opts.screenshot)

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


def preview_check(session: Session, window: str, shots: pathlib.Path, failures: list) -> None:
    """A click on the hit's file name renders its page in the preview with the hit framed red."""
    words = session.read_words(window, shots / "hits.png")
    spots = [spot for word, spot in words if "Mietvertrag" in word]
    blank = session.red_pixels(shots / "hits.png", PREVIEW_LEFT, PREVIEW_TOP)
    if not spots:
        failures.append(f"the hit's file name is not on screen: {[w for w, _ in words]}")
        return
    x, y = spots[0]
    session.run("xdotool", "mousemove", "--window", window, str(x), str(y), "click", "1", timeout=10)
    red = 0
    end = time.monotonic() + min(30, session.left())
    while time.monotonic() < end and red < 50:
        time.sleep(1.5)
        session.run("import", "-window", window, str(shots / "preview.png"), timeout=30).check_returncode()
        red = session.red_pixels(shots / "preview.png", PREVIEW_LEFT, PREVIEW_TOP)
    print(f"preview: {blank} red pixels before the click on the hit, {red} after")
    if blank > 0 or red < 50:
        failures.append(f"no hit framed red in the preview: {blank} red pixels before the click, {red} after")


WINDOW_CHECKS = ("package unpacked and run without installation, its OCR data found, window title, search typed"
                 " into the window shows its hit, the preview frames it red, closing on request")


def report(failures: list, name: str = "Windows window under Wine", checks: str = WINDOW_CHECKS) -> int:
    for f in failures:
        print("FAILED:", f)
    print(f"{name}: " + ("all checks passed" if not failures else f"{len(failures)} failed") + f" ({checks})")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
