// What a user does on the page in the window, for the download tests.
import path from 'node:path';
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

export const waitState = (app, id, state, timeoutMs = 60000) =>
  waitFor(async () => (await cardState(app, id)) === state, `the card to be ${state}`, timeoutMs);

export function clickCardButton(app, id, title) {
  return app.driver.clickWhenReady(`.dl[data-id="${id}"] button[title="${title}"]`);
}

