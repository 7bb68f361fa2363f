"""A small WebDriver client for driving the real fablewick window through
WebKitWebDriver, and the pieces end-to-end runs share: a data home seeded
with a configuration, stories and pictures, and the fake Hub.
"""
import base64
import json
import os
import shutil
import socket
import sqlite3
import struct
import subprocess
import time
import urllib.error
import urllib.request
import zlib

ELEMENT = "element-6066-11e4-a52e-4f735466cecf"

# Sanitizer builds run several times slower; their tests pass the factor here.
TIME_FACTOR = float(os.environ.get("FABLEWICK_TEST_TIME_FACTOR", "1"))


def scaled(seconds):
    """A time limit of `seconds` in a plain build, stretched for this build."""
    return seconds * TIME_FACTOR


class Driver:
    def __init__(self, exe, env, args=()):
        with socket.socket() as s:
            s.bind(("127.0.0.1", 0))
            self.port = s.getsockname()[1]
        self.proc = subprocess.Popen(["WebKitWebDriver", f"--port={self.port}"], env=env,
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.base = f"http://127.0.0.1:{self.port}"
        for _ in range(int(scaled(100))):
            try:
                self.call("GET", "/status")
                break
            except OSError:
                time.sleep(0.1)
        caps = {"capabilities": {"alwaysMatch": {"webkitgtk:browserOptions": {"binary": exe, "args": list(args)}}}}
        self.sid = self.call("POST", "/session", caps)["sessionId"]

    def call(self, method, path, body=None, timeout=120):
        data = json.dumps(body).encode() if body is not None else None
        req = urllib.request.Request(self.base + path, data=data, method=method,
                                     headers={"Content-Type": "application/json"})
        try:
            with urllib.request.urlopen(req, timeout=scaled(timeout)) as r:
                return json.loads(r.read() or b"{}").get("value")
        except urllib.error.HTTPError as e:
            raise RuntimeError(f"{method} {path}: {e.code} {e.read()[:300]!r}") from None

    def s(self, method, path, body=None):
        return self.call(method, f"/session/{self.sid}{path}", body)

    def all(self, css):
        return [e[ELEMENT] for e in self.s("POST", "/elements", {"using": "css selector", "value": css})]

    def find(self, css, wait=30.0):
        end = time.time() + scaled(wait)
        while True:
            found = self.all(css)
            if found:
                return found[0]
            if time.time() > end:
                raise AssertionError(f"no element matches {css!r}")
            time.sleep(0.05)

    def absent(self, css, wait=30.0):
        end = time.time() + scaled(wait)
        while self.all(css):
            if time.time() > end:
                raise AssertionError(f"{css!r} is still there")
            time.sleep(0.05)

    def read(self, css):
        try:
            return self.s("GET", f"/element/{self.find(css, 0.5)}/text")
        except (RuntimeError, AssertionError):  # gone between find and read
            return None

    def text(self, css, expected, wait=30.0):
        """Waits until the first match's text equals `expected` (or satisfies it, when callable)."""
        end = time.time() + scaled(wait)
        while True:
            got = self.read(css)
            ok = expected(got) if callable(expected) else got == expected
            if ok:
                return got
            if time.time() > end:
                raise AssertionError(f"{css!r}: expected {expected!r}, got {got!r}")
            time.sleep(0.05)

    def click(self, css):
        self.s("POST", f"/element/{self.find(css)}/click", {})

    def type(self, css, text):
        self.s("POST", f"/element/{self.find(css)}/value", {"text": text})

    def keys(self, *keys):
        """Key presses sent to the focused element, e.g. keys("\\ue012") for ArrowLeft."""
        actions = []
        for k in keys:
            actions += [{"type": "keyDown", "value": k}, {"type": "keyUp", "value": k}]
        self.s("POST", "/actions", {"actions": [{"type": "key", "id": "kb", "actions": actions}]})

    def attr(self, css, name):
        return self.s("GET", f"/element/{self.find(css)}/attribute/{name}")

    def js(self, script, *args):
        return self.s("POST", "/execute/sync", {"script": script, "args": list(args)})

    def go(self, path):
        self.s("POST", "/url", {"url": "fablewick://app" + path})

    def url(self):
        return self.s("GET", "/url")

    def resize(self, width, height):
        self.s("POST", "/window/rect", {"width": width, "height": height})

    def screenshot(self, path, settle=0.0):
        if settle:
            time.sleep(settle)
        # The snapshot is the last painted frame: let two frames pass first.
        self.s("POST", "/execute/async", {"script": "const done = arguments[0]; "
               "requestAnimationFrame(() => requestAnimationFrame(() => done(1)));", "args": []})
        with open(path, "wb") as f:
            f.write(base64.b64decode(self.s("GET", "/screenshot")))

    def close(self):
        try:
            self.s("DELETE", "")
        finally:
            self.proc.terminate()
            self.proc.wait(scaled(10))


def app_env(data_home, **extra):
    env = dict(os.environ, FABLEWICK_WEBDRIVER_TEST="1", XDG_DATA_HOME=data_home, GSETTINGS_BACKEND="memory")
    env.pop("FABLEWICK_MODELS_DIR", None)
    env.update({k: str(v) for k, v in extra.items()})
    return env


def session(exe, env, fn):
    d = Driver(exe, env)
    try:
        return fn(d)
    finally:
        d.close()


# ---- Data ---------------------------------------------------------------------

def png(path, width, height, top, bottom, sun=None):
    """A vertical gradient from `top` to `bottom` (RGB), with an optional soft disc `sun` = (x, y, r, rgb)."""
    rows = []
    for y in range(height):
        t = y / max(1, height - 1)
        base = [int(top[i] + (bottom[i] - top[i]) * t) for i in range(3)]
        row = bytearray([0])
        for x in range(width):
            px = list(base)
            if sun:
                sx, sy, r, rgb = sun
                d = ((x - sx) ** 2 + (y - sy) ** 2) ** 0.5
                a = max(0.0, 1.0 - d / r) ** 1.5
                px = [int(px[i] * (1 - a) + rgb[i] * a) for i in range(3)]
            row += bytes(px)
        rows.append(bytes(row))
    raw = b"".join(rows)

    def chunk(kind, data):
        c = struct.pack(">I", len(data)) + kind + data
        return c + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)

    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)) +
                chunk(b"IDAT", zlib.compress(raw, 6)) + chunk(b"IEND", b""))


def install_config(data_home, src_dir, name="llama3.1-8b-sdxl.toml", text=None):
    configs = os.path.join(data_home, "fablewick", "configs")
    os.makedirs(configs, exist_ok=True)
    if text is None:
        shutil.copy(os.path.join(src_dir, "configs", name), os.path.join(configs, name))
    else:
        with open(os.path.join(configs, name), "w") as f:
            f.write(text)


def open_db(data_home):
    """The story database; it must exist already (the app creates it on start)."""
    db = sqlite3.connect(os.path.join(data_home, "fablewick", "fablewick.db"))
    db.execute("PRAGMA foreign_keys = ON")
    return db


def add_character(db, name, core, appearance, config_id, portrait=None, created_at=None):
    cur = db.execute("INSERT INTO characters (name, core, appearance, portrait_path, created_at, config_id) "
                     "VALUES (?, ?, ?, ?, ?, ?)", (name, core, appearance, portrait,
                                                   created_at or int(time.time()), config_id))
    db.commit()
    return cur.lastrowid


def add_scene(db, character_id, name, prompt=""):
    cur = db.execute("INSERT INTO scenes (character_id, name, prompt, created_at) VALUES (?, ?, ?, ?)",
                     (character_id, name, prompt, int(time.time())))
    db.commit()
    return cur.lastrowid


def add_message(db, scene_id, role, content):
    cur = db.execute("INSERT INTO messages (scene_id, role, content, created_at) VALUES (?, ?, ?, ?)",
                     (scene_id, role, content, int(time.time())))
    db.commit()
    return cur.lastrowid


def add_entry(db, scene_id, message_id, image_path, action=""):
    db.execute("INSERT INTO entries (scene_id, message_id, action, user_input, prompt, image_path, created_at) "
               "VALUES (?, ?, ?, '', 'prompt', ?, ?)", (scene_id, message_id, action, image_path, int(time.time())))
    db.commit()


def scenes_dir(data_home, character_id):
    return os.path.join(data_home, "fablewick", "scenes", str(character_id))


class FakeHub:
    """tools/fake-hub serving `root`; extra switches as for the binary (e.g. "--delay-ms", "40")."""

    def __init__(self, exe, root, *switches):
        self.proc = subprocess.Popen([exe, "--root", root, *switches], stdout=subprocess.PIPE,
                                     stderr=subprocess.DEVNULL, text=True)
        line = self.proc.stdout.readline()
        self.url = line.strip().rsplit(" ", 1)[-1]

    def close(self):
        self.proc.terminate()
        self.proc.wait(scaled(10))


def tiny_config(config_id, name="Tiny tales"):
    """A configuration whose chat model is the tiny test model on the fake Hub."""
    prompts = "\n".join(f'{k} = "You are a {k.replace("_", " ")}."' for k in (
        "chat_system", "character_designer", "scene_tagger", "action_tagger", "scene_namer", "scene_prefix",
        "portrait_prefix", "portrait_suffix"))
    return f"""schema = 1
id = "{config_id}"
name = "{name}"
author = "Tests"
description = "A random-weight chat model small enough for tests."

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
name = "Tiny image"
arch = "sdxl"
default_steps = 4
guidance_scale = 5.0
width = 256
height = 256

[image.source]
kind = "diffusers_repo"
repo = "tiny/sdxl"
"""
