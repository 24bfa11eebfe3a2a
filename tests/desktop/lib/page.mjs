// What a user does on the page in the window, for the download tests.
import path from 'node:path';
import { ARTIFACT_DIR } from './app.mjs';
import { KEY_ENTER, waitFor } from './webdriver.mjs';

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
    const toasts = await app.driver.execute("return [...document.querySelectorAll('#toasts .toast')].map((t) => t.textContent)");
    throw new Error(`${e.message}; the card is ${last}; toasts: ${JSON.stringify(toasts)}`);
  }
}

export function clickCardButton(app, id, title) {
  return app.driver.clickWhenReady(`.dl[data-id="${id}"] button[title="${title}"]`);
}

