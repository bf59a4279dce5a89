// A small browser stand-in for the challenge pages' scripts.
//
// Usage: node dom_stub.js <scenario.json>
// The scenario holds the page's script, the elements the page has (id, tag,
// name, value, class, data-idx, form membership), the browser facts to show
// (navigator, screen, canvas and WebGL answers, automation globals) and the
// cells to click. Timers run on a virtual clock, so a 900 ms step takes no
// real time. Prints one JSON object: what the form held when it was
// submitted, when (virtual ms), and the state of the status lines.
'use strict';
const fs = require('fs');
const vm = require('vm');

const sc = JSON.parse(fs.readFileSync(process.argv[2], 'utf8'));
const env = sc.env || {};
let virtualNow = 0;
const timers = [];
const result = { submits: [], errors: [] };

function makeElement(spec) {
  const listeners = {};
  const classes = new Set((spec.class || '').split(/\s+/).filter(Boolean));
  const el = {
    id: spec.id || '',
    tagName: (spec.tag || 'div').toUpperCase(),
    name: spec.name || '',
    value: spec.value || '',
    style: {},
    attrs: Object.assign({}, spec.attrs || {}),
    classList: {
      toggle(c) { if (classes.has(c)) { classes.delete(c); return false; } classes.add(c); return true; },
      contains(c) { return classes.has(c); },
      add(c) { classes.add(c); },
      remove(c) { classes.delete(c); },
    },
    getAttribute(n) { return Object.prototype.hasOwnProperty.call(this.attrs, n) ? String(this.attrs[n]) : null; },
    addEventListener(type, fn) { (listeners[type] = listeners[type] || []).push(fn); },
    dispatch(type) {
      const ev = { type, target: el, preventDefault() { this.defaultPrevented = true; } };
      for (const fn of listeners[type] || []) fn.call(el, ev);
      return ev;
    },
    hasClass(c) { return classes.has(c); },
  };
  return el;
}

const elements = (sc.elements || []).map(makeElement);
const byId = (id) => elements.find((e) => e.id === id) || null;
const form = byId('f');
function fields() {
  const out = {};
  for (const e of elements) if (e.tagName === 'INPUT' && e.name) out[e.name] = e.value;
  return out;
}
if (form) {
  form.submit = function () {
    result.submits.push({ at: virtualNow, fields: fields() });
  };
}

function canvas() {
  return {
    width: 0,
    height: 0,
    getContext(type) {
      if (type === '2d') {
        if (env.canvasThrows) throw new Error('no canvas');
        return { fillStyle: '', font: '', fillRect() {}, fillText() {} };
      }
      if ((type === 'webgl' || type === 'experimental-webgl') && env.webglVendor !== undefined) {
        return {
          getExtension(n) { return n === 'WEBGL_debug_renderer_info' ? { UNMASKED_VENDOR_WEBGL: 0x9245 } : null; },
          getParameter(p) { return p === 0x9245 ? env.webglVendor : null; },
        };
      }
      return null;
    },
    toDataURL() { return env.canvasURL !== undefined ? env.canvasURL : 'data:image/png;base64,' + 'A'.repeat(400); },
  };
}

const navigatorStub = {
  userAgent: env.userAgent !== undefined ? env.userAgent : 'Mozilla/5.0 (X11; Linux x86_64) Chrome/120.0 Safari/537.36',
  webdriver: !!env.webdriver,
  languages: env.languages !== undefined ? env.languages : ['en-US', 'en'],
  plugins: env.plugins !== undefined ? { length: env.plugins } : { length: 3 },
};

const sandbox = {
  navigator: navigatorStub,
  outerWidth: env.outerWidth !== undefined ? env.outerWidth : 1280,
  document: {
    getElementById: byId,
    createElement(tag) { return tag === 'canvas' ? canvas() : makeElement({ tag }); },
    querySelectorAll(sel) {
      if (!sel.startsWith('.')) throw new Error('stub supports class selectors only: ' + sel);
      return elements.filter((e) => e.hasClass(sel.slice(1)));
    },
    getElementsByClassName(c) { return elements.filter((e) => e.hasClass(c)); },
  },
  setTimeout(fn, ms) { timers.push({ fn, due: virtualNow + (ms || 0) }); return timers.length; },
  btoa(s) {
    for (let i = 0; i < s.length; i++) if (s.charCodeAt(i) > 255) throw new Error('InvalidCharacterError');
    return Buffer.from(s, 'latin1').toString('base64');
  },
};
if (env.screen !== null) {
  const [w, h] = env.screen || [1920, 1080];
  sandbox.screen = { width: w, height: h };
}
if (env.chrome !== false) sandbox.chrome = { runtime: {} };
for (const g of env.globals || []) sandbox[g] = function () {};
sandbox.window = sandbox;
vm.createContext(sandbox);

try {
  vm.runInContext(sc.script, sandbox, { timeout: 5000 });
} catch (e) {
  result.errors.push(String(e));
}

for (const idx of sc.clicks || []) {
  const cell = elements.find((e) => e.hasClass('cell') && e.getAttribute('data-idx') === String(idx));
  if (cell) cell.dispatch('click'); else result.errors.push('no cell ' + idx);
}
if (sc.pressSubmit && form) {
  const ev = form.dispatch('submit');
  if (!ev.defaultPrevented) form.submit();
}

// Run the timers in the order they fall due.
for (let guard = 0; timers.length && guard < 100; guard++) {
  timers.sort((a, b) => a.due - b.due);
  const t = timers.shift();
  virtualNow = t.due;
  try { t.fn(); } catch (e) { result.errors.push(String(e)); }
}

const st = byId('st');
const ok = byId('ok');
result.stDisplay = st ? (st.style.display || '') : null;
result.okDisplay = ok ? (ok.style.display || '') : null;
result.selected = elements.filter((e) => e.hasClass('cell') && e.hasClass('sel')).map((e) => e.getAttribute('data-idx'));
process.stdout.write(JSON.stringify(result));
