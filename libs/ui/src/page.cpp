// The document and the page script that the web view loads.
#include "page.h"

#include <fmt/format.h>

#include <cctype>
#include <cstring>

#include "base/html.h"
#include "ui/files.h"

namespace ui::page {

namespace {
// Builds the DOM from patches, and sends events back. Events are caught
// once at the document and sent with the ids of every listening node from
// the target outwards, so that stopping propagation is decided by the
// handlers themselves. Nothing here parses markup except trusted icon
// content ("h" ops and the markup slot of a node).
constexpr const char* kScript = R"JS((() => {
  'use strict';
  const SVG = 'http://www.w3.org/2000/svg';
  const body = document.body;
  const nodes = new Map([[1, body]]);
  const post = (m) => window.webkit.messageHandlers.fw.postMessage(JSON.stringify(m));
  const N = (id) => {
    const n = nodes.get(id);
    if (!n) throw new Error('unknown node ' + id);
    return n;
  };
  const forget = (n) => {
    if (n.__fwId) nodes.delete(n.__fwId);
    for (const c of n.childNodes) forget(c);
  };
  const setAttr = (n, k, v) => {
    if (/^on/i.test(k)) return;
    // A new picture fades in again once it has loaded.
    if (k === 'src' && n.getAttribute('src') !== v) { n.removeAttribute('data-loaded'); n.removeAttribute('data-failed'); }
    n.setAttribute(k, v);
    if (k === 'value' && 'value' in n && n.value !== v) n.value = v;
  };
  const delAttr = (n, k) => {
    n.removeAttribute(k);
    if (k === 'value' && 'value' in n) n.value = '';
  };
  const make = (s) => {
    let n;
    if (s[1] === '#t') n = document.createTextNode(s[2]);
    else if (s[1] === '#c') n = document.createComment('');
    else {
      n = s[2] === 1 ? document.createElementNS(SVG, s[1]) : document.createElement(s[1]);
      const a = s[3];
      for (let i = 0; i + 1 < a.length; i += 2) setAttr(n, a[i], a[i + 1]);
      n.__fwMask = s[4];
      if (s[5] !== null) n.innerHTML = s[5];
      else for (const c of s[6]) n.appendChild(make(c));
      // A select takes its value once its options exist.
      if (s[1] === 'select' && n.hasAttribute('value')) n.value = n.getAttribute('value');
    }
    n.__fwId = s[0];
    nodes.set(s[0], n);
    return n;
  };
  const before = (parent, ref, n) => (ref ? ref.parentNode : parent).insertBefore(n, ref);
  const apply = (text) => {
    const ops = JSON.parse(text);
    for (const op of ops) {
      switch (op[0]) {
        case 'c': before(N(op[1]), op[2] ? N(op[2]) : null, make(op[3])); break;
        case 'A': { const r = N(op[1]); r.parentNode.insertBefore(make(op[2]), r.nextSibling); break; }
        case 'm': before(N(op[1]), op[2] ? N(op[2]) : null, N(op[3])); break;
        case 'M': { const r = N(op[1]); r.parentNode.insertBefore(N(op[2]), r.nextSibling); break; }
        case 'r': { const n = N(op[1]); n.remove(); forget(n); break; }
        case 's': setAttr(N(op[1]), op[2], op[3]); break;
        case 'd': delAttr(N(op[1]), op[2]); break;
        case 't': N(op[1]).data = op[2]; break;
        case 'h': { const n = N(op[1]); for (const c of n.childNodes) forget(c); n.innerHTML = op[2]; break; }
        case 'l': N(op[1]).__fwMask = op[2]; break;
        case 'u': if (location.pathname !== op[1]) history.pushState(null, '', op[1]); break;
        case 'R':
          for (const c of [...body.childNodes]) c.remove();
          nodes.clear();
          nodes.set(1, body);
          break;
      }
    }
    return ops.length;
  };
  ['click', 'input', 'change', 'keydown'].forEach((type, i) => {
    const bit = 1 << i;
    document.addEventListener(type, (e) => {
      const t = e.target;
      // The app navigates itself; a link never loads another document.
      if (type === 'click' && t.closest && t.closest('a[href]')) e.preventDefault();
      const h = [];
      for (let n = t; n && n !== document; n = n.parentNode) if (n.__fwMask & bit) h.push(n.__fwId);
      if (!h.length) return;
      post({k: 'ev', type, h, value: typeof t.value === 'string' ? t.value : '', key: e.key || ''});
    }, true);
  });
  // Pictures say when they have arrived (the stylesheet fades them in) or failed.
  document.addEventListener('load', (e) => { if (e.target.tagName === 'IMG') e.target.setAttribute('data-loaded', ''); }, true);
  document.addEventListener('error', (e) => { if (e.target.tagName === 'IMG') e.target.setAttribute('data-failed', ''); }, true);
  window.addEventListener('popstate', () => post({k: 'nav', path: location.pathname}));
  // A document restored from the back-forward cache holds an old tree: ask again.
  window.addEventListener('pageshow', (e) => { if (e.persisted) post({k: 'ready', path: location.pathname}); });
  window.__fw = {apply};
  post({k: 'ready', path: location.pathname});
})();
)JS";
}  // namespace

std::string csp() {
  // Our script only; inline style for the stylesheet and bar widths; pictures
  // as data addresses or local file addresses; nothing else, and no network at all.
  return fmt::format("default-src 'none'; script-src 'self'; style-src 'unsafe-inline'; img-src data: {}:; "
         "connect-src 'none'; font-src 'none'; media-src 'none'; object-src 'none'; frame-src 'none'; "
         "base-uri 'none'; form-action 'none'", kFileScheme);
}

std::string document(std::string_view title, std::string_view background) {
  const std::string t = base::html_escape(title);
  // Only a plain colour may reach the style text.
  std::string bg;
  for (char c : background) {
    if (std::isalnum(static_cast<unsigned char>(c)) || std::strchr("#(),. %", c)) bg.push_back(c);
  }
  std::string head_style = bg.empty() ? std::string() : fmt::format("<style>html{{background:{}}}</style>", bg);
  return fmt::format(
      "<!doctype html><html><head><meta charset=\"utf-8\">"
      "<meta http-equiv=\"Content-Security-Policy\" content=\"{}\">"
      "{}"
      "<title>{}</title><script defer src=\"{}\"></script></head><body></body></html>",
      csp(), head_style, t, kScriptPath);
}

std::string_view script() { return kScript; }

}  // namespace ui::page
