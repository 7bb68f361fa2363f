#!/usr/bin/env python3
"""Screenshots of every screen in its states (empty, busy, filled, error), at
1280 x 800 and at a small window size, taken from the real window.

usage: screenshots.py <build dir> <output dir>
(scripts/screenshots.sh runs it under Xvfb after building what it needs)

The stories and pictures are seeded into a data directory of its own; the
busy states come from the tiny chat model behind a deliberately slow fake
Hub, so that downloads, writing and waiting last long enough to be seen.
"""
import os
import sys
import tempfile
import time

here = os.path.dirname(os.path.abspath(__file__))
src = os.path.dirname(here)
sys.path.insert(0, os.path.join(src, "app", "tests", "e2e"))

from webdriver import (FakeHub, add_character, add_entry, add_message, add_scene, app_env,  # noqa: E402
                       install_config, open_db, png, scenes_dir, session, tiny_config)
from screens_e2e import hub_root  # noqa: E402

SIZES = {"large": (1280, 800), "small": (720, 540)}


def shoot(d, out, name, settle=0.6):
    for label, (w, h) in SIZES.items():
        d.resize(w, h)
        d.screenshot(os.path.join(out, f"{name}-{label}.png"), settle=settle)
    d.resize(*SIZES["large"])


def wait_url(d, part, timeout=120):
    end = time.time() + timeout
    while part not in d.url():
        if time.time() > end:
            raise AssertionError(f"never reached a page with {part!r}")
        time.sleep(0.2)


def seed(home, exe):
    install_config(home, src)
    install_config(home, src, "tiny.toml", tiny_config("tiny"))
    install_config(home, src, "broken.toml", "id = [unclosed")  # a load error for the settings screen
    session(exe, app_env(home), lambda d: d.find("div.app"))  # creates the database
    db = open_db(home)
    now = int(time.time())
    mira = add_character(db, "Mira Vance", "Dry-witted salvager who talks to her ship and trusts nobody.\n"
                         "Soft spot for strays.", "Tall, cropped silver hair, oil-stained flight jacket, "
                         "a brass compass on a cord.", "llama3.1-8b-sdxl", created_at=now - 100)
    portrait = os.path.join(scenes_dir(home, mira), "portrait.png")
    png(portrait, 192, 240, (70, 60, 90), (15, 12, 24), (96, 90, 60, (230, 200, 170)))
    db.execute("UPDATE characters SET portrait_path = ? WHERE id = ?", (portrait, mira))
    db.commit()
    add_character(db, "Theo of the Lantern Isles", "A gentle cartographer.", "Round spectacles.", "tiny",
                  created_at=now - 50)
    add_character(db, "", "Nobody named them.", "Unseen.", "tiny", created_at=now - 10)

    dock = add_scene(db, mira, "Rust Dock 9", "a derelict orbital dock lit by failing sodium lamps")
    pics = scenes_dir(home, mira)
    opening = os.path.join(pics, f"scene{dock}_initial.png")
    png(opening, 320, 200, (10, 30, 60), (2, 4, 10), (230, 40, 70, (255, 170, 80)))
    add_entry(db, dock, None, opening)
    add_message(db, dock, "user", "I drift through the airlock, hands up. \"Friendly!\"")
    m2 = add_message(db, dock, "assistant", "*lowers the pulse rifle an inch* Friendly people knock. "
                     "*nods at the flickering console* You have ten seconds to explain why my dock smells of "
                     "your engine.")
    later = os.path.join(pics, f"scene{dock}_msg{m2}.png")
    png(later, 320, 200, (120, 40, 20), (20, 5, 5), (90, 60, 80, (255, 220, 150)))
    add_entry(db, dock, m2, later, "lowers the pulse rifle")
    add_message(db, dock, "user", "My drive is leaking. I need a seal, that's all.")
    add_message(db, dock, "assistant", "A seal. *laughs* Everyone needs a seal out here.")
    add_scene(db, mira, "The long way round to the Kessler belt, with detours")
    empty_scene = add_scene(db, mira, "Quiet hangar")
    db.close()
    return mira, dock, empty_scene


def main():
    build, out = sys.argv[1], sys.argv[2]
    exe = os.path.join(build, "app", "fablewick")
    fake_hub = os.path.join(build, "tools", "fake-hub", "fake-hub")
    tiny_llm = os.path.join(build, "tools", "tiny-llm", "fw-tiny-llm")
    os.makedirs(out, exist_ok=True)
    with tempfile.TemporaryDirectory() as tmp:
        # Empty: a first start.
        def first_start(d):
            d.resize(*SIZES["large"])
            d.text("main h2", "No model configuration yet")
            shoot(d, out, "01-first-run")
            d.go("/settings")
            d.find(".settings-empty")
            d.text(".public-configs p.error", lambda t: bool(t))
            shoot(d, out, "02-settings-empty")
        empty = os.path.join(tmp, "empty")
        os.makedirs(empty)
        session(exe, app_env(empty, FABLEWICK_CATALOG_URL="http://127.0.0.1:9/none"), first_start)

        home = os.path.join(tmp, "home")
        mira, dock, empty_scene = seed(home, exe)
        hub = FakeHub(fake_hub, hub_root(tmp, tiny_llm), "--chunk-size", "4096", "--delay-ms", "250")
        env = app_env(home, HF_ENDPOINT=hub.url, FABLEWICK_CATALOG_URL="http://127.0.0.1:9/none")
        try:
            def filled(d):
                d.resize(*SIZES["large"])
                d.text("main h2", "Welcome to fablewick")
                shoot(d, out, "03-home")
                d.go("/settings")
                d.find(".model-list .model-row")
                shoot(d, out, "04-settings-filled-with-load-error")
                d.click(".model-row:nth-child(1) button[title='Remove configuration']")
                shoot(d, out, "05-settings-confirm-remove")
                d.click(".model-row:nth-child(1) button[title='Cancel']")
                d.click(".danger-zone button")
                shoot(d, out, "06-settings-confirm-delete-all")
                d.click(".danger-zone .btn-ghost")
                d.click(".model-row:nth-child(2) .model-actions button.btn-secondary")  # "Download" of the tiny one
                d.find(".model-row .progress")
                time.sleep(2.5)  # long enough for a speed
                shoot(d, out, "07-settings-downloading", settle=0)

                d.go(f"/character/{mira}")
                d.find(".profile-hero img.portrait-full[data-loaded]")
                shoot(d, out, "08-profile")
                d.go(f"/character/{mira}/scene/{dock}")
                d.find("img.vn-bg[data-loaded]")
                d.text(".vn-nav-count", "4 / 4")
                shoot(d, out, "09-stage-last-turn")
                d.click("button[title='Previous turn']")
                d.click("button[title='Previous turn']")
                d.text(".vn-nav-count", "2 / 4")
                shoot(d, out, "10-stage-action-turn")
                d.click("button[title='Previous turn']")
                shoot(d, out, "11-stage-user-turn")
                d.click(".vn-name")
                d.find(".profile-sheet img.portrait-full")
                shoot(d, out, "12-stage-profile-sheet")
                d.click(".modal-overlay")
                d.click("button[title='Hide characters']")
                shoot(d, out, "13-stage-sidebar-hidden")
                d.click("button.sidebar-expand")

                # Busy: the opening backdrop is painted (the image download is slow).
                d.go(f"/character/{mira}/scene/{empty_scene}")
                d.find(".vn-progress")
                shoot(d, out, "14-stage-empty-painting", settle=0)

                # Busy: a character of the slow tiny model is thinking.
                d.go(f"/character/{mira + 1}/new-scene")
                d.find("textarea.brief")
                shoot(d, out, "15-new-scene")
                d.type("textarea.brief", "a lantern-lit map room above the harbour")
                d.click(".scene-new-actions .btn-primary")
                d.text(".gen-progress p", "Setting the scene…")
                shoot(d, out, "16-new-scene-busy", settle=0.2)

                d.go("/create")
                d.type("textarea.brief", "a retired opera singer who now runs a night ferry")
                d.find(".config-select")
                shoot(d, out, "17-create")
                d.js("const s = document.querySelector('.config-select');"
                     "s.value = 'tiny'; s.dispatchEvent(new Event('change', {bubbles: true}));")
                d.click("main .btn-primary")
                d.text(".gen-progress p", lambda t: t in ("Starting…", "Writing the character…"))
                shoot(d, out, "18-create-busy", settle=0.2)

                d.go("/character/999")
                d.text("main p", "Character not found.")
                shoot(d, out, "19-profile-not-found")
                d.go("/character/1/scene/999")
                d.text("main p", "Scene not found.")
                shoot(d, out, "20-stage-not-found")
                d.go("/nowhere/at/all")
                d.text("main h2", "Not found")
                shoot(d, out, "21-not-found")
            session(exe, env, filled)

            # Error states: a failed import as a notice; a create that fails.
            answer = os.path.join(tmp, "answer")
            with open(answer, "w") as f:
                f.write(os.path.join(tmp, "nothing-here.toml"))

            def errors(d):
                d.resize(*SIZES["large"])
                d.go("/settings")
                d.click(".settings-head button")
                d.find(".notice")
                shoot(d, out, "22-notice-import-failed")
            session(exe, app_env(home, FABLEWICK_WEBDRIVER_DIALOG_ANSWER=answer,
                                 FABLEWICK_CATALOG_URL="http://127.0.0.1:9/none"), errors)
        finally:
            hub.close()
    print(f"screenshots in {out}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
