#!/usr/bin/env python3
"""The Windows command-line program under Wine, as a user in a German office uses it:
a folder "Verträge\\Köln" holding "Mietvertrag Müller.pdf" is indexed into a data folder
on drive C:, and a search for "kündigungsfrist" finds its page.

Usage: program_check.py BUILD_DIR WORK_DIR [KX_CORPUS]   (WINEPREFIX and a running
wineserver set). With the Linux build's corpus generator, a scanned folder is also read
by OCR with the language data beside the executable.
"""
import json
import pathlib
import shutil
import subprocess
import sys
import time


def text_pdf(text: str) -> bytes:
    """A one-page PDF with a text layer in a standard font (WinAnsi covers the umlauts)."""
    content = b"BT /F1 14 Tf 72 720 Td (" + text.encode("cp1252") + b") Tj ET"
    objects = [
        b"<< /Type /Catalog /Pages 2 0 R >>",
        b"<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
        b"<< /Type /Page /Parent 2 0 R /MediaBox [0 0 595 842] /Contents 4 0 R"
        b" /Resources << /Font << /F1 5 0 R >> >> >>",
        b"<< /Length %d >>\nstream\n" % len(content) + content + b"\nendstream",
        b"<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /Encoding /WinAnsiEncoding >>",
    ]
    out = b"%PDF-1.4\n"
    offsets = []
    for number, body in enumerate(objects, 1):
        offsets.append(len(out))
        out += b"%d 0 obj\n" % number + body + b"\nendobj\n"
    xref = len(out)
    out += b"xref\n0 %d\n0000000000 65535 f \n" % (len(objects) + 1)
    out += b"".join(b"%010d 00000 n \n" % o for o in offsets)
    out += b"trailer\n<< /Size %d /Root 1 0 R >>\nstartxref\n%d\n%%%%EOF\n" % (len(objects) + 1, xref)
    return out


def wine(*args: str) -> subprocess.CompletedProcess:
    return subprocess.run(["wine", *args], capture_output=True, timeout=300)


def status(data: pathlib.Path) -> dict:
    try:
        return json.loads((data / "service_status.json").read_text(encoding="utf-8"))
    except (OSError, ValueError):
        return {}


def eventually(pred, seconds: float = 60) -> bool:
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        if pred():
            return True
        time.sleep(0.5)
    return pred()


def service_checks(build: pathlib.Path, work: pathlib.Path, root: str, failures: list) -> None:
    """The real service under Wine's service manager: installed, started, indexing the
    folder, woken early by the trigger file, stopped cleanly, removed."""
    home = work / "Programm"
    data = home / "data"
    data.mkdir(parents=True, exist_ok=True)
    for exe in ("kestrelynx-pro.exe", "kestrelynx-cli.exe"):
        shutil.copy2(build / exe, home / exe)
    (data / "settings.json").write_text(json.dumps(
        {"index_engine": "service", "index_folders": [root], "service_interval": 3600, "local_delay_ms": 0},
        ensure_ascii=False), encoding="utf-8")
    pro = str(home / "kestrelynx-pro.exe")
    try:
        for action in ("install", "start"):
            r = wine(pro, "--service", action)
            if r.returncode != 0:
                failures.append(f"--service {action}: exit {r.returncode} {r.stderr[-300:]!r}")
                return
        if not eventually(lambda: status(data).get("last_finished_at") and status(data).get("changed") == 2):
            failures.append(f"service: first cycle did not index the folder: {status(data)}")
            return
        first = status(data)["last_finished_at"]
        r = wine(str(home / "kestrelynx-cli.exe"), "search", "kündigungsfrist", "--json")
        names = [h["filename"] for h in json.loads(r.stdout.decode("utf-8") or "{}").get("hits", [])]
        if names != ["Mietvertrag Müller.pdf"]:
            failures.append(f"search after the service's cycle: {names}")
        # A new file and the trigger: the service runs a cycle now, not in an hour.
        folder = pathlib.Path(sys.argv[2]).resolve() / "Verträge" / "Köln"
        (folder / "Nachtrag Größe.pdf").write_bytes(text_pdf("Nachtrag zur Wohnungsgröße."))
        (data / "service_trigger.request").write_text("jetzt", encoding="utf-8")
        if not eventually(lambda: status(data).get("last_finished_at", first) != first and status(data).get("changed") == 1):
            failures.append(f"service: the trigger started no new cycle: {status(data)}")
        r = wine(pro, "--service", "stop")
        if r.returncode != 0 or not eventually(lambda: status(data).get("service_state") == "stopped", 30):
            failures.append(f"--service stop: exit {r.returncode}, {status(data)}")
        if (data / "indexing.lock").exists():
            failures.append("service: the run lock was left behind")
    finally:
        wine(pro, "--service", "stop")
        wine(pro, "--service", "remove")


def ocr_checks(build: pathlib.Path, work: pathlib.Path, corpus_tool: str, failures: list) -> None:
    """Scanned pages read by OCR, the language data found in ocr\\tessdata beside the program,
    which lives in a folder with an umlaut as under many German user names."""
    home = work / "OCR-Prüfprogramm"
    (home / "ocr" / "tessdata").mkdir(parents=True, exist_ok=True)
    shutil.copy2(build / "kestrelynx-cli.exe", home / "kestrelynx-cli.exe")
    for lang in ("deu", "eng"):
        shutil.copy2(f"/usr/share/tesseract-ocr/5/tessdata/{lang}.traineddata", home / "ocr" / "tessdata")
    scans = work / "Scans"
    subprocess.run([corpus_tool, str(scans), "2", "1", "1.0", "5"], check=True, capture_output=True)
    cli = str(home / "kestrelynx-cli.exe")
    r = wine(cli, "index", "Z:" + str(scans).replace("/", "\\"))
    out = r.stdout.decode("utf-8", "replace")
    if r.returncode != 0 or "OCR-Seiten 2" not in out:
        failures.append(f"OCR index: exit {r.returncode}\n{out}\n{r.stderr.decode('utf-8', 'replace')[-500:]}")
    if b"library missing" in r.stderr:
        failures.append("OCR index: image-library notes on stderr")
    r = wine(cli, "search", "dienstleistungsvertrag", "osnabrück", "--json")
    names = [h["filename"] for h in json.loads(r.stdout.decode("utf-8") or "{}").get("hits", [])]
    if names != ["Dienstleistungsvertrag_Kühn_2020-000001.pdf"]:
        failures.append(f"search in OCR text: {names}")


def main() -> int:
    build, work = pathlib.Path(sys.argv[1]).resolve(), pathlib.Path(sys.argv[2]).resolve()
    folder = work / "Verträge" / "Köln"
    folder.mkdir(parents=True, exist_ok=True)
    (folder / "Mietvertrag Müller.pdf").write_bytes(text_pdf("Mietvertrag Müller: Die Kündigungsfrist beträgt drei Monate."))
    (folder / "Übergabeprotokoll.pdf").write_bytes(text_pdf("Übergabe der Schlüssel an Frau Jäger."))
    cli = str(build / "kestrelynx-cli.exe")
    root = "Z:" + str(work / "Verträge").replace("/", "\\")
    failures = []

    r = wine(cli, "--data", "C:\\kxdata", "index", root)
    out = r.stdout.decode("utf-8", "replace")
    if r.returncode != 0 or "indexiert 2" not in out:
        failures.append(f"index: exit {r.returncode}\n{out}\n{r.stderr.decode('utf-8', 'replace')}")

    r = wine(cli, "--data", "C:\\kxdata", "search", "kündigungsfrist", "--json")
    try:
        hits = json.loads(r.stdout.decode("utf-8"))["hits"]
    except (ValueError, KeyError) as e:
        hits = []
        failures.append(f"search: no JSON ({e}): {r.stdout[:500]!r} {r.stderr[:500]!r}")
    expected_path = root + "\\Köln\\Mietvertrag Müller.pdf"
    if [(h["path"], h["page_number"]) for h in hits] != [(expected_path, 1)]:
        failures.append(f"search kündigungsfrist: {hits}")
    elif "[Kündigungsfrist]" not in hits[0]["hit"]:
        failures.append(f"snippet: {hits[0]['hit']}")

    # German spellings typed without umlauts find the same files.
    r = wine(cli, "--data", "C:\\kxdata", "search", "uebergabe", "schluessel", "--json")
    names = [h["filename"] for h in json.loads(r.stdout.decode("utf-8") or "{}").get("hits", [])]
    if names != ["Übergabeprotokoll.pdf"]:
        failures.append(f"search uebergabe schluessel: {names}")

    # A program built without its window says so, in German, and fails. (With the window,
    # scripts/test-windows-window checks it on a display.)
    if "KX_BUILD_DESKTOP:BOOL=OFF" in (build / "CMakeCache.txt").read_text(errors="replace"):
        r = wine(str(build / "kestrelynx-pro.exe"))
        if r.returncode != 1 or "nicht enthalten" not in r.stderr.decode("utf-8", "replace"):
            failures.append(f"kestrelynx-pro.exe: exit {r.returncode}, {r.stderr[-300:]!r}")

    service_checks(build, work, root, failures)
    if len(sys.argv) > 3:
        ocr_checks(build, work, sys.argv[3], failures)
    else:
        print("OCR check left out: no corpus generator given")

    for f in failures:
        print("FAILED:", f)
    print(f"Windows program under Wine: {'all checks passed' if not failures else f'{len(failures)} failed'}"
          " (index, search, German spellings, window-less start where built so, service install/start/cycle/trigger/stop/remove,"
          " OCR with the language data beside the program)")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
