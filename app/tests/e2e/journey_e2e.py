#!/usr/bin/env python3
"""What a new user does, in order, in the real window driven by WebKitWebDriver,
with tiny models in the real formats that the fake Hub serves and a
configuration listed by a loopback catalogue.

usage: journey_e2e.py <fablewick> <fake-hub> <fw-tiny-llm> <fw-tiny-image> <sdxl|flux> <source dir> <output dir>

From an empty data directory: the first-run hint; settings, the catalogue
listed, the tiny configuration added and downloaded (the FLUX weights
quantized on the way) with the bar reaching its end; a character from a
one-line brief and its portrait; a scene from a setting, its name and opening
backdrop; three turns whose replies act and so paint backdrops; back to the
first turn and its backdrop; a reply stopped midway; the window closed and
started again, everything still there and the scene going on; then the scene,
the character and all data deleted. A screenshot after each step goes to the
output directory. Exits non-zero on the first failed expectation.
"""
import http.server
import json
import os
import sqlite3
import subprocess
import sys
import tempfile
import threading
import time

from webdriver import Driver, FakeHub, app_env, scaled

ENTER = "\ue007"
LONG = 300  # seconds: a cap for work that takes a few seconds on an idle machine

# The tiny chat model answers "* smile* smile…" to its token cap, so every
# whole reply acts and every line the model writes is the same.
SCRIPT = ["--favour", "<|eot_id|>", "--successor", "\n", "*", "--successor", "*", " smile",
          "--successor", " smile", "*"]


def tiny_config(arch):
    prompts = "\n".join(f'{k} = "You are a {k.replace("_", " ")}."' for k in (
        "chat_system", "character_designer", "scene_tagger", "action_tagger", "scene_namer", "scene_prefix",
        "portrait_prefix", "portrait_suffix"))
    if arch == "sdxl":
        image = """name = "Tiny SDXL"
arch = "sdxl"
default_steps = 3
guidance_scale = 5.0
width = 64
height = 48

[image.source]
kind = "diffusers_repo"
repo = "tiny/sdxl"
"""
    else:
        image = """name = "Tiny FLUX"
arch = "flux"
default_steps = 3
guidance_scale = 3.5
width = 64
height = 48

[image.source]
kind = "flux_convert"
transformer_repo = "tiny/flux"
transformer_file = "flux1-dev.sft"
quant = "q8_0"
"""
    return f"""schema = 1
id = "tiny-{arch}"
name = "Tiny tales"
author = "Tests"
description = "Random-weight models small enough for tests."

[prompts]
{prompts}

[llm]
name = "Tiny"
repo = "tiny/llm"
file = "model.gguf"
tokenizer_repo = "tiny/llm"
arch = "llama3"
chat_template = "llama3"

[image]
{image}"""


class Catalogue:
    """A loopback stand-in for the published catalogue: a directory listing
    (a non-configuration file among the entries) and the files it points to."""

    def __init__(self, files):
        outer = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                if self.path == "/listing":
                    body = json.dumps(outer.listing).encode()
                elif self.path.startswith("/files/") and self.path[7:] in files:
                    body = files[self.path[7:]].encode()
                else:
                    self.send_error(404)
                    return
                self.send_response(200)
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        base = f"http://127.0.0.1:{self.server.server_address[1]}"
        self.listing = [{"name": n, "type": "file", "download_url": f"{base}/files/{n}"} for n in files]
        self.listing.append({"name": "README.md", "type": "file", "download_url": f"{base}/files/README.md"})
        self.url = base + "/listing"
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def close(self):
        self.server.shutdown()
        self.server.server_close()


def hub_root(tmp, tiny_llm, tiny_image, arch):
    root = os.path.join(tmp, "hub")
    subprocess.run([tiny_llm, "--out", os.path.join(root, "tiny", "llm"), *SCRIPT], check=True,
                   stdout=subprocess.DEVNULL)
    if arch == "sdxl":
        subprocess.run([tiny_image, "sdxl", "--hub", root, "--repo", "tiny/sdxl"], check=True,
                       stdout=subprocess.DEVNULL)
    else:
        subprocess.run([tiny_image, "flux", "--hub", root, "--repo", "tiny/flux", "--file", "flux1-dev.sft"],
                       check=True, stdout=subprocess.DEVNULL)
    return root


def wait_until(what, check, wait=LONG):
    end = time.time() + scaled(wait)
    while True:
        got = check()
        if got:
            return got
        if time.time() > end:
            raise AssertionError(f"timed out waiting for {what}")
        time.sleep(0.1)


class Journey:
    def __init__(self, exe, arch, env, home, out, pause_file):
        self.exe, self.arch, self.env, self.home, self.out = exe, arch, env, home, out
        self.pause_file = pause_file
        self.data = os.path.join(home, "fablewick")
        self.shots = 0
        self.d = None

    # ---- helpers --------------------------------------------------------------

    def start(self):
        self.d = Driver(self.exe, self.env)

    def close_window(self):
        try:
            self.d.s("DELETE", "/window")  # as the person closing it
        finally:
            self.d.close()
            self.d = None
        # Nothing of the window is left running: no app, web or render process.
        wait_until("the window's processes to end", lambda: not self.processes(), 60)

    def processes(self):
        mark = f"XDG_DATA_HOME={self.home}\0".encode()
        found = []
        for pid in filter(str.isdigit, os.listdir("/proc")):
            try:
                with open(f"/proc/{pid}/environ", "rb") as f:
                    if mark in f.read():
                        found.append(pid)
            except OSError:
                pass
        return found

    def shot(self, name):
        self.shots += 1
        self.d.screenshot(os.path.join(self.out, f"{self.shots:02d}-{name}.png"))

    def rows(self, sql, *args):
        db = sqlite3.connect(f"file:{os.path.join(self.data, 'fablewick.db')}?mode=ro", uri=True)
        try:
            return db.execute(sql, args).fetchall()
        finally:
            db.close()

    def wait_url(self, part):
        wait_until(f"an address with {part!r}", lambda: part in self.d.url())
        return self.d.url()

    def backdrop(self, name):
        """Waits until the stage shows the picture `name`, loaded."""
        css = f"img.vn-bg[data-loaded][src*='/{name}']"
        self.d.find(css, wait=60)
        width = self.d.js("return document.querySelector(arguments[0]).naturalWidth;", css)
        assert width == 64, f"{name}: {width} pixels wide"

    def renders_done(self):
        self.d.absent(".vn-progress-wrap", wait=LONG)

    def pause_replies(self, ms):
        with open(self.pause_file, "w") as f:
            f.write(str(ms))

    # ---- the steps ------------------------------------------------------------

    def first_run(self):
        d = self.d
        d.text("main h2", "No model configuration yet")
        self.shot("first-run")
        d.click("main button.btn-primary")
        d.text("main h2", "Model configurations")
        d.find(".settings-empty")

    def add_and_download(self):
        d = self.d
        # The catalogue lists the configuration (and nothing else); adding installs it.
        d.text(".public-configs .model-row .model-name", "tiny")
        assert len(d.all(".public-configs .model-row")) == 1
        self.shot("catalogue")
        d.click(".public-configs .model-row button")
        d.text(".settings > .model-list .model-name", "Tiny tales")
        d.text(".settings > .model-list .model-actions", "Download")

        # Every state of the bar, as the page shows it.
        d.js("window.__bars = []; new MutationObserver(() => {"
             " const bar = document.querySelector('.settings > .model-list .progress-bar');"
             " if (!bar) return;"
             " const label = bar.parentElement.nextElementSibling;"
             " const seen = (bar.getAttribute('style') || 'indeterminate') + ' | ' + (label ? label.textContent : '');"
             " if (window.__bars[window.__bars.length - 1] !== seen) window.__bars.push(seen); })"
             ".observe(document.body, {subtree: true, childList: true, attributes: true, characterData: true});")
        d.click(".settings > .model-list .model-actions button.btn-secondary")
        d.find(".settings > .model-list .progress")
        self.shot("downloading")
        d.text(".settings > .model-list .model-actions", lambda t: t is not None and t.startswith("Downloaded"),
               wait=LONG)
        d.find(".settings > .model-list .badge")
        bars = d.js("return window.__bars;")
        assert bars, "no progress bar was seen"
        assert bars[-1].startswith("width: 100.0%"), f"the bar ended at {bars[-1]!r} (of {len(bars)} states)"
        assert any("model.gguf" in b for b in bars), bars[:5]
        if self.arch == "flux":
            assert any(b.split(" | ")[1].startswith("Quantizing ") for b in bars), "no quantization was shown"
        self.shot("downloaded")
        # Only whole files are in place.
        models = os.path.join(self.data, "models")
        for dirpath, _, names in os.walk(models):
            for n in names:
                assert not n.endswith((".part", ".tmp", ".incomplete")), os.path.join(dirpath, n)

    def create_character(self):
        d = self.d
        d.click(".sidebar-actions button")  # "New character"
        d.text("main h2", "Create a character")
        d.type("textarea.brief", "a lighthouse keeper who collects bottles")
        d.click("main .btn-primary")
        d.find(".gen-progress")
        self.shot("creating")
        url = self.wait_url("/character/")
        self.character = int(url.rstrip("/").rsplit("/", 1)[1])
        d.find(".profile-hero img.portrait-full[data-loaded]", wait=LONG)
        assert d.js("return document.querySelector('.profile-hero img.portrait-full').naturalWidth;") == 48
        assert not d.all(".notice-text"), d.read(".notice-text")
        (name, portrait), = self.rows("SELECT name, portrait_path FROM characters WHERE id = ?", self.character)
        assert portrait and os.path.isfile(portrait), portrait
        self.shot("character")
        d.text(".profile-meta h2", name)
        assert d.attr(".char-row.selected .char-row-main", "title") == name  # the row's text is cut short

    def open_scene(self):
        d = self.d
        d.click(".profile-scenes-head button")
        d.find("main .picker textarea.brief")
        d.type("textarea.brief", "a storm-lashed lighthouse gallery at midnight")
        d.click(".scene-new-actions .btn-primary")
        url = self.wait_url("/scene/")
        self.scene = int(url.rstrip("/").rsplit("/", 1)[1])
        (name,), = self.rows("SELECT name FROM scenes WHERE id = ?", self.scene)
        assert name.strip(), "the scene has no name"
        self.renders_done()
        self.backdrop(f"scene{self.scene}_initial.png")
        d.click("button.sidebar-expand")
        assert d.attr(".scene-row.selected .scene-row-main", "title") == name
        self.shot("scene")
        d.click("button[title='Hide characters']")
        d.find("button.sidebar-expand")

    def replies(self):
        return [r for r, in self.rows("SELECT id FROM messages WHERE scene_id = ? AND role = 'assistant' ORDER BY id",
                                      self.scene)]

    def play(self, line, turns_after):
        d = self.d
        d.type("input.msg-input", line + ENTER)
        d.text(".vn-nav-count", f"{turns_after} / {turns_after}", wait=LONG)
        d.absent("input.msg-input[disabled]", wait=LONG)
        self.renders_done()

    def three_turns(self):
        lines = ["Hello there", "*opens the door* What is out there?", "Tell me about the bottles"]
        for i, line in enumerate(lines):
            self.play(line, 2 * i + 2)
            reply = self.replies()[-1]
            self.backdrop(f"scene{self.scene}_msg{reply}.png")
            self.shot(f"turn-{i + 1}")
        (count,), = self.rows("SELECT count(*) FROM entries WHERE scene_id = ?", self.scene)
        assert count == 4, f"{count} pictures for the opening and three acting turns"
        self.full_reply = self.rows("SELECT content FROM messages WHERE id = ?", self.replies()[0])[0][0]

    def step_back(self):
        d = self.d
        for shown in range(5, 1, -1):
            d.click("button[title='Previous turn']")
            d.text(".vn-nav-count", f"{shown} / 6")
        self.backdrop(f"scene{self.scene}_msg{self.replies()[0]}.png")
        self.shot("first-reply")
        d.click("button[title='Previous turn']")
        d.text(".vn-nav-count", "1 / 6")
        d.text(".vn-line", "Hello there")
        self.backdrop(f"scene{self.scene}_initial.png")
        self.shot("first-turn")

    def stop_midway(self):
        d = self.d
        self.pause_replies(20)
        d.type("input.msg-input", "And then?" + ENTER)
        d.text(".vn-nav-count", "7 / 7")  # the player's line shows at once, the stage follows it
        d.find(".vn-line.streaming", wait=LONG)
        self.shot("streaming")
        d.click("button[title='Stop']")
        d.text(".vn-nav-count", "8 / 8", wait=LONG)
        d.absent("input.msg-input[disabled]", wait=LONG)
        self.pause_replies(0)
        self.renders_done()
        stopped = self.rows("SELECT content FROM messages WHERE id = ?", self.replies()[-1])[0][0]
        assert stopped and len(stopped) < len(self.full_reply) and self.full_reply.startswith(stopped), \
            f"stopped reply {stopped[:80]!r} (full: {len(self.full_reply)} characters)"
        self.stopped = stopped
        self.shot("stopped")

    def restart(self):
        d = self.d
        pictures = sorted(os.listdir(os.path.join(self.data, "scenes", str(self.character))))
        shown = d.attr("img.vn-bg", "src")
        self.close_window()
        self.start()
        d = self.d
        # Everything is still there: the character, its portrait, the scene, every turn and picture.
        d.text("main h2", "Welcome to fablewick")
        d.click(".char-row .char-row-main")
        d.find(".profile-hero img.portrait-full[data-loaded]")
        d.click(".scene-card")
        self.wait_url(f"/scene/{self.scene}")
        d.text(".vn-nav-count", "8 / 8")
        assert d.attr("img.vn-bg", "src") == shown
        d.find("img.vn-bg[data-loaded]")
        words = self.stopped.replace("*", " ").split()  # actions show without their asterisks
        d.text(".vn-line", lambda t: t is not None and t.split() == words)
        assert sorted(os.listdir(os.path.join(self.data, "scenes", str(self.character)))) == pictures
        self.shot("restarted")
        # The scene goes on.
        self.play("I am back", 10)
        self.backdrop(f"scene{self.scene}_msg{self.replies()[-1]}.png")
        self.shot("continued")

    def delete_all(self):
        d = self.d
        pictures = os.path.join(self.data, "scenes", str(self.character))
        d.click("button.sidebar-expand")
        d.click(".scene-row.selected button[title='Delete scene']")
        d.click(".scene-row.selected button[title='Confirm delete']")
        d.find(".profile-page")
        d.find(".profile-scenes p.muted")
        wait_until("the scene's pictures to go",
                   lambda: not [n for n in os.listdir(pictures) if n.startswith(f"scene{self.scene}_")], 60)
        self.shot("scene-deleted")
        d.click(".char-row.selected button[title='Delete character']")
        d.click(".char-row.selected button[title='Confirm delete']")
        d.text("main h2", "Welcome to fablewick")
        d.text(".char-list p", "No characters yet.")
        wait_until("the character's pictures to go", lambda: not os.path.exists(pictures), 60)
        self.shot("character-deleted")
        d.click(".sidebar-actions button:nth-child(2)")  # "Settings"
        d.click(".danger-zone button")
        d.click(".danger-zone .danger-actions button")
        d.text(".notice-text", "All data deleted.", wait=LONG)
        d.find(".settings-empty")
        assert not self.rows("SELECT id FROM characters")
        models = os.path.join(self.data, "models")
        left = [os.path.join(p, n) for p, _, ns in os.walk(models) for n in ns] if os.path.isdir(models) else []
        assert not left, left[:5]
        self.shot("all-deleted")
        d.go("/")
        d.text("main h2", "No model configuration yet")

    def run(self):
        self.start()
        try:
            for step in (self.first_run, self.add_and_download, self.create_character, self.open_scene,
                         self.three_turns, self.step_back, self.stop_midway, self.restart, self.delete_all):
                began = time.time()
                step()
                print(f"{step.__name__}: {time.time() - began:.1f} s", flush=True)
        finally:
            if self.d:
                self.d.close()


def main():
    exe, fake_hub, tiny_llm, tiny_image, arch, src, out = sys.argv[1:8]
    assert arch in ("sdxl", "flux"), arch
    out = os.path.abspath(out)
    os.makedirs(out, exist_ok=True)
    for old in os.listdir(out):
        if old.endswith(".png"):
            os.remove(os.path.join(out, old))
    print(f"screenshots go to {out}", flush=True)
    started = time.time()
    with tempfile.TemporaryDirectory() as tmp:
        # Slow enough that the bar is seen moving through every file.
        hub = FakeHub(fake_hub, hub_root(tmp, tiny_llm, tiny_image, arch), "--chunk-size", "65536", "--delay-ms", "2")
        catalogue = Catalogue({"tiny.toml": tiny_config(arch)})
        try:
            home = os.path.join(tmp, "home")
            os.makedirs(home)
            pause = os.path.join(tmp, "piece-pause")
            env = app_env(home, HF_ENDPOINT=hub.url, FABLEWICK_CATALOG_URL=catalogue.url,
                          FABLEWICK_WEBDRIVER_PIECE_PAUSE=pause)
            Journey(exe, arch, env, home, out, pause).run()
        finally:
            catalogue.close()
            hub.close()
    print(f"ok ({arch}, {time.time() - started:.0f} s)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
