// A card's buttons in the real window take the next click once their command has answered, also
// when the answer leaves the card as it was: a retry that fails again reaches the server again
// and shows its own error, and a completed download shows its folder and opens the comparison each
// time it is asked.
import { describe, it, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { App, stopDisplay, tempDir } from './lib/app.mjs';
import { installFakeOpener } from './lib/opener.mjs';
import { serveRandomFiles, startNginx } from './lib/nginx.mjs';
import { clickCardButton, startFromPage, waitState } from './lib/page.mjs';
import { freePort, waitFor } from './lib/webdriver.mjs';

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

  it('shows the new error each time a failed download is retried', async () => {
    // One address whose server answers 404, is stopped, then answers 404 again: each retry fails
    // for another reason than the one before.
    const root = tempDir('tdm-www-');
    const port = await freePort();
    let peer = await startNginx(root, { port });
    const errorLine = (id) =>
      app.driver.execute('const e = document.querySelector(`.dl[data-id="${arguments[0]}"] .dl-error`); return e && e.textContent;', id);
    const backEnd = async (id) => (await app.driver.execute("return shellBridge.core.invoke('get_state', {})")).downloads.find((d) => d.id === id);
    const shows = async (id, cause, pattern) => {
      let view;
      await waitFor(async () => (view = await backEnd(id)).state === 'failed' && pattern.test(view.error || ''), `the back end to report ${cause}`);
      let shown;
      try {
        await waitFor(async () => (shown = await errorLine(id)) === view.error, `the card to show ${cause}`);
      } catch (e) {
        throw new Error(`${e.message}: it shows ${JSON.stringify(shown)}, the back end says ${JSON.stringify(view.error)}`);
      }
    };
    try {
      const id = await startFromPage(app, `http://127.0.0.1:${port}/moved/report.pdf`);
      await waitState(app, id, 'failed');
      await shows(id, 'the 404', /^el servidor respondió con HTTP 404$/);
      for (const retry of [1, 2, 3]) {
        const closed = retry % 2 === 1;
        if (closed) {
          await peer.stop();
          peer = null;
        } else {
          peer = await startNginx(root, { port });
        }
        // The retry has started once the back end no longer reports the failure before it.
        const before = (await backEnd(id)).error;
        await clickCardButton(app, id, 'Reanudar');
        await waitFor(async () => (await backEnd(id)).error !== before, `retry ${retry} to start`);
        await shows(id, closed ? `retry ${retry} refused` : `retry ${retry} 404`, closed ? /^no se pudo conectar: / : /^el servidor respondió con HTTP 404$/);
      }
    } finally {
      if (peer) await peer.stop();
      fs.rmSync(root, { recursive: true, force: true });
    }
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
