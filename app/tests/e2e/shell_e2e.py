#!/usr/bin/env python3
"""Drives the real window through WebKitWebDriver like a person would.

usage: shell_e2e.py <fablewick executable> <source dir> <output dir>

Two sessions: a fresh data directory (first-run panel, its button to the
settings) and one with a configuration installed (home, a not-found path,
"Go home", the history's back, hiding and showing the sidebar, a refused
navigation to another origin). Saves a screenshot of each session into the
output directory. Exits non-zero on the first failed expectation.
"""
import os
import shutil
import sys
import tempfile
import time

from webdriver import app_env, install_config, session


def first_run(out):
    def run(d):
        d.find("div.app")
        d.text("main h2", "No model configuration yet")
        assert d.find("aside.sidebar"), "the sidebar stays usable"
        d.screenshot(os.path.join(out, "ui-e2e-first-run.png"))
        d.click("main button.btn-primary")
        d.text("main h2", "Model configurations")
        assert d.url() == "fablewick://app/settings", d.url()
    return run


def shell(out):
    def run(d):
        d.text("main h2", "Welcome to fablewick")
        # A path that matches no route, then the link home.
        d.s("POST", "/url", {"url": "fablewick://app/character/3/edit"})
        d.text("main h2", "Not found")
        d.click("main a")
        d.text("main h2", "Welcome to fablewick")
        assert d.url() == "fablewick://app/", d.url()
        # And the history's back, which the page reports to the router.
        d.s("POST", "/url", {"url": "fablewick://app/nowhere"})
        d.text("main h2", "Not found")
        d.s("POST", "/url", {"url": "fablewick://app/"})
        d.text("main h2", "Welcome to fablewick")
        d.s("POST", "/back", {})
        d.text("main h2", "Not found")

        d.click("main a")
        d.text("main h2", "Welcome to fablewick")
        # Hide the sidebar, then bring it back with the round button.
        d.click("button[title='Hide characters']")
        d.absent("aside.sidebar")
        assert d.attr("div.app", "class") == "app sidebar-collapsed", d.attr("div.app", "class")
        d.screenshot(os.path.join(out, "ui-e2e-collapsed.png"))
        d.click("button.sidebar-expand")
        d.find("aside.sidebar")
        d.absent("button.sidebar-expand")
        assert d.attr("div.app", "class") == "app"
        # The page may not leave our origin.
        ran = d.s("POST", "/execute/sync", {"script": "location.href = 'http://127.0.0.1:9/elsewhere'; return 1;",
                                            "args": []})
        assert ran == 1, ran
        time.sleep(1)
        assert d.url().startswith("fablewick://app/"), d.url()
        d.text("main h2", "Welcome to fablewick")
        d.screenshot(os.path.join(out, "ui-e2e-home.png"))
    return run


def main():
    exe, src, out = sys.argv[1], sys.argv[2], sys.argv[3]
    if shutil.which("WebKitWebDriver") is None:
        print("WebKitWebDriver is not installed")
        return 77
    os.makedirs(out, exist_ok=True)
    with tempfile.TemporaryDirectory() as empty:
        session(exe, app_env(empty), first_run(out))
    with tempfile.TemporaryDirectory() as home:
        install_config(home, src)
        session(exe, app_env(home), shell(out))
    print("ok")
    return 0


if __name__ == "__main__":
    sys.exit(main())
