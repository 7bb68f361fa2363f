#!/usr/bin/env python3
"""The main paths through the real window, driven by WebKitWebDriver.

usage: screens_e2e.py <fablewick> <fake-hub> <fw-tiny-llm> <source dir> <output dir>

1. A story from scratch with the tiny chat model on the fake Hub: import a
   configuration through the file dialog's stand-in (and a broken one), see
   it listed, download it with a progress bar, create a character, open a
   scene, play two turns (the reply streams in, the counter moves), step
   back and forth with the buttons and the arrow keys, then delete the
   scene, the character and all data.
2. A seeded story with pictures: the backdrop follows the shown turn, the
   pictures arrive through the window's file addresses, and names with
   markup, quotes and very long words stay text without breaking the layout.
Exits non-zero on the first failed expectation.
"""
import os
import subprocess
import sys
import tempfile
import time

from webdriver import (FakeHub, add_character, add_entry, add_message, add_scene, app_env, install_config,
                       open_db, png, scaled, scenes_dir, session, tiny_config)

ARROW_LEFT, ARROW_RIGHT, ENTER = "\ue012", "\ue014", "\ue007"


def hub_root(tmp, tiny_llm):
    """The tiny chat model and stand-in image files, as the fake Hub serves them."""
    root = os.path.join(tmp, "hub")
    llm = os.path.join(root, "tiny", "llm")
    subprocess.run([tiny_llm, "--out", llm], check=True, stdout=subprocess.DEVNULL)
    stand_ins = [("tiny/sdxl", f) for f in ("text_encoder/model.fp16.safetensors",
                                             "text_encoder_2/model.fp16.safetensors",
                                             "unet/diffusion_pytorch_model.fp16.safetensors",
                                             "vae/diffusion_pytorch_model.fp16.safetensors")]
    stand_ins += [("openai/clip-vit-large-patch14", "tokenizer.json"),
                  ("laion/CLIP-ViT-bigG-14-laion2B-39B-b160k", "tokenizer.json")]
    for repo, f in stand_ins:
        path = os.path.join(root, repo, f)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w") as out:
            out.write("{}")
    return root


def watch_streaming(d):
    """Notes, in the page, whether a line ever streamed (the class comes and goes quickly)."""
    d.js("window.__streamed = false; new MutationObserver(() => {"
         " if (document.querySelector('.vn-line.streaming')) window.__streamed = true; })"
         ".observe(document.body, {subtree: true, childList: true, attributes: true, characterData: true});")


def from_scratch(src, out, tmp):
    answer = os.path.join(tmp, "dialog-answer")
    tiny = os.path.join(tmp, "tiny.toml")
    with open(tiny, "w") as f:
        f.write(tiny_config("tiny"))
    broken = os.path.join(tmp, "broken.toml")
    with open(broken, "w") as f:
        f.write("id = [unclosed")

    def choose(path):
        with open(answer, "w") as f:
            f.write(path or "")

    def run(d):
        d.text("main h2", "No model configuration yet")
        d.click("main button.btn-primary")
        d.text("main h2", "Model configurations")
        d.find(".settings-empty")

        # Import: a broken file says why and changes nothing; the tiny one is listed.
        choose(broken)
        d.click(".settings-head button")
        d.text(".notice-text", lambda t: bool(t) and t.startswith("Import failed: "))
        d.click(".notice button[title='Dismiss']")
        d.find(".settings-empty")
        choose(tiny)
        d.click(".settings-head button")
        d.text(".model-row .model-name", "Tiny tales")
        d.text(".model-row .model-actions", "Download")

        # Download with a bar, then "Downloaded".
        d.click(".model-row .model-actions button.btn-secondary")
        d.find(".model-row .progress")
        d.screenshot(os.path.join(out, "e2e-download.png"))
        d.text(".model-row .model-actions", "Downloaded", wait=120)
        d.find(".model-row .badge")

        # A character, from the tiny model.
        d.click(".sidebar-actions button")  # "New character"
        d.text("main h2", "Create a character")
        d.type("textarea.brief", "a lighthouse keeper who collects <b>bottles</b>")
        d.click("main .btn-primary")
        d.find(".gen-progress")
        d.text(".gen-progress p", lambda t: t in ("Writing the character…", "Painting the portrait…", "Starting…"))
        end = time.time() + scaled(180)
        while "/character/" not in d.url():
            assert time.time() < end, "no profile after creating a character"
            time.sleep(0.2)
        d.find(".profile-page .profile-meta h2")
        d.find(".char-row.selected")
        # Without image pipelines the portrait fails; the notice says so and the profile shows the placeholder.
        d.text(".notice-text", lambda t: bool(t) and t.startswith(
            "Character created, but the portrait couldn't be generated: "), wait=60)
        d.find(".profile-hero .portrait-full.placeholder")
        d.click(".notice button[title='Dismiss']")

        # A scene.
        d.click(".profile-scenes-head button")
        d.find("main .picker textarea.brief")
        d.type("textarea.brief", "a storm-lashed lighthouse gallery at midnight")
        d.click(".scene-new-actions .btn-primary")
        end = time.time() + scaled(180)
        while "/scene/" not in d.url():
            assert time.time() < end, "the new scene did not open"
            time.sleep(0.2)
        d.find(".vn-stage")
        d.absent("aside.sidebar")
        d.find("button.sidebar-expand")

        # Two turns: the line streams, the counter moves.
        watch_streaming(d)
        d.type("input.msg-input", "Hello there" + ENTER)
        d.text(".vn-nav-count", "2 / 2", wait=120)
        assert d.js("return window.__streamed;"), "the reply never showed as streaming"
        d.absent("input.msg-input[disabled]")
        d.type("input.msg-input", "What do you see?" + ENTER)
        d.text(".vn-nav-count", "4 / 4", wait=120)
        d.absent("input.msg-input[disabled]")

        # Back and forth: buttons, then the arrow keys on the stage.
        d.click("button[title='Previous turn']")
        d.text(".vn-nav-count", "3 / 4")
        d.text(".vn-speaker", "YOU")  # upper case by the stylesheet
        d.click(".vn-stage .vn-line")
        d.keys(ARROW_LEFT)
        d.text(".vn-nav-count", "2 / 4")
        d.keys(ARROW_LEFT, ARROW_LEFT)
        d.text(".vn-nav-count", "1 / 4")
        assert d.attr("button[title='Previous turn']", "disabled") is not None
        d.keys(ARROW_RIGHT)
        d.text(".vn-nav-count", "2 / 4")
        d.screenshot(os.path.join(out, "e2e-stage.png"))

        # Delete the scene, then the character, from the sidebar.
        d.click("button.sidebar-expand")
        d.click(".scene-row.selected button[title='Delete scene']")
        d.click(".scene-row.selected button[title='Confirm delete']")
        d.find(".profile-page")
        d.find(".profile-scenes p.muted")
        d.absent(".scene-list .scene-row:not(.new)")
        d.click(".char-row.selected button[title='Delete character']")
        d.click(".char-row.selected button[title='Confirm delete']")
        d.text("main h2", "Welcome to fablewick")
        d.text(".char-list p", "No characters yet.")

        # And all data.
        d.click(".sidebar-actions button:nth-child(2)")  # "Settings"
        d.click(".danger-zone button")
        d.click(".danger-zone .danger-actions button")
        d.text(".notice-text", "All data deleted.", wait=60)
        d.find(".settings-empty")
        d.go("/")
        d.text("main h2", "No model configuration yet")
    return run, answer


def seeded(src, out, tmp, exe):
    home = os.path.join(tmp, "seeded")
    install_config(home, src)
    # First start creates the database; then the story goes in.
    session(exe, app_env(home), lambda d: d.text("main h2", "Welcome to fablewick"))
    db = open_db(home)
    long_word = "Ab" * 150
    ada = add_character(db, '<img src=x> "Ada" & ' + long_word, "core", "looks", "llama3.1-8b-sdxl")
    pics = scenes_dir(home, ada)
    opening, later = os.path.join(pics, "scene1_initial.png"), os.path.join(pics, "scene1_msg2.png")
    png(opening, 96, 64, (20, 40, 80), (5, 8, 20))
    png(later, 96, 64, (200, 120, 40), (40, 10, 10))
    scene = add_scene(db, ada, "<script>x</script> 'quoted' " + long_word)
    add_entry(db, scene, None, opening)
    add_message(db, scene, "user", "I step inside. <b>bold?</b> *waves*")
    m2 = add_message(db, scene, "assistant", "*lights a lamp* Welcome, traveller.")
    add_entry(db, scene, m2, later, "Welcome, traveller.")
    add_message(db, scene, "user", "Thank you.")
    add_message(db, scene, "assistant", "You are most welcome.")
    db.close()

    def run(d):
        d.go(f"/character/{ada}/scene/{scene}")
        d.text(".vn-nav-count", "4 / 4")
        # The picture comes through the window's file address and really loads.
        d.find("img.vn-bg[data-loaded]", wait=30)
        src_now = d.attr("img.vn-bg", "src")
        assert src_now.startswith("app://file/") and "scene1_msg2.png" in src_now, src_now
        assert d.js("return document.querySelector('img.vn-bg').naturalWidth;") == 96
        d.click("button[title='Previous turn']")
        d.click("button[title='Previous turn']")
        d.text(".vn-nav-count", "2 / 4")
        assert "scene1_msg2.png" in d.attr("img.vn-bg", "src")
        d.click("button[title='Previous turn']")
        d.text(".vn-nav-count", "1 / 4")
        d.find("img.vn-bg[src*='scene1_initial.png']")
        # The user's asterisks stay as typed; markup stays text.
        d.text(".vn-line", "I step inside. <b>bold?</b> *waves*")
        d.click("button[title='Next turn']")
        d.text(".vn-line em", "lights a lamp")
        # Names: text, not markup; no sideways scrolling anywhere.
        assert not d.all("main img:not(.vn-bg):not(.vn-bg-under)"), "a name became an element"
        d.click(".vn-name")
        d.find(".profile-sheet")
        d.click(".modal-overlay")
        d.absent(".profile-sheet")
        d.go(f"/character/{ada}")
        d.text(".profile-meta h2", lambda t: t is not None and t.startswith('<img src=x> "Ada" & Ab'))
        d.text(".scene-card span", lambda t: t is not None and t.startswith("<script>x</script> 'quoted' Ab"))
        for css in ("html", "main", ".profile-page", "aside.sidebar"):
            wide = d.js(f"const e = document.querySelector('{css}'); return e.scrollWidth - e.clientWidth;")
            assert wide <= 1, f"{css} scrolls sideways by {wide}px"
        d.screenshot(os.path.join(out, "e2e-long-names.png"))
    session(exe, app_env(home), run)


def main():
    exe, fake_hub, tiny_llm, src, out = sys.argv[1:6]
    os.makedirs(out, exist_ok=True)
    with tempfile.TemporaryDirectory() as tmp:
        seeded(src, out, tmp, exe)
        hub = FakeHub(fake_hub, hub_root(tmp, tiny_llm), "--chunk-size", "16384", "--delay-ms", "15")
        try:
            run, answer = from_scratch(src, out, tmp)
            home = os.path.join(tmp, "fresh")
            os.makedirs(home)
            session(exe, app_env(home, HF_ENDPOINT=hub.url, FABLEWICK_WEBDRIVER_DIALOG_ANSWER=answer,
                                 FABLEWICK_CATALOG_URL="http://127.0.0.1:9/none"), run)
        finally:
            hub.close()
    print("ok")
    return 0


if __name__ == "__main__":
    sys.exit(main())
