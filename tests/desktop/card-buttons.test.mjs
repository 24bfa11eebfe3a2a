// A card's buttons in the real window take the next click once their command has answered, also
// when the answer leaves the card as it was: a retry that fails again reaches the server again,
// and a completed download shows its folder and opens the comparison each time it is asked.
import { describe, it, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { App, stopDisplay, tempDir } from './lib/app.mjs';
import { serveRandomFiles } from './lib/nginx.mjs';
import { clickCardButton, startFromPage, waitState } from './lib/page.mjs';
import { waitFor } from './lib/webdriver.mjs';

// A stand-in for the desktop's file manager: the program opens a folder with xdg-open, found on
// PATH; this one writes down each folder it is asked to show.
function installFakeOpener(home) {
  const bin = path.join(home, 'bin');
  const shown = path.join(home, 'shown.txt');
  fs.mkdirSync(bin);
  fs.writeFileSync(path.join(bin, 'xdg-open'), `#!/bin/sh\nprintf '%s\\n' "$1" >> '${shown}'\n`, { mode: 0o755 });
  return {
    bin,
    shown: () => (fs.existsSync(shown) ? fs.readFileSync(shown, 'utf8').split('\n').filter(Boolean) : []),
  };
}

describe('card buttons after their command', () => {
  let server;
  let home;
  let opener;
  let app;
  let completed;

  before(async () => {
    server = await serveRandomFiles({ 'ok/done.bin': 256 * 1024 });
    home = tempDir('tdm-home-');
    opener = installFakeOpener(home);
    app = await App.launch(home, { name: 'card-buttons', env: { PATH: `${opener.bin}:${process.env.PATH}` } });
    // The test's own listener beside the page's: every state the back end reports, in order.
    await app.driver.execute(`window.__states = [];
      return shellBridge.event.listen('download-updated', (e) => window.__states.push([e.payload.id, e.payload.state]));`);
  });

  after(async () => {
    if (app) await app.close();
    if (server) await server.stop();
    await stopDisplay();
    if (home) fs.rmSync(home, { recursive: true, force: true });
  });

  it('retries a failed download from its button each time', async () => {
    const target = '/gone/missing.bin';
    const requests = () => server.accessLog().split('\n').filter((line) => line.includes(` ${target} HTTP/`)).length;
    // Each run reports itself running, then failed: count the runs that ended failed.
    const failures = async (id) => {
      const states = (await app.driver.execute('return window.__states')).filter(([of]) => of === id).map(([, state]) => state);
      return states.filter((state, i) => state === 'failed' && states[i - 1] !== 'failed').length;
    };
    const id = await startFromPage(app, server.url(target.slice(1)));
    const button = `.dl[data-id="${id}"] button[title="Reanudar"]`;
    await waitState(app, id, 'failed');
    await waitFor(async () => (await failures(id)) === 1, 'the first failure');

    // A retry that fails at once often reaches the page together with its running state, and the
    // card is then not rebuilt: its button must take the next retry by itself. Retry until that
    // happened once (a card drawn running meanwhile gets fresh buttons), then once more.
    let kept = false;
    for (let retry = 1; retry <= 12 || kept; retry++) {
      await app.driver.execute('document.querySelector(arguments[0]).dataset.retry = arguments[1]', button, String(retry));
      const asked = requests();
      await clickCardButton(app, id, 'Reanudar');
      await waitFor(() => requests() > asked, `retry ${retry} to reach the server`);
      // The retry has ended before the next one is asked for.
      await waitFor(async () => (await failures(id)) === retry + 1, `retry ${retry} to fail`);
      await waitState(app, id, 'failed');
      if (kept) return;
      kept = await app.driver.execute('const b = document.querySelector(arguments[0]); return !!b && b.dataset.retry === arguments[1]', button, String(retry));
    }
    assert.fail('every retry drew the card running and rebuilt it');
  });

  // One completed download for the cases below; its digest row is in place, so no update rebuilds
  // the card (and its buttons) any more.
  async function completedCard() {
    if (!completed) {
      completed = (async () => {
        const id = await startFromPage(app, server.url('ok/done.bin'));
        await waitState(app, id, 'completed');
        await waitFor(
          () => app.driver.execute('return !!document.querySelector(`.dl[data-id="${arguments[0]}"] .dl-hash[data-hash]`)', id),
          'the digest on the card',
        );
        return id;
      })();
    }
    return completed;
  }

  const downloads = () => path.join(home, 'Downloads');
  const cases = [
    {
      title: 'Mostrar en Finder',
      done: async (n) => {
        await waitFor(() => opener.shown().length === n, `the folder to be shown ${n} times`);
        assert.deepEqual(opener.shown(), Array(n).fill(downloads()));
      },
    },
    {
      title: 'Comparar con otro archivo',
      done: async (n) => {
        await waitFor(
          () => app.driver.execute("return !document.getElementById('comparePanel').classList.contains('hidden')"),
          `the compare panel to open (${n})`,
        );
        assert.equal(await app.driver.execute("return document.getElementById('cmpA').value"), path.join(downloads(), 'done.bin'));
        await app.driver.execute("document.getElementById('cmpA').value = ''");
        await app.driver.clickWhenReady('#closeCompareBtn');
        await waitFor(
          () => app.driver.execute("return document.getElementById('comparePanel').classList.contains('hidden')"),
          'the compare panel to close',
        );
      },
    },
  ];
  for (const { title, done } of cases) {
    it(`answers "${title}" on a completed card each time`, async () => {
      const id = await completedCard();
      for (const n of [1, 2]) {
        await clickCardButton(app, id, title);
        await done(n);
      }
    });
  }
});
