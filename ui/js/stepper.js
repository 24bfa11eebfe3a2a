// Whole-number fields: clamping a typed value, and the "-" / "+" buttons of a stepper.

import { on, val, setVal } from './dom.js';

export function clampInt(value, fallback, min, max) {
  const n = parseInt(String(value), 10);
  if (Number.isNaN(n)) return fallback;
  return Math.min(Math.max(n, min), max);
}

export function wireStepper(inputId, minusId, plusId, clamp) {
  const step = (delta) => {
    const n = parseInt(val(inputId), 10);
    setVal(inputId, String(clamp(Number.isNaN(n) ? NaN : n + delta)));
  };
  on(minusId, 'click', () => step(-1));
  on(plusId, 'click', () => step(1));
  on(inputId, 'change', () => setVal(inputId, String(clamp(val(inputId)))));
}
