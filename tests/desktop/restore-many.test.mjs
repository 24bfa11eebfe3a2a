// A start with many unfinished downloads on disk: the page lists every one of them once it is
// shown, without any later event to announce them.
import { describe, it, before, after } from 'node:test';
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import { App, stopDisplay, tempDir } from './lib/app.mjs';
import { waitFor } from './lib/webdriver.mjs';

const RECORDS = 1000;

// Paused records as an earlier run leaves them; the port answers nothing, and nothing resumes them.
function writeRecords(home) {
  const dataDir = path.join(home, '.tovrin-downloads');
  const downloads = path.join(home, 'Downloads');
  fs.mkdirSync(dataDir, { recursive: true });
  fs.mkdirSync(downloads, { recursive: true });
  const ids = [];
  for (let i = 0; i < RECORDS; i++) {
    const id = crypto.randomUUID();
    const filename = `restored-${i}.bin`;
    const record = {
      id,
      url: `http://127.0.0.1:9/${filename}`,
      filename,
      dest_path: path.join(downloads, filename),
      segments: 1,
      created_at: 1700000000 + i,
      state: 'paused',
      seg_progress: [0],
    };
    fs.writeFileSync(path.join(dataDir, `${id}.json`), JSON.stringify(record, null, 2));
    ids.push(id);
  }
  return ids;
}

describe('a start with many records on disk', () => {
  let home;
  let app;

  before(() => {
    home = tempDir('tdm-home-');
  });

  after(async () => {
    if (app) await app.close();
    await stopDisplay();
    if (home) fs.rmSync(home, { recursive: true, force: true });
  });

  it('lists every restored download once the page is shown', async () => {
    const ids = writeRecords(home);
    app = await App.launch(home, { name: 'restore-many' });
    // The page asks for the state once, at start-up, and draws the whole list from that answer
    // (the toolbar shows with the first download); no event announces a restored download later.
    await waitFor(
      () => app.driver.execute("return !document.getElementById('toolbar').classList.contains('hidden')"),
      'the restored downloads on the page',
      60000,
    );
    const shown = await app.driver.execute("return [...document.querySelectorAll('.dl[data-id]')].map((c) => c.dataset.id)");
    assert.equal(shown.length, RECORDS);
    assert.deepEqual(new Set(shown), new Set(ids));
  });
});
