// Toasts: short messages stacked at the bottom right, each removed 3.8 s after it was shown.

import { $ } from './dom.js';

export function toast(message, kind, action) {
  const box = $('toasts');
  if (!box) return null;
  const t = document.createElement('div');
  t.className = 'toast' + (kind ? ' ' + kind : '');
  const msg = document.createElement('div');
  msg.className = 'toast-msg';
  msg.textContent = String(message);
  t.appendChild(msg);
  if (typeof action === 'function') {
    t.classList.add('clickable');
    t.setAttribute('role', 'button');
    t.tabIndex = 0;
    const act = document.createElement('div');
    act.className = 'toast-action';
    act.textContent = 'Ver activas →';
    t.appendChild(act);
    const run = () => {
      t.remove();
      action();
    };
    t.addEventListener('click', run);
    t.addEventListener('keydown', (e) => {
      if (e.key === 'Enter' || e.key === ' ') {
        e.preventDefault();
        run();
      }
    });
  }
  box.appendChild(t);
  setTimeout(() => t.remove(), 3800);
  return t;
}
