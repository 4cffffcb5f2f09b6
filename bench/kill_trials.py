#!/usr/bin/env python3
"""Kill trials: indexing runs of the command line and of the service, each killed with
SIGKILL at a random moment, or the helper process that reads a run's pages killed
instead; after every kill the index must pass SQLite's and FTS5's integrity checks, and
the next run must leave exactly the files and pages a clean index of the same folder has
(a file whose reader was killed is changed first: it waits for a change by design).

usage: kill_trials.py BUILD_DIR WORK_DIR [--trials 50] [--files 150] [--seed 1]
Prints one line per trial and a summary; exit 1 when any trial fails.
"""
import argparse
import hashlib
import json
import os
import pathlib
import random
import shutil
import signal
import sqlite3
import subprocess
import sys
import time


def index_dump(db: pathlib.Path) -> dict:
    """Every file with its page count and error, and every page's text, as a hash per page."""
    con = sqlite3.connect(str(db))
    try:
        files = {p: (n, e) for p, n, e in con.execute("SELECT path, page_count, error IS NOT NULL FROM files")}
        pages = {}
        for path, number, content in con.execute(
                "SELECT f.path, t.page_number, t.content FROM pdf_fts t JOIN files f ON f.id = t.file_id"):
            pages[(path, number)] = hashlib.sha1(content.encode("utf-8")).hexdigest()
        words = set()
        if con.execute("SELECT 1 FROM sqlite_master WHERE name = 'word_list'").fetchone():
            words = {w for (w,) in con.execute("SELECT word FROM word_list")}
        return {"files": files, "pages": pages, "words": words}
    finally:
        con.close()


def integrity(db: pathlib.Path) -> str:
    """Empty when both checks pass, else what they said."""
    if not db.exists():
        return ""
    con = sqlite3.connect(str(db), timeout=10)
    try:
        result = con.execute("PRAGMA integrity_check").fetchall()
        if result != [("ok",)]:
            return f"integrity_check: {result[:5]}"
        for table in ("pdf_fts", "pdf_fts_tri"):
            if con.execute("SELECT 1 FROM sqlite_master WHERE name = ?", (table,)).fetchone():
                con.execute(f"INSERT INTO {table}({table}) VALUES('integrity-check')")
        return ""
    except sqlite3.DatabaseError as e:
        return f"{type(e).__name__}: {e}"
    finally:
        con.close()


def differences(got: dict, want: dict) -> str:
    missing = sorted(set(want["files"]) - set(got["files"]))
    extra = sorted(set(got["files"]) - set(want["files"]))
    changed = sorted(p for p in want["files"] if p in got["files"] and got["files"][p] != want["files"][p])
    pages = sum(1 for k, v in want["pages"].items() if got["pages"].get(k) != v)
    extra_pages = len(set(got["pages"]) - set(want["pages"]))
    # A word of the pages missing from the list of words loses its forms and parts.
    unlisted = sorted(want["words"] - got["words"])
    if not (missing or extra or changed or pages or extra_pages or unlisted):
        return ""
    return (f"{len(missing)} files missing {missing[:3]}, {len(extra)} extra, {len(changed)} changed {changed[:3]}, "
            f"{pages} pages missing or different, {extra_pages} extra pages, {len(unlisted)} words unlisted "
            f"{unlisted[:3]}")


def touch_aborted(db: pathlib.Path) -> None:
    """Files whose reader was killed wait until they change: change them."""
    con = sqlite3.connect(str(db))
    try:
        paths = [p for (p,) in con.execute("SELECT path FROM files WHERE error LIKE 'Datei hat das Lesen abgebrochen%'")]
    finally:
        con.close()
    now = time.time()
    for p in paths:
        os.utime(p, (now, now + 1000))


def main() -> int:
    ap = argparse.ArgumentParser()
    ap.add_argument("build")
    ap.add_argument("work")
    ap.add_argument("--trials", type=int, default=50)
    ap.add_argument("--files", type=int, default=150)
    ap.add_argument("--seed", type=int, default=1)
    a = ap.parse_args()
    build, work = pathlib.Path(a.build).resolve(), pathlib.Path(a.work).resolve()
    cli, pro = build / "kestrelynx-cli", build / "kestrelynx-pro"
    rng = random.Random(a.seed)

    corpus = work / "corpus"
    if not (work / "corpus.complete").exists():
        shutil.rmtree(corpus, ignore_errors=True)
        subprocess.run([str(build / "bench" / "kx-corpus"), str(corpus), str(a.files), "1-20", "0", str(a.seed)],
                       check=True, capture_output=True)
        (work / "corpus.complete").touch()
    cli_args = ["index", str(corpus), "--no-ocr", "--delay-ms", "0", "--batch-limit", "0", "--scan-limit", "0"]

    # The clean index everything is compared with, and how long a full run takes.
    clean = work / "clean"
    shutil.rmtree(clean, ignore_errors=True)
    started = time.monotonic()
    subprocess.run([str(cli), "--data", str(clean), *cli_args], check=True, capture_output=True)
    full_run = time.monotonic() - started
    want = index_dump(clean / "pdf_index.db")
    print(f"clean index: {len(want['files'])} files, {len(want['pages'])} pages, full run {full_run:.2f} s")

    # The service runs from a copy of the program with its data folder beside it.
    home = work / "service"
    shutil.rmtree(home, ignore_errors=True)
    (home / "data").mkdir(parents=True)
    shutil.copy2(pro, home / "kestrelynx-pro")
    settings = {"index_engine": "service", "index_folders": [str(corpus)], "ocr_enabled": False,
                "local_delay_ms": 0, "index_batch_limit": 0, "index_scan_limit": 0, "service_interval": 3600}
    (home / "data" / "settings.json").write_text(json.dumps(settings))
    data = home / "data"

    failures, killed_mid_run = [], 0
    pdfs = sorted(corpus.rglob("*.pdf"))
    for trial in range(1, a.trials + 1):
        # Every other trial starts from nothing (the kill lands in a first index); the others
        # bring a random part of the files forward in time, so the killed run rewrites them.
        fresh = trial % 2 == 1
        if fresh:
            for name in ("pdf_index.db", "pdf_index.db-wal", "pdf_index.db-shm", "indexing.lock"):
                (data / name).unlink(missing_ok=True)
        else:
            now = time.time()
            for p in rng.sample(pdfs, k=max(1, len(pdfs) * 3 // 10)):
                os.utime(p, (now, now + trial))
        who = ("cli", "service", "helper")[trial % 3]
        cmd = [str(home / "kestrelynx-pro"), "--service", "run"] if who == "service" else \
            [str(cli), "--data", str(data), *cli_args]
        moment = rng.uniform(0.05, full_run * (1.0 if fresh else 0.35))
        proc = subprocess.Popen(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        time.sleep(moment)
        if who == "helper":
            # The page reader dies instead of the run: the run must go on by itself, and the
            # file it was reading waits with its reason until it changes, so change it.
            helpers = subprocess.run(["pgrep", "-P", str(proc.pid)], capture_output=True, text=True).stdout.split()
            for pid in helpers:
                os.kill(int(pid), signal.SIGKILL)
            r = proc.wait()
            problem = f"run exit {r} after its helper was killed" if r != 0 else ""
            touch_aborted(data / "pdf_index.db")
            ran, note = bool(helpers), f" ({len(helpers)} helpers)"
        else:
            if who == "cli":
                ended_before = proc.poll() is not None
            else:  # the service stays up after its cycle; its status tells whether it still indexed
                try:
                    status = json.loads((data / "service_status.json").read_text(encoding="utf-8"))
                    ended_before = status.get("state") not in ("running", "paused_search")
                except (OSError, ValueError):
                    ended_before = False
            proc.send_signal(signal.SIGKILL)
            proc.wait()
            problem = ""
            ran, note = not ended_before, " (had ended)" if ended_before else ""
        killed_mid_run += 1 if ran else 0
        problem = problem or integrity(data / "pdf_index.db")
        if not problem:
            r = subprocess.run([str(cli), "--data", str(data), *cli_args], capture_output=True)
            if r.returncode != 0:
                problem = f"next run exit {r.returncode}: {r.stderr.decode('utf-8', 'replace')[-300:]}"
            else:
                problem = integrity(data / "pdf_index.db") or differences(index_dump(data / "pdf_index.db"), want)
        print(f"trial {trial:2d} {who:7s} killed after {moment:5.2f} s{note}: {'FAIL ' + problem if problem else 'ok'}",
              flush=True)
        if problem:
            failures.append(trial)
    print(f"{a.trials} trials, {killed_mid_run} killed while running, {len(failures)} failed"
          f"{': ' + str(failures) if failures else ''}")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
