// What a user does on the page in the window, for the download tests.
import path from 'node:path';
import { ARTIFACT_DIR } from './app.mjs';
import { AT_REST, KEY_ENTER, waitFor } from './webdriver.mjs';

// Starts a download the way a user does: the URL typed into the page, then Enter.
export async function startFromPage(app, url) {
  const input = await app.driver.waitFind('#urlInput');
  await app.driver.click(input);
  await app.driver.type(input, url + KEY_ENTER);
  return waitFor(
    () => app.driver.execute(`const c = [...document.querySelectorAll('.dl[data-id]')].find((c) => c.textContent.includes(arguments[0])); return c && c.dataset.id;`, path.basename(url)),
    `a card for ${url}`,
  );
}

export const cardState = (app, id) =>
  app.driver.execute('const c = document.querySelector(`.dl[data-id="${arguments[0]}"]`); return c && c.dataset.state;', id);

export async function waitState(app, id, state, timeoutMs = 60000) {
  let last;
  try {
    await waitFor(async () => (last = await cardState(app, id)) === state, `the card to be ${state}`, timeoutMs);
  } catch (e) {
    await app.driver.screenshot(path.join(ARTIFACT_DIR, `card-not-${state}-${id}.png`)).catch(() => {});
    throw new Error(`${e.message}; the card is ${last}; toasts: ${JSON.stringify(await app.toasts())}`);
  }
}

// Resolves once the button, or the page when there is no such button yet, is at rest: a section
// that slides in shifts the cards below it, and a click aimed before the shift lands elsewhere.
const SETTLED = `return (async () => {
  ${AT_REST}
  await atRest(document.querySelector(arguments[0]) || document.documentElement);
  await frame();
})();`;

// Clicks a card's button until the page took the click, as seen by a click listener of the test's
// own that runs before the page's: a click that lands elsewhere, on a card rebuilt meanwhile or on
// a disabled button does not count. A button can be usable again as soon as its command answered,
// so whether it is disabled after the click says nothing.
let clicks = 0;
export async function clickCardButton(app, id, title) {
  const button = `.dl[data-id="${id}"] button[title="${title}"]`;
  const token = String(++clicks);
  await app.driver.execute(
    `const [selector, token] = arguments;
     const took = (window.__tookClicks = window.__tookClicks || new Set());
     const listen = (e) => {
       const b = e.target instanceof Element && e.target.closest(selector);
       if (!b || b.disabled) return;
       took.add(token);
       document.removeEventListener('click', listen, true);
     };
     document.addEventListener('click', listen, true);`,
    button,
    token,
  );
  await waitFor(async () => {
    await app.driver.execute(SETTLED, button);
    try {
      await app.driver.click(await app.driver.find(button));
    } catch {
      // rebuilt or covered meanwhile: look again
    }
    return app.driver.execute('return window.__tookClicks.has(arguments[0])', token);
  }, `the page to take a click on "${title}"`);
}
