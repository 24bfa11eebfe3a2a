// Element access for the wiring and the views. Every lookup tolerates a missing element, so that
// one absent element makes only its own feature inert.

export function $(id) {
  return document.getElementById(id);
}

export function on(id, eventName, handler) {
  const el = $(id);
  if (el) el.addEventListener(eventName, handler);
}

export function val(id, fallback) {
  const el = $(id);
  if (!el) return fallback === undefined ? '' : fallback;
  return el.value;
}

export function setVal(id, value) {
  const el = $(id);
  if (el) el.value = value;
}

export function show(el, visible) {
  if (el) el.classList.toggle('hidden', !visible);
}

// A button that shows a spinner and its busy label while its command runs.
export function setButtonBusy(id, busy, busyHtml, idleHtml) {
  const btn = $(id);
  if (!btn) return;
  btn.disabled = busy;
  btn.innerHTML = busy ? busyHtml : idleHtml;
}

export function setText(el, text) {
  if (el && el.textContent !== text) el.textContent = text;
}
