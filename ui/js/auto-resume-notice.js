// The notice, once per page load, of the downloads the back end resumed by itself at start.

import { $ } from './dom.js';
import { invoke } from './bridge.js';
import { toast } from './toast.js';
import { setFilter } from './list.js';

function focusActiveFilter() {
  setFilter('active');
  const chips = $('filterChips');
  if (chips && chips.scrollIntoView) chips.scrollIntoView({ behavior: 'smooth', block: 'nearest' });
  const chip = $('chip-active');
  if (!chip) return;
  chip.classList.remove('pulse');
  void chip.offsetWidth; // restart the animation
  chip.classList.add('pulse');
  setTimeout(() => chip.classList.remove('pulse'), 1000);
}

export function showAutoResumeNotice(attempt) {
  const n = attempt || 1;
  return invoke('take_auto_resume_notice', {}).then(
    (result) => {
      const names = Array.isArray(result) ? result.map(String) : [];
      if (!names.length) {
        if (n === 1) setTimeout(() => showAutoResumeNotice(2), 250);
        return;
      }
      const quoted = names.slice(0, 3).map((x) => '“' + x + '”').join(', ');
      let text;
      if (names.length === 1) text = 'Se reanudó automáticamente: ' + quoted;
      else {
        text = 'Se reanudaron ' + names.length + ' descargas automáticamente: ' + quoted;
        if (names.length > 3) text += ' y ' + (names.length - 3) + ' más';
      }
      toast(text, 'ok', focusActiveFilter);
    },
    (err) => console.error('[auto-resume notice]', err)
  );
}
