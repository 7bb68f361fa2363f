#include "screens/stylesheet.h"

namespace fw {

// Design notes: near-chromeless and cinematic. Typography floats over the
// scene picture; the only chrome is an adaptive scrim. Neutral palette with
// no primary hue: the accent is light itself (white). A serif display voice
// for names and headings, a sans-serif body.
const char* const kStylesheet = R"CSS(
:root {
  --ground: #0B0B0D;
  --text: #F6F6F7;
  --muted: #B9B9C0;
  --faint: #6E6E76;
  --accent: #FFFFFF;
  --serif: ui-serif, "New York", "Iowan Old Style", Georgia, serif;
  --sans: -apple-system, "SF Pro Text", "Segoe UI", system-ui, sans-serif;
  --tint: rgba(16, 16, 20, 0.32);
  --tint-strong: rgba(12, 11, 16, 0.62);
  --hairline: rgba(255, 255, 255, 0.16);
  --hairline-soft: rgba(255, 255, 255, 0.08);
  --text-shadow: 0 1px 2px rgba(0, 0, 0, 0.55), 0 2px 18px rgba(0, 0, 0, 0.4);
  --blur: saturate(140%) blur(20px);
}

/* ---- Base ---- */
*, *::before, *::after { box-sizing: border-box; }
html, body { margin: 0; height: 100%; }
body {
  font-family: var(--sans);
  background: var(--ground);
  color: var(--text);
  -webkit-font-smoothing: antialiased;
  -moz-osx-font-smoothing: grayscale;
}
.app { display: flex; flex-direction: row; height: 100vh; }
.main { flex: 1; min-width: 0; display: flex; flex-direction: column; }
.muted { color: var(--muted); }
.error { color: #f3a3a3; }
.small { font-size: 13px; }

/* ---- Primitives ---- */
.icon { display: inline-block; vertical-align: middle; flex-shrink: 0; }

.btn {
  display: inline-flex;
  align-items: center;
  justify-content: center;
  gap: 8px;
  font: inherit;
  font-size: 14px;
  cursor: pointer;
  border-radius: 12px;
  border: 1px solid transparent;
  color: var(--text);
  transition: background 0.14s, transform 0.1s, opacity 0.14s, border-color 0.14s;
}
.btn:disabled { opacity: 0.45; cursor: default; }
.btn:focus-visible { outline: 2px solid var(--accent); outline-offset: 2px; }
.btn-primary { background: rgba(255, 255, 255, .94); color: #111; padding: 11px 20px; }
.btn-primary:hover:not(:disabled) { transform: translateY(-1px); }
.btn-secondary {
  background: var(--tint);
  border-color: var(--hairline);
  padding: 9px 16px;
  -webkit-backdrop-filter: var(--blur);
  backdrop-filter: var(--blur);
}
.btn-secondary:hover:not(:disabled) { background: var(--tint-strong); }
.btn-ghost { background: transparent; color: var(--muted); padding: 9px 12px; }
.btn-ghost:hover:not(:disabled) { color: var(--text); background: rgba(255, 255, 255, .06); }
.btn-icon { background: transparent; color: var(--muted); padding: 7px; border-radius: 10px; }
.btn-icon:hover:not(:disabled) { color: var(--text); background: rgba(255, 255, 255, .08); }
.btn.small { padding: 7px 14px; font-size: 13px; border-radius: 10px; }

.btn-send {
  width: 44px;
  height: 44px;
  border-radius: 50%;
  flex-shrink: 0;
  background: rgba(255, 255, 255, .94);
  color: #111;
  border: none;
  display: flex;
  align-items: center;
  justify-content: center;
  cursor: pointer;
  transition: transform 0.1s, opacity 0.14s;
}
.btn-send:hover:not(:disabled) { transform: scale(1.06); }
.btn-send:disabled { opacity: 0.45; cursor: default; }

.progress {
  width: 420px;
  max-width: 100%;
  height: 8px;
  margin-top: 10px;
  background: rgba(255, 255, 255, .08);
  border: 1px solid var(--hairline-soft);
  border-radius: 999px;
  overflow: hidden;
}
.progress-bar {
  height: 100%;
  background: var(--text);
  border-radius: 999px;
  transition: width 0.2s;
}
.progress-bar.indeterminate {
  width: 35%;
  transition: none;
  animation: indet 1.1s ease-in-out infinite;
}
@keyframes indet {
  from { margin-left: -35%; }
  to { margin-left: 100%; }
}

/* ---- Sidebar ---- */
.sidebar {
  width: 252px;
  flex-shrink: 0;
  display: flex;
  flex-direction: column;
  z-index: 5;
  background: linear-gradient(to right, rgba(10, 10, 13, .72), rgba(10, 10, 13, .46));
  border-right: 1px solid var(--hairline);
  -webkit-backdrop-filter: blur(3px);
  backdrop-filter: blur(3px);
}
.sidebar-head { padding: 20px 18px 10px; }
.sidebar-title { display: flex; align-items: center; justify-content: space-between; }
.sidebar-title h1 {
  margin: 0;
  font-family: var(--serif);
  font-style: italic;
  font-size: 22px;
  font-weight: 500;
  letter-spacing: 0.2px;
}
.sidebar-actions { display: flex; flex-direction: column; gap: 2px; margin-top: 14px; }
.sidebar-actions .btn { justify-content: flex-start; }
.char-list { flex: 1; overflow-y: auto; padding: 10px; }
.char-list .empty { padding: 8px 10px; }
.char-row { display: flex; align-items: center; border-radius: 12px; margin-bottom: 2px; }
.char-row:hover { background: rgba(255, 255, 255, .05); }
.char-row.selected { background: rgba(255, 255, 255, .06); }
.char-row-main {
  display: flex;
  align-items: center;
  gap: 12px;
  flex: 1;
  min-width: 0;
  padding: 9px 8px;
  border: none;
  background: transparent;
  color: var(--text);
  cursor: pointer;
  text-align: left;
}
.char-name { font-size: 14.5px; white-space: nowrap; overflow: hidden; text-overflow: ellipsis; }
.char-row.selected .char-name { font-weight: 600; }
.char-del { opacity: 0; flex-shrink: 0; margin-right: 4px; }
.char-row:hover .char-del { opacity: 1; }
.char-del:hover { color: #f3a3a3; }
.char-del.confirm { color: #8fe3a0; opacity: 1; }
.thumb {
  width: 34px;
  height: 34px;
  border-radius: 50%;
  object-fit: cover;
  flex-shrink: 0;
  box-shadow: inset 0 0 0 1px var(--hairline);
}
.thumb.placeholder { background: linear-gradient(135deg, #2b2b33, #16161b); }
.char-row.selected .thumb { box-shadow: inset 0 0 0 1px var(--hairline), 0 0 0 2px rgba(255, 255, 255, .5); }
.scene-list {
  display: flex;
  flex-direction: column;
  gap: 1px;
  margin: 2px 0 8px 18px;
  padding-left: 10px;
  border-left: 1px solid var(--hairline-soft);
}
.scene-row { display: flex; align-items: center; border-radius: 9px; }
.scene-row:hover { background: rgba(255, 255, 255, .05); }
.scene-row.selected { background: rgba(255, 255, 255, .07); }
.scene-row-main {
  display: flex;
  align-items: center;
  gap: 8px;
  flex: 1;
  min-width: 0;
  text-align: left;
  padding: 7px 9px;
  border: none;
  border-radius: 9px;
  cursor: pointer;
  background: transparent;
  color: var(--muted);
  font: inherit;
  font-size: 13.5px;
}
.scene-row:hover .scene-row-main, .scene-row.selected .scene-row-main { color: var(--text); }
.scene-row.selected .scene-row-main { font-weight: 600; }
.scene-row-main span { white-space: nowrap; overflow: hidden; text-overflow: ellipsis; }
.scene-thumb { width: 26px; height: 18px; border-radius: 4px; object-fit: cover; flex-shrink: 0; }
.scene-thumb.placeholder { background: linear-gradient(135deg, #2b2b33, #16161b); }
.scene-del { opacity: 0; flex-shrink: 0; margin-right: 2px; }
.scene-row:hover .scene-del { opacity: 1; }
.scene-del:hover { color: #f3a3a3; }
.scene-del.confirm { color: #8fe3a0; opacity: 1; }
.scene-row.new {
  width: 100%;
  display: flex;
  gap: 8px;
  text-align: left;
  justify-content: flex-start;
  padding: 7px 9px;
  border: none;
  border-radius: 9px;
  cursor: pointer;
  background: transparent;
  color: var(--faint);
  font: inherit;
  font-size: 13.5px;
}
.scene-row.new:hover { background: rgba(255, 255, 255, .05); color: var(--text); }
.sidebar-expand {
  position: fixed;
  left: 16px;
  bottom: 16px;
  z-index: 40;
  width: 44px;
  height: 44px;
  border-radius: 50%;
  display: flex;
  align-items: center;
  justify-content: center;
  cursor: pointer;
  color: var(--text);
  border: 1px solid var(--hairline);
  background: var(--tint-strong);
  -webkit-backdrop-filter: var(--blur);
  backdrop-filter: var(--blur);
  box-shadow: 0 8px 28px rgba(0, 0, 0, .5);
}
.sidebar-expand:hover { background: rgba(40, 40, 48, .85); }
.app.sidebar-collapsed .vn-bottom { padding-left: 78px; }

/* ---- Plain views: welcome, create, scene picker ---- */
.welcome, .create, .picker { padding: 56px; max-width: 760px; }
.welcome h2, .create h2, .picker h2 {
  font-family: var(--serif);
  font-style: italic;
  font-weight: 500;
  font-size: 32px;
  margin: 0 0 8px;
  letter-spacing: 0.2px;
}
.gen-progress { margin-top: 16px; max-width: 420px; }
.create > .btn { margin-top: 14px; }
.gen-progress p { margin: 0 0 6px; }
.scene-grid { display: flex; flex-wrap: wrap; gap: 12px; margin-top: 24px; }
.scene-card {
  display: flex;
  align-items: center;
  gap: 10px;
  min-width: 180px;
  padding: 16px 18px;
  border-radius: 14px;
  cursor: pointer;
  font: inherit;
  font-size: 15px;
  border: 1px solid var(--hairline);
  background: var(--tint);
  color: var(--text);
  transition: background 0.14s, transform 0.1s;
}
.scene-card:hover { background: var(--tint-strong); transform: translateY(-1px); }
.scene-card-thumb {
  width: 56px;
  height: 36px;
  border-radius: 8px;
  object-fit: cover;
  flex-shrink: 0;
  border: 1px solid var(--hairline);
}
.scene-card-thumb.placeholder { background: linear-gradient(135deg, #2b2b33, #16161b); }
.scene-new { display: flex; flex-direction: column; align-items: flex-start; gap: 14px; margin-top: 28px; }
.scene-new .brief { margin: 0; max-width: 560px; }
.brief {
  width: 100%;
  min-height: 104px;
  margin: 18px 0;
  padding: 14px 16px;
  border-radius: 14px;
  border: 1px solid var(--hairline);
  background: var(--tint);
  color: var(--text);
  font: inherit;
  font-size: 15px;
  resize: vertical;
}
.brief:focus { outline: none; border-color: rgba(255, 255, 255, .32); }
.field-label {
  display: block;
  font-size: 12px;
  letter-spacing: 0.3px;
  color: var(--muted);
  margin: 6px 0;
  text-transform: uppercase;
}
.config-select {
  width: 100%;
  max-width: 360px;
  margin: 0 0 4px;
  padding: 11px 14px;
  border-radius: 12px;
  border: 1px solid var(--hairline);
  background: var(--tint);
  color: var(--text);
  font: inherit;
  font-size: 15px;
  cursor: pointer;
}
.config-select:focus { outline: none; border-color: rgba(255, 255, 255, .32); }
.scene-new-actions { display: flex; align-items: center; gap: 10px; }

/* ---- Scene stage ---- */
.vn-stage {
  position: relative;
  flex: 1;
  height: 100%;
  overflow: hidden;
  background: var(--ground);
}
.vn-bg {
  position: absolute;
  inset: 0;
  width: 100%;
  height: 100%;
  object-fit: cover;
  object-position: center;
}
.vn-bg.placeholder {
  background:
    radial-gradient(90% 70% at 70% 0%, #15324a, transparent 60%),
    linear-gradient(160deg, #0a1622, #060a12 70%);
}
.vn-scrim {
  position: absolute;
  inset: 0;
  z-index: 1;
  pointer-events: none;
  background: linear-gradient(to bottom, rgba(8, 7, 12, .6) 0%, transparent 20%, transparent 40%, rgba(8, 7, 12, .86) 100%);
}
.vn-topbar {
  position: absolute;
  top: 0;
  left: 0;
  right: 0;
  z-index: 3;
  display: flex;
  align-items: center;
  gap: 12px;
  padding: 22px 26px;
}
.vn-name {
  display: inline-flex;
  align-items: center;
  gap: 8px;
  border: none;
  background: transparent;
  cursor: pointer;
  color: var(--text);
  font-size: 15px;
  font-weight: 600;
  text-shadow: var(--text-shadow);
  padding: 0;
}
.vn-name:hover { opacity: 0.8; }
.vn-progress-wrap { margin-left: auto; display: flex; align-items: center; gap: 10px; }
.vn-progress-label { font-size: 12.5px; color: var(--text); opacity: .85; text-shadow: var(--text-shadow); white-space: nowrap; }
.vn-progress {
  width: 104px;
  height: 4px;
  border-radius: 999px;
  overflow: hidden;
  background: rgba(255, 255, 255, .2);
  box-shadow: 0 1px 3px rgba(0, 0, 0, .4);
}
.vn-progress-fill {
  height: 100%;
  border-radius: 999px;
  background: var(--text);
  transition: width 0.15s;
}
.vn-progress-fill.indeterminate {
  width: 38%;
  transition: none;
  animation: indet 1.1s ease-in-out infinite;
}
.vn-nav-bar {
  position: absolute;
  top: 18px;
  left: 50%;
  transform: translateX(-50%);
  z-index: 4;
  display: flex;
  align-items: center;
  gap: 4px;
  padding: 3px 6px;
  border-radius: 999px;
  background: var(--tint-strong);
  border: 1px solid var(--hairline);
  -webkit-backdrop-filter: var(--blur);
  backdrop-filter: var(--blur);
}
.vn-nav-count {
  font-size: 12px;
  color: var(--text);
  letter-spacing: 0.4px;
  min-width: 40px;
  text-align: center;
  font-variant-numeric: tabular-nums;
}
.vn-nav-btn {
  width: 18px;
  height: 18px;
  display: flex;
  align-items: center;
  justify-content: center;
  padding: 0;
  border: none;
  background: none;
  border-radius: 4px;
  cursor: pointer;
  color: var(--text);
}
.vn-nav-btn:hover:not(:disabled) { background: rgba(255, 255, 255, .14); }
.vn-nav-btn:disabled { opacity: 0.3; cursor: default; }
.vn-bottom {
  position: absolute;
  left: 0;
  right: 0;
  bottom: 0;
  z-index: 3;
  padding: 0 8vw 16px;
  display: flex;
  flex-direction: column;
  gap: 16px;
}
.vn-speaker {
  font-family: var(--serif);
  font-style: italic;
  font-size: 27px;
  letter-spacing: 0.3px;
  text-shadow: var(--text-shadow);
}
.vn-speaker.you {
  font-family: var(--sans);
  font-style: normal;
  font-size: 14px;
  font-weight: 600;
  text-transform: uppercase;
  letter-spacing: 0.6px;
  color: var(--muted);
}
.vn-line {
  margin: 0;
  max-width: 62ch;
  font-size: 20px;
  line-height: 1.6;
  color: #fff;
  text-shadow: var(--text-shadow);
  white-space: pre-wrap;
  max-height: 34vh;
  overflow-y: auto;
}
.vn-line em { font-style: italic; color: rgba(255, 255, 255, .82); }
.vn-line.empty { color: var(--muted); font-style: italic; }
.vn-line.streaming::after {
  content: "▍";
  margin-left: 2px;
  animation: caret 1s steps(1) infinite;
}
@keyframes caret {
  50% { opacity: 0; }
}
.vn-composer { display: flex; align-items: center; gap: 14px; max-width: 62ch; margin-top: 4px; }
.input-wrap {
  flex: 1;
  height: 44px;
  display: flex;
  align-items: center;
  gap: 11px;
  padding: 0 20px;
  border-radius: 999px;
  background: var(--tint);
  border: 1px solid var(--hairline);
  -webkit-backdrop-filter: var(--blur);
  backdrop-filter: var(--blur);
  color: var(--muted);
}
.input-wrap:focus-within { border-color: rgba(255, 255, 255, .34); }
.input-wrap .icon { opacity: 0.6; }
.msg-input {
  flex: 1;
  border: none;
  background: transparent;
  color: var(--text);
  font: inherit;
  font-size: 15.5px;
}
.msg-input:focus { outline: none; }
.msg-input::placeholder { color: var(--muted); }

/* ---- Profile ---- */
.modal-overlay {
  position: fixed;
  inset: 0;
  z-index: 50;
  display: flex;
  flex-direction: row;
  justify-content: flex-end;
  background: rgba(8, 7, 12, .5);
}
.profile-sheet {
  width: min(430px, 90vw);
  height: 100%;
  overflow-y: auto;
  padding: 34px 34px 40px;
  background: linear-gradient(to bottom, rgba(14, 13, 18, .94), rgba(10, 9, 14, .97));
  -webkit-backdrop-filter: blur(24px);
  backdrop-filter: blur(24px);
  border-left: 1px solid var(--hairline);
  box-shadow: -30px 0 80px rgba(0, 0, 0, .6);
}
.sheet-close { margin-bottom: 16px; }
.portrait-full {
  display: block;
  width: 100%;
  max-height: 60vh;
  object-fit: cover;
  border-radius: 16px;
  margin-bottom: 20px;
  background: #14131a;
}
.portrait-full.placeholder { height: 300px; }
.profile-meta h2 {
  font-family: var(--serif);
  font-style: italic;
  font-weight: 500;
  font-size: 30px;
  margin: 0 0 4px;
}
.profile-meta h4 {
  margin: 22px 0 7px;
  font-size: 11px;
  text-transform: uppercase;
  letter-spacing: 0.7px;
  color: var(--muted);
}
.profile-meta p { margin: 0; line-height: 1.65; font-size: 15px; white-space: pre-wrap; }
.profile-page { padding: 48px 56px; overflow-y: auto; max-width: 900px; }
.profile-hero { display: flex; flex-wrap: wrap; gap: 28px; align-items: flex-start; }
.profile-hero .portrait-full { width: 280px; flex-shrink: 0; max-height: 380px; margin: 0; }
.profile-hero .portrait-full.placeholder { height: 360px; }
.profile-hero .profile-meta { flex: 1; min-width: 260px; }
.profile-scenes { margin-top: 40px; }
.profile-scenes-head { display: flex; align-items: center; justify-content: space-between; gap: 16px; }
.profile-scenes-head h3 {
  margin: 0;
  font-size: 12px;
  text-transform: uppercase;
  letter-spacing: 0.6px;
  color: var(--muted);
}

/* ---- Notice banner ---- */
.notice {
  position: fixed;
  top: 18px;
  left: 50%;
  transform: translateX(-50%);
  z-index: 60;
  max-width: 560px;
  width: max-content;
  display: flex;
  align-items: flex-start;
  gap: 12px;
  padding: 13px 16px;
  border-radius: 14px;
  font-size: 14px;
  line-height: 1.45;
  background: var(--tint-strong);
  border: 1px solid var(--hairline);
  -webkit-backdrop-filter: var(--blur);
  backdrop-filter: var(--blur);
  box-shadow: 0 12px 36px rgba(0, 0, 0, .5);
}
.notice-text { flex: 1; }

/* ---- Settings ---- */
.settings { padding: 48px 40px; overflow-y: auto; max-width: 780px; }
.settings h2 {
  font-family: var(--serif);
  font-style: italic;
  font-weight: 500;
  font-size: 30px;
  margin: 0 0 6px;
}
.settings h3 {
  margin: 32px 0 12px;
  font-size: 12px;
  text-transform: uppercase;
  letter-spacing: 0.6px;
  color: var(--muted);
}
.model-list { display: flex; flex-direction: column; gap: 10px; }
.model-row {
  display: flex;
  justify-content: space-between;
  align-items: center;
  gap: 16px;
  padding: 16px 18px;
  border-radius: 14px;
  border: 1px solid var(--hairline-soft);
  background: var(--tint);
}
.model-info { flex: 1; min-width: 0; }
.model-info .progress { width: 100%; max-width: 420px; }
.model-name-line { display: flex; flex-wrap: wrap; align-items: center; gap: 9px; }
.model-name { font-size: 15px; font-weight: 600; }
.model-actions { display: flex; align-items: center; gap: 6px; flex-shrink: 0; }
.public-configs { margin-top: 8px; }
.danger-zone { margin-top: 40px; padding-top: 20px; border-top: 1px solid var(--hairline-soft); }
.danger-zone h3 { color: #e0736b; margin-top: 0; }
.danger-actions { display: flex; align-items: center; gap: 8px; }
.btn.danger { color: #e0736b; border-color: rgba(224, 115, 107, .4); }
.btn.danger:hover:not(:disabled) { background: rgba(224, 115, 107, .12); border-color: rgba(224, 115, 107, .6); }
.model-del:hover { color: #f3a3a3; }
.model-del.confirm { color: #8fe3a0; }
.badge {
  font-size: 10.5px;
  padding: 3px 9px;
  border-radius: 999px;
  letter-spacing: 0.3px;
  border: 1px solid var(--hairline);
  color: var(--muted);
}

/* ---- Finish: links, focus, long words, pictures, waiting ---- */
:root { color-scheme: dark; }
a, a:visited { color: var(--text); text-decoration: underline; text-underline-offset: 3px; }
a:hover { opacity: 0.8; }
a:focus-visible, button:focus-visible, select:focus-visible, [tabindex]:focus-visible {
  outline: 2px solid var(--accent);
  outline-offset: 2px;
}
.vn-stage:focus-visible { outline: none; }
/* The page scrolls in the main area, so its scroll bar sits at the window's edge. */
.main { overflow-y: auto; }
.settings, .profile-page { overflow-y: visible; }
h1, h2, h3, h4, p, .notice-text, .model-name, .scene-card span, .vn-line { overflow-wrap: anywhere; }
.unnamed { font-style: italic; color: var(--muted); }
.welcome-action { margin-top: 20px; }
.hint { margin: 6px 0 0; }
.char-list .empty { font-size: 13.5px; }
.settings-head { display: flex; align-items: center; justify-content: space-between; gap: 16px; flex-wrap: wrap; }
.settings-empty { padding: 20px 18px; border-radius: 14px; border: 1px dashed var(--hairline); }
.settings-empty p { margin: 0 0 4px; }
.scene-error { padding: 6px 9px; margin: 0; }
.scene-card { max-width: 100%; text-align: left; }
.scene-card span { min-width: 0; }
.vn-name { max-width: min(60vw, 520px); min-width: 0; }
.vn-name-text { overflow: hidden; text-overflow: ellipsis; white-space: nowrap; min-width: 0; }
.vn-dialogue { display: flex; flex-direction: column; gap: 6px; max-width: 62ch; }
.vn-bg-under {
  position: absolute;
  inset: 0;
  width: 100%;
  height: 100%;
  object-fit: cover;
  object-position: center;
}
.vn-bg-under.placeholder { display: none; }
img { transition: opacity 0.45s ease; }
img:not([data-loaded]) { opacity: 0; }
img[data-failed] { visibility: hidden; }
.vn-waiting { display: flex; align-items: center; gap: 10px; font-size: 14px; color: var(--muted); text-shadow: var(--text-shadow); }
.vn-waiting .dots { display: inline-flex; gap: 4px; }
.vn-waiting .dots span {
  width: 6px;
  height: 6px;
  border-radius: 50%;
  background: var(--muted);
  animation: pulse 1.2s ease-in-out infinite;
}
.vn-waiting .dots span:nth-child(2) { animation-delay: 0.2s; }
.vn-waiting .dots span:nth-child(3) { animation-delay: 0.4s; }
@keyframes pulse {
  0%, 80%, 100% { opacity: 0.25; }
  40% { opacity: 1; }
}
.btn-send.stop { background: var(--tint-strong); color: var(--text); border: 1px solid var(--hairline); }
@media (max-width: 820px) {
  .welcome, .create, .picker, .settings, .profile-page { padding: 36px 28px; }
}
::-webkit-scrollbar { width: 10px; height: 10px; }
::-webkit-scrollbar-thumb { background: rgba(255, 255, 255, .14); border-radius: 999px; border: 2px solid transparent; background-clip: padding-box; }
::-webkit-scrollbar-track { background: transparent; }

/* ---- Reduced motion ---- */
@media (prefers-reduced-motion: reduce) {
  *, *::before, *::after {
    animation-duration: 0.001ms !important;
    animation-iteration-count: 1 !important;
    transition-duration: 0.001ms !important;
  }
}
)CSS";

}  // namespace fw
