// The page against a fake window bridge: which commands and argument keys it sends, how it
// reacts to "download-updated", how it shows rejections, and the app-icon progress.
import { describe, it, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startServer } from './lib/server.mjs';
import { launchBrowser, openPage } from './lib/browser.mjs';
import {
  MiB,
  IFACES,
  info,
  snapshot,
  fakeBridgeInit,
  defaultResponses,
  calls,
  waitCalls,
  setResponse,
  release,
  ready,
  emit,
  waitToast,
  toastTexts,
  waitText,
} from './lib/helpers.mjs';

let server;
let browser;

before(async () => {
  server = await startServer();
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  await server?.close();
});

async function open(responses = {}, opts = {}) {
  const r = await openPage(browser, server.url, {
    init: fakeBridgeInit,
    initArg: { responses: defaultResponses(responses) },
    ...opts,
  });
  await ready(r.page);
  return r;
}

const cardTitles = (page, id) =>
  page.$$eval(`.dl[data-id="${id}"] .dl-actions button`, (bs) => bs.map((b) => b.title));

describe('bridge contract', () => {
  it('starts up with get_state, list_interfaces, the notice and the event subscription', async () => {
    const { page, context, errors } = await open();
    assert.equal(await page.evaluate(() => document.body.classList.contains('shell')), true);
    // The notice is asked twice when the first answer is empty (250 ms later).
    await waitCalls(page, 'take_auto_resume_notice', 2);
    const all = await calls(page);
    assert.deepEqual(
      all.slice(0, 3).map((c) => c.cmd),
      ['get_state', 'list_interfaces', 'take_auto_resume_notice']
    );
    for (const c of all) assert.deepEqual(c.args, {}, c.cmd);
    assert.deepEqual(await page.evaluate(() => window.__fake.handlers.map((h) => h.name)), ['download-updated']);
    // No downloads: the default folder is offered, the empty state shows, the icon progress is untouched.
    assert.equal(await page.inputValue('#destInput'), '/home/u/Downloads');
    assert.equal(await page.isVisible('#empty'), true);
    assert.equal(await page.isVisible('#toolbar'), false);
    assert.equal(await page.isVisible('#globalProgress'), false);
    assert.deepEqual(await page.evaluate(() => window.__fake.progress), []);
    assert.equal(await toastTexts(page).then((t) => t.length), 0);
    assert.deepEqual(errors, []);
    await context.close();
  });

  it('shows a failed start-up synchronisation and still subscribes', async () => {
    const { page, context } = await open({ get_state: { __reject: 'fallo de prueba' } });
    await waitToast(page, 'No se pudo cargar el estado: fallo de prueba');
    assert.equal(await page.evaluate(() => window.__fake.handlers.length), 1);
    await context.close();
  });

  it('sends start_download with the NewDownloadMeta keys and clamped values', async () => {
    const { page, context } = await open({ start_download: 'new-id' });
    await page.click('#optsToggle');
    await page.waitForSelector('#dlIfChips .iface-chip');
    const cases = [
      {
        fill: { urlInput: '  https://h.test/x.iso  ', segInput: '40', dlConnInput: '0', dlSpeedInput: '0', nameInput: '  f.iso ', destInput: ' /tmp/d ', hashInput: '  ABC  ' },
        clicks: ['wlan0', 'eth0'],
        meta: { url: 'https://h.test/x.iso', segments: 16, connections: null, max_speed_kbps: null, interfaces: ['wlan0', 'eth0'], interface: null, filename: 'f.iso', dest_dir: '/tmp/d', expected_sha256: 'abc' },
      },
      {
        // the two chips chosen before are clicked off again, then only eth0 on
        fill: { urlInput: 'ftp://h.test/y', segInput: '0', dlConnInput: '3', dlSpeedInput: '250', nameInput: '', destInput: '', hashInput: '' },
        clicks: ['wlan0', 'eth0', 'eth0'],
        meta: { url: 'ftp://h.test/y', segments: 1, connections: 3, max_speed_kbps: 250, interfaces: ['eth0'], interface: 'eth0', filename: null, dest_dir: null, expected_sha256: null },
      },
      {
        fill: { urlInput: 'h.test/z', segInput: '', dlConnInput: '', dlSpeedInput: '-5' },
        clicks: ['eth0'],
        meta: { url: 'h.test/z', segments: 8, connections: null, max_speed_kbps: null, interfaces: [], interface: null, filename: null, dest_dir: null, expected_sha256: null },
      },
      {
        // A digest pasted as sites print it: the same forms as the card's comparison takes.
        fill: { urlInput: 'h.test/d', hashInput: ' SHA-256: 41BF00AA ' },
        clicks: [],
        meta: { url: 'h.test/d', segments: 8, connections: null, max_speed_kbps: null, interfaces: [], interface: null, filename: null, dest_dir: null, expected_sha256: '41bf00aa' },
      },
      {
        fill: { urlInput: 'h.test/e', hashInput: 'sha256 41bf00aa' },
        clicks: [],
        meta: { url: 'h.test/e', segments: 8, connections: null, max_speed_kbps: null, interfaces: [], interface: null, filename: null, dest_dir: null, expected_sha256: '41bf00aa' },
      },
    ];
    let n = 0;
    for (const c of cases) {
      for (const [id, v] of Object.entries(c.fill)) await page.fill('#' + id, v);
      for (const name of c.clicks) await page.click(`#dlIfChips .iface-chip[data-name="${name}"]`);
      await page.press('#urlInput', 'Enter');
      n++;
      const sent = await waitCalls(page, 'start_download', n);
      assert.deepEqual(Object.keys(sent[n - 1].args), ['meta']);
      assert.deepEqual(sent[n - 1].args.meta, c.meta);
      await waitToast(page, 'Descarga iniciada');
      assert.equal(await page.inputValue('#urlInput'), '');
      // A digest belongs to the one file it was given for.
      assert.equal(await page.inputValue('#hashInput'), '');
    }
    // Other fields keep their values after a start.
    // Leaving an edited field put its clamp into it.
    assert.equal(await page.inputValue('#segInput'), '8');
    assert.equal(await page.inputValue('#dlSpeedInput'), '0');
    await context.close();
  });

  it('refuses a blank URL, shows rejections with their prefix and restores the start button', async () => {
    const { page, context } = await open({ start_download: { __reject: 'la URL está vacía' } });
    await page.fill('#urlInput', '   ');
    await page.click('#startBtn');
    await waitToast(page, 'Escribe una URL primero');
    assert.equal((await calls(page, 'start_download')).length, 0);

    await page.fill('#urlInput', 'https://h.test/a');
    await page.click('#startBtn');
    await waitToast(page, 'No se pudo iniciar: la URL está vacía');
    await waitText(page, '#startBtn', 'Descargar');
    assert.equal(await page.isEnabled('#startBtn'), true);
    assert.equal(await page.inputValue('#urlInput'), 'https://h.test/a');

    // Enter still starts while a pending start keeps the button disabled.
    await setResponse(page, 'start_download', { __pending: true });
    await page.click('#startBtn');
    await waitText(page, '#startBtn', 'Iniciando…');
    assert.equal(await page.isEnabled('#startBtn'), false);
    await page.press('#urlInput', 'Enter');
    assert.equal((await waitCalls(page, 'start_download', 3)).length, 3);
    await context.close();
  });

  it('adds, orders and updates cards in place from download-updated', async () => {
    const { page, context, errors } = await open();
    const a = info({ id: 'a', received: 250 * MiB, speed_bps: 2 * MiB, created_at: 1700000000 });
    await emit(page, a);
    await page.waitForSelector('.dl[data-id="a"]');
    assert.equal(await page.textContent('.dl[data-id="a"] .dl-pct'), '25%');
    assert.equal(await page.textContent('.dl[data-id="a"] .badge'), 'Descargando');
    assert.deepEqual(await page.$$eval('.dl[data-id="a"] .dl-meta .dl-m', (e) => e.map((x) => x.textContent)), [
      '250 MB / 1000 MB',
      '2.0 MB/s',
      'ETA 6m 15s',
      '1 seg. · 1 conex.',
    ]);
    assert.deepEqual(await cardTitles(page, 'a'), ['Pausar', 'Cancelar']);

    // Progress updates touch the existing nodes: the head is not rebuilt.
    await page.evaluate(() => (document.querySelector('.dl[data-id="a"] .dl-head').__mark = 1));
    await emit(page, { ...a, received: 500 * MiB });
    await waitText(page, '.dl[data-id="a"] .dl-pct', '50%');
    assert.equal(await page.evaluate(() => document.querySelector('.dl[data-id="a"] .dl-head').__mark), 1);
    assert.equal(await page.getAttribute('.dl[data-id="a"] .dl-progress .fill', 'style'), 'transform: translateX(-50%);');

    // The first seg_progress with several segments rebuilds once, later ones update in place.
    const seg = { ...a, received: 500 * MiB, segments: 4, connections: 0, seg_progress: [250 * MiB, 250 * MiB, 0, 0], range_fallback: true };
    await emit(page, seg);
    await page.waitForSelector('.dl[data-id="a"] .dl-segs');
    assert.equal(await page.evaluate(() => document.querySelector('.dl[data-id="a"] .dl-head').__mark), undefined);
    assert.equal(await page.textContent('.dl[data-id="a"] .dl-flag'), '1 flujo · servidor sin rangos');
    // Without a known connection count (0) the card says only the parts.
    assert.equal(await page.textContent('.dl[data-id="a"] .dl-meta .dl-m:nth-child(4)'), '4 seg.');
    await page.evaluate(() => (document.querySelector('.dl[data-id="a"] .dl-head').__mark = 2));
    await emit(page, { ...seg, seg_progress: [250 * MiB, 250 * MiB, 125 * MiB, 0], received: 625 * MiB, range_fallback: false, src_ips: ['10.0.0.8'] });
    await page.waitForSelector('.dl[data-id="a"] .dl-src');
    assert.equal(await page.evaluate(() => document.querySelector('.dl[data-id="a"] .dl-head').__mark), 2);
    assert.equal(await page.$('.dl[data-id="a"] .dl-flag'), null);
    assert.deepEqual(
      await page.$$eval('.dl[data-id="a"] .seg', (bars) => bars.map((b) => [b.className, b.style.transform, b.title])),
      [
        ['seg done', 'translateY(0%)', 'Parte 1: 250 MB / 250 MB (100%)'],
        ['seg done', 'translateY(0%)', 'Parte 2: 250 MB / 250 MB (100%)'],
        ['seg active', 'translateY(50%)', 'Parte 3: 125 MB / 250 MB (50%)'],
        ['seg', 'translateY(96%)', 'Parte 4: 0 B / 250 MB (0%)'],
      ]
    );

    // A file too small for the requested segments is cut into fewer parts: one bar per part.
    await emit(page, { ...seg, total: 2 * MiB, received: MiB, segments: 8, seg_progress: [MiB / 2, MiB / 2] });
    await page.waitForFunction(() => document.querySelectorAll('.dl[data-id="a"] .seg').length === 2);
    assert.deepEqual(
      await page.$$eval('.dl[data-id="a"] .seg', (bars) => bars.map((b) => b.style.transform)),
      ['translateY(50%)', 'translateY(50%)']
    );


    // A newer download goes to the top; an unknown total shows no percentage.
    await emit(page, info({ id: 'b', filename: 'b.bin', total: null, received: 3 * 1024, created_at: 1700000100, state: 'paused' }));
    await page.waitForSelector('.dl[data-id="b"]');
    assert.deepEqual(await page.$$eval('#list .dl', (e) => e.map((x) => x.dataset.id)), ['b', 'a']);
    assert.equal(await page.textContent('.dl[data-id="b"] .dl-pct'), '');
    assert.deepEqual(await page.$$eval('.dl[data-id="b"] .dl-meta .dl-m', (e) => e.map((x) => x.textContent)), [
      '3.0 KB · tamaño desconocido',
      '—',
      'ETA —',
      '1 seg. · 1 conex.',
    ]);
    assert.equal(await page.$('.dl[data-id="b"] .dl-segs'), null);
    assert.deepEqual(errors, []);
    await context.close();
  });

  it('shows each new error of a download that keeps failing, whatever its state before', async () => {
    const { page, context, errors } = await open();
    const card = '.dl[data-id="f"]';
    // One card's views in order. A retry that fails at once may reach the page without its
    // running state in between, so failed follows failed with another cause.
    const steps = [
      { state: 'failed', error: 'el servidor respondió con HTTP 404', badge: 'Error' },
      { state: 'failed', error: 'no se pudo conectar: Connection refused', badge: 'Error' },
      { state: 'failed', error: 'el servidor respondió con HTTP 404', badge: 'Error' },
      { state: 'running', error: null, badge: 'Descargando' },
      { state: 'failed', error: 'no se pudo conectar: Connection refused', badge: 'Error' },
      { state: 'paused', error: 'no se pudo conectar: Connection refused', badge: 'Pausada' },
      { state: 'paused', error: null, badge: 'Pausada' },
    ];
    let revision = 1;
    for (const { state, error, badge } of steps) {
      const step = `${state} / ${error}`;
      await emit(page, info({ id: 'f', filename: 'f.iso', state, error, received: 10 * MiB, revision: revision++ }));
      await page.waitForFunction(
        ([sel, want]) => {
          const line = document.querySelector(sel + ' .dl-error');
          return (line ? line.textContent : null) === want;
        },
        [card, error],
        { timeout: 5000 }
      ).catch(async () => assert.fail(`${step}: the card shows ${JSON.stringify(await page.$$eval(card + ' .dl-error', (e) => e.map((x) => x.textContent)))}`));
      assert.equal(await page.textContent(card + ' .badge'), badge, step);
    }
    assert.deepEqual(errors, []);
    await context.close();
  });

  it('counts the parts a card shows, and no more connections than parts', async () => {
    const { page, context, errors } = await open();
    const counts = [
      [{ segments: 8, connections: 4, total: 6 * MiB, seg_progress: [MiB, MiB, MiB, MiB, MiB, 0] }, 6, '6 seg. · 4 conex.'],
      [{ segments: 8, connections: 8, total: 6 * MiB, seg_progress: [MiB, MiB, MiB, MiB, MiB, 0] }, 6, '6 seg. · 6 conex.'],
      [{ segments: 8, connections: 4, total: 200 * 1024, seg_progress: [100 * 1024] }, 0, '1 seg. · 1 conex.'],
      [{ segments: 8, connections: 4, total: 6 * MiB, seg_progress: [] }, 0, '8 seg. · 4 conex.'],
      // Restored from its sidecar: the parts are known, the connections it ran with are not.
      [{ segments: 4, connections: 0, total: 4 * MiB, seg_progress: [MiB, MiB, MiB, MiB] }, 4, '4 seg.'],
    ];
    for (const [view, bars, text] of counts) {
      const id = 'count-' + counts.findIndex((c) => c[0] === view);
      await emit(page, info({ id, filename: id, received: MiB, ...view }));
      await page.waitForSelector(`.dl[data-id="${id}"]`);
      assert.equal(await page.textContent(`.dl[data-id="${id}"] .dl-meta .dl-m:nth-child(4)`), text, text);
      assert.equal(await page.$$eval(`.dl[data-id="${id}"] .seg`, (b) => b.length), bars, text);
      // The next update in place says the same.
      await emit(page, info({ id, filename: id, received: MiB + 1, ...view }));
      await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
      assert.equal(await page.textContent(`.dl[data-id="${id}"] .dl-meta .dl-m:nth-child(4)`), text, text);
    }
    assert.deepEqual(errors, []);
    await context.close();
  });

  it('keeps the newer view of a download, whether an answer or an update arrives last', async () => {
    const a = info({ id: 'a', state: 'paused', received: 50 * MiB, revision: 10 });
    const b = info({ id: 'b', filename: 'b.iso', state: 'failed', error: 'HTTP 404', created_at: 1700000100, revision: 11 });
    const { page, context } = await open({ get_state: snapshot({ downloads: [a, b] }) });
    await page.waitForSelector('#gpToggleBtn.resume');
    const shown = (id) => page.getAttribute(`.dl[data-id="${id}"]`, 'data-state');
    // Resume-all re-reads the state; its answer is read while b runs, and reaches the page after
    // b's failure.
    await setResponse(page, 'get_state', { __held: true });
    await page.click('#gpToggleBtn');
    await waitCalls(page, 'get_state', 2);
    await emit(page, { ...a, state: 'running', received: 100 * MiB, revision: 12 });
    await emit(page, { ...b, state: 'running', error: null, revision: 13 });
    const answered = { ...b, state: 'running', error: null, revision: 14 };
    await emit(page, { ...b, state: 'failed', revision: 16 });
    await release(page, 'get_state', snapshot({ downloads: [{ ...a, state: 'running', received: 120 * MiB, revision: 15 }, answered] }));
    // The answer's view of a is the newer one and is shown; its view of b is not.
    await waitText(page, '.dl[data-id="a"] .dl-pct', '12%');
    assert.equal(await shown('b'), 'failed');
    assert.equal(await page.textContent('.dl[data-id="b"] .badge'), 'Error');
    assert.equal(await page.textContent('#chip-active .count'), '1');
    assert.equal(await page.textContent('#statActive'), '1');
    // A late update older than the card's view changes nothing either.
    await emit(page, answered);
    assert.equal(await shown('b'), 'failed');
    await context.close();
  });

  it('shows the digest states and announces a verdict once', async () => {
    const { page, context } = await open();
    const sha = 'ab'.repeat(32);
    const base = info({ id: 'h', filename: 'h.iso', state: 'completed', received: 1000 * MiB, completed_at: 1700000500 });
    await emit(page, { ...base, hashing: true });
    await waitText(page, '.dl[data-id="h"] .dl-hash.hashing .hash-msg', 'Calculando hash SHA-256…');
    await emit(page, { ...base, id: 'v', filename: 'v.iso', hashing: true, expected_sha256: 'X' });
    await waitText(page, '.dl[data-id="v"] .dl-hash.hashing .hash-msg', 'Validando hash SHA-256…');

    await emit(page, { ...base, sha256: sha, expected_sha256: sha.toUpperCase(), hash_valid: true });
    await page.waitForSelector('.dl[data-id="h"] .dl-hash:not(.hashing)');
    assert.equal(await page.textContent('.dl[data-id="h"] .dl-hash-val'), 'abababab…abababab');
    assert.equal(await page.getAttribute('.dl[data-id="h"] .dl-hash-val', 'title'), sha);
    assert.equal(await page.textContent('.dl[data-id="h"] .hash-chip'), '✓ Hash coincide');
    assert.equal(await page.getAttribute('.dl[data-id="h"] .dl-hash', 'data-valid'), 'true');
    await waitToast(page, '✓ Hash SHA-256 correcto en “h.iso”');
    await emit(page, { ...base, sha256: sha, expected_sha256: sha.toUpperCase(), hash_valid: true, received: 1000 * MiB });
    await emit(page, { ...base, id: 'v', filename: 'v.iso', state: 'failed', sha256: sha, hash_valid: false, error: 'el hash no coincide' });
    await waitToast(page, '✗ Hash SHA-256 incorrecto en “v.iso” — se marcó como error');
    const texts = await toastTexts(page);
    assert.equal(texts.filter((t) => t.startsWith('✓ Hash SHA-256 correcto')).length, 1);
    assert.equal(await page.textContent('.dl[data-id="v"] .hash-chip'), '✗ Hash NO coincide');
    assert.equal(await page.textContent('.dl[data-id="v"] .dl-error'), 'el hash no coincide');

    // No expected digest: the hint button opens the local comparison.
    await emit(page, { ...base, id: 'n', filename: 'n.iso', sha256: sha, created_at: 1700000900 });
    await page.click('.dl[data-id="n"] .hash-hint');
    const cases = [
      ['  SHA-256: ' + sha.toUpperCase() + '  ', '✓ Coincide', '✓ El hash coincide con el del original'],
      ['sha256' + sha, '✓ Coincide', '✓ El hash coincide con el del original'],
      ['', '✗ No coincide', '✗ El hash NO coincide con el del original'],
      [sha.slice(1), '✗ No coincide', '✗ El hash NO coincide con el del original'],
    ];
    for (const [given, chip, message] of cases) {
      await page.waitForSelector('.dl[data-id="n"] .hash-input');
      await page.fill('.dl[data-id="n"] .hash-input', given);
      await page.press('.dl[data-id="n"] .hash-input', 'Enter');
      await waitText(page, '.dl[data-id="n"] .hash-chip', chip);
      await waitToast(page, message);
      assert.equal(await page.getAttribute('.dl[data-id="n"] .hash-verify', 'title'), 'Comparar de nuevo');
      await page.click('.dl[data-id="n"] .hash-verify');
    }
    await page.press('.dl[data-id="n"] .hash-input', 'Escape');
    await page.waitForSelector('.dl[data-id="n"] .hash-hint');
    assert.equal(await page.getAttribute('.dl[data-id="n"] .dl-hash', 'data-valid'), null);
    await context.close();
  });

  it('offers the buttons of each state and shows command rejections as they came', async () => {
    const downloads = [
      info({ id: 'run', state: 'running', created_at: 6 }),
      info({ id: 'pau', state: 'paused', created_at: 5 }),
      info({ id: 'ftp', state: 'failed', url: 'FTPS://h.test/f.bin', created_at: 4 }),
      info({ id: 'com', state: 'completed', created_at: 3 }),
      info({ id: 'can', state: 'cancelled', created_at: 2 }),
      info({ id: 'que', state: 'queued', created_at: 1 }),
    ];
    const { page, context } = await open({
      get_state: snapshot({ downloads }),
      pause_download: { __reject: 'la descarga no se puede pausar en este estado' },
    });
    await page.waitForSelector('.dl[data-id="que"]');
    const expected = {
      run: ['Pausar', 'Cancelar'],
      pau: ['Reanudar', 'Cambiar interfaces (solo en pausa)', 'Cancelar'],
      ftp: ['Reanudar', 'Cancelar', 'Quitar'],
      com: ['Mostrar en Finder', 'Comparar con otro archivo', 'Quitar'],
      can: ['Quitar'],
      que: [],
    };
    for (const [id, titles] of Object.entries(expected)) assert.deepEqual(await cardTitles(page, id), titles, id);
    assert.equal(await page.textContent('.dl[data-id="ftp"] .proto'), 'FTPS');
    assert.equal(await page.$('.dl[data-id="run"] .proto'), null);

    await page.click('.dl[data-id="run"] button[title="Pausar"]');
    await waitToast(page, 'la descarga no se puede pausar en este estado');
    assert.deepEqual((await calls(page, 'pause_download')).map((c) => c.args), [{ id: 'run' }]);
    await page.waitForSelector('.dl[data-id="run"] button[title="Pausar"]:enabled', { timeout: 5000 });

    // remove_download sends no event: the page re-reads the state.
    const before = (await calls(page, 'get_state')).length;
    await page.click('.dl[data-id="com"] button[title="Quitar"]');
    await waitCalls(page, 'get_state', before + 1);
    assert.deepEqual((await calls(page, 'remove_download')).map((c) => c.args), [{ id: 'com' }]);

    await page.click('.dl[data-id="com"] button[title="Mostrar en Finder"]');
    assert.deepEqual((await waitCalls(page, 'reveal_in_finder')).map((c) => c.args), [{ id: 'com' }]);
    await context.close();
  });

  it('gives a card button back once its command has answered, and holds it while in flight', async () => {
    const downloads = [
      info({ id: 'run', state: 'running', created_at: 4 }),
      info({ id: 'pau', state: 'paused', created_at: 3 }),
      info({ id: 'fai', state: 'failed', error: 'HTTP 404', created_at: 2 }),
      info({ id: 'com', state: 'completed', dest_path: '/home/u/Downloads/c.iso', created_at: 1 }),
    ];
    // Each command first rejects, then resolves; no update follows, so no card is rebuilt and
    // each button must take the next click by itself.
    const cases = [
      ['run', 'Pausar', 'pause_download'],
      ['pau', 'Cancelar', 'cancel_download'],
      ['fai', 'Reanudar', 'resume_download'],
      ['com', 'Mostrar en Finder', 'reveal_in_finder'],
    ];
    const responses = { get_state: snapshot({ downloads }) };
    for (const [, , command] of cases) responses[command] = { __seq: [{ __reject: 'falló ' + command }, null] };
    const { page, context } = await open(responses);
    await page.waitForSelector('.dl[data-id="com"]');

    for (const [id, title, command] of cases) {
      const button = `.dl[data-id="${id}"] button[title="${title}"]`;
      for (const n of [1, 2, 3]) {
        await page.click(button, { timeout: 5000 });
        assert.deepEqual((await waitCalls(page, command, n)).map((c) => c.args), Array(n).fill({ id }), `${title} click ${n}`);
        if (n === 1) await waitToast(page, 'falló ' + command);
      }
    }

    // The compare button opens the panel with the file as A every time.
    const compare = '.dl[data-id="com"] button[title="Comparar con otro archivo"]';
    for (const n of [1, 2]) {
      await page.$eval('#cmpA', (a) => (a.value = ''));
      await page.click(compare, { timeout: 5000 });
      await page.waitForSelector('#comparePanel:not(.hidden)');
      assert.equal(await page.inputValue('#cmpA'), '/home/u/Downloads/c.iso', `compare click ${n}`);
      await page.click('#closeCompareBtn');
      await page.waitForSelector('#comparePanel.hidden', { state: 'attached' });
    }

    // While a command is in flight its button stays disabled, so a second click sends nothing.
    await setResponse(page, 'resume_download', { __held: true });
    const resume = '.dl[data-id="fai"] button[title="Reanudar"]';
    await page.click(resume);
    await waitCalls(page, 'resume_download', 4);
    assert.equal(await page.isDisabled(resume), true);
    await page.$eval(resume, (b) => b.click());
    await release(page, 'resume_download', null);
    await page.waitForSelector(resume + ':enabled', { timeout: 5000 });
    assert.equal((await calls(page, 'resume_download')).length, 4);
    await context.close();
  });

  it('sends the app-icon progress only when its whole percentage changes', async () => {
    const run = info({ id: 'r', total: 1000, received: 100 });
    const { page, context } = await open({ get_state: snapshot({ downloads: [run] }) });
    await page.waitForFunction(() => window.__fake.progress.length === 1);
    for (const received of [101, 104, 200, 200, 204]) await emit(page, { ...run, received });
    await emit(page, { ...run, received: 1000, state: 'completed' });
    await page.waitForFunction(() => window.__fake.progress.length === 3);
    await emit(page, { ...run, received: 1000, state: 'completed', hashing: true });
    assert.deepEqual(await page.evaluate(() => window.__fake.progress), [10, 20, null]);
    await context.close();
  });

  it('keeps the app-icon progress going while the page is hidden and gets no frames', async () => {
    const run = info({ id: 'r', total: 1000, received: 100 });
    const { page, context } = await open({ get_state: snapshot({ downloads: [run] }) });
    await page.waitForFunction(() => window.__fake.progress.length === 1);
    await page.evaluate((d) => {
      Object.defineProperty(document, 'hidden', { configurable: true, get: () => true });
      window.requestAnimationFrame = () => 0;
      document.dispatchEvent(new Event('visibilitychange'));
      window.__fake.emit(d);
    }, { ...run, received: 500, state: 'paused' });
    await page.waitForFunction(() => window.__fake.progress.length === 2);
    assert.deepEqual(await page.evaluate(() => window.__fake.progress), [10, 50]);
    await context.close();
  });

  it('uses the shell clipboard and dialog commands', async () => {
    const d = info({ id: 'c', url: 'https://h.test/c.iso', state: 'completed', received: 1000 * MiB });
    const { page, context } = await open({
      get_state: snapshot({ downloads: [d] }),
      clipboard_read_text: { __seq: ['  https://h.test/pasted  ', null] },
      dialog_open: { __seq: ['/srv/new ', null, { __reject: 'sin diálogo' }, '/data/b.iso'] },
    });
    await page.waitForSelector('.dl[data-id="c"]');

    await page.click('#pasteBtn');
    await waitToast(page, 'URL pegada desde el portapapeles');
    assert.equal(await page.inputValue('#urlInput'), 'https://h.test/pasted');
    // null (no text) falls back to the browser clipboard, which this context may not read.
    await page.click('#pasteBtn');
    await page.waitForFunction(() =>
      Array.from(document.querySelectorAll('.toast-msg')).some((e) =>
        ['El portapapeles está vacío', 'No se pudo acceder al portapapeles'].includes(e.textContent)
      )
    );
    assert.deepEqual((await calls(page, 'clipboard_read_text')).map((c) => c.args), [{}, {}]);

    await page.click('#optsToggle');
    await page.fill('#destInput', ' /srv/dl ');
    await page.click('#destPickBtn');
    await waitToast(page, 'Carpeta de destino: /srv/new');
    assert.equal(await page.inputValue('#destInput'), '/srv/new');
    await page.click('#destPickBtn');
    await page.fill('#destInput', '');
    await page.click('#destPickBtn');
    await waitToast(page, 'No se pudo abrir el navegador de carpetas: sin diálogo');
    assert.equal(await page.inputValue('#destInput'), '');
    const dialogs = await calls(page, 'dialog_open');
    assert.deepEqual(dialogs[0].args, { directory: true, title: 'Elegir carpeta de destino', canCreateDirectories: true, defaultPath: '/srv/dl' });
    assert.deepEqual(dialogs[1].args, { directory: true, title: 'Elegir carpeta de destino', canCreateDirectories: true, defaultPath: '/srv/new' });
    assert.deepEqual(dialogs[2].args, { directory: true, title: 'Elegir carpeta de destino', canCreateDirectories: true });

    await page.click('#toggleCompareBtn');
    await page.click('#cmpPickB');
    await page.waitForFunction(() => document.getElementById('cmpB').value === '/data/b.iso');
    assert.deepEqual((await calls(page, 'dialog_open'))[3].args, { directory: false, title: 'Elegir archivo' });
    await page.keyboard.press('Escape');

    await page.hover('.dl[data-id="c"] .dl-url');
    await page.click('.dl[data-id="c"] .url-copy');
    await waitToast(page, 'URL copiada al portapapeles');
    assert.deepEqual((await calls(page, 'clipboard_write_text')).map((c) => c.args), [{ text: 'https://h.test/c.iso' }]);
    await context.close();
  });

  it('saves the proxy and the performance settings with their argument shapes', async () => {
    const { page, context } = await open({
      get_state: snapshot({
        proxy: { enabled: true, scheme: 'socks5', host: '10.1.1.1', port: 1080, username: 'ana', password: 's3cr3t' },
        settings: { max_connections: 6, max_speed_kbps: 120, interface: 'tun9', resume_on_start: true, max_auto_resume: 0 },
      }),
    });
    await waitText(page, '#proxyPillText', 'SOCKS5 · 10.1.1.1:1080');
    await waitText(page, '#ifPillText', 'vía tun9');
    await page.click('#toggleProxyBtn');
    assert.equal(await page.evaluate(() => document.activeElement.id), 'proxyEnabled');
    assert.equal(await page.inputValue('#proxyPass'), 's3cr3t');
    assert.equal(await page.getAttribute('#proxyScheme [data-scheme="socks5"]', 'aria-pressed'), 'true');
    // A saved interface that no longer exists stays selected.
    assert.equal(await page.inputValue('#netIfSelect'), 'tun9');
    assert.equal(await page.textContent('#netIfSelect option[value="tun9"]'), 'tun9 (no disponible)');
    assert.equal(await page.textContent('#netIfSelect option[value="eth0"]'), 'eth0 · 192.168.1.45 · 0A:1B:2C:3D:4E:5F');

    const proxyCases = [
      [{ scheme: 'http', host: ' proxy.test ', port: '3128', user: ' ', pass: '' }, { enabled: true, scheme: 'http', host: 'proxy.test', port: 3128, username: null, password: null }, 'Proxy guardado y activo', 'HTTP · proxy.test:3128'],
      [{ scheme: 'socks5', host: '127.0.0.1', port: '1080', user: ' u ', pass: ' p ' }, { enabled: true, scheme: 'socks5', host: '127.0.0.1', port: 1080, username: 'u', password: 'p' }, 'Proxy guardado y activo', 'SOCKS5 · 127.0.0.1:1080'],
    ];
    let n = 0;
    for (const [form, config, message, pill] of proxyCases) {
      await page.click(`#proxyScheme [data-scheme="${form.scheme}"]`);
      await page.fill('#proxyHost', form.host);
      await page.fill('#proxyPort', form.port);
      await page.fill('#proxyUser', form.user);
      await page.fill('#proxyPass', form.pass);
      await page.click('#proxySave');
      n++;
      const sent = await waitCalls(page, 'set_proxy', n);
      assert.deepEqual(sent[n - 1].args, { config });
      await waitToast(page, message);
      await waitText(page, '#proxyPillText', pill);
    }
    // Switched on but not naming a proxy: nothing is sent, the page says what is missing and
    // the proxy in use stays.
    const refused = [
      [{ host: 'h', port: '' }, 'Falta el puerto del proxy'],
      [{ host: ' ', port: '8080' }, 'Falta el host del proxy'],
      [{ host: '', port: ' ' }, 'Faltan el host y el puerto del proxy'],
      [{ host: 'h', port: '0' }, 'El puerto del proxy debe estar entre 1 y 65535'],
      [{ host: 'h', port: '65536' }, 'El puerto del proxy debe estar entre 1 y 65535'],
    ];
    for (const [form, message] of refused) {
      await page.fill('#proxyHost', form.host);
      await page.fill('#proxyPort', form.port);
      await page.click('#proxySave');
      await waitToast(page, message);
      assert.equal((await calls(page, 'set_proxy')).length, n, message);
      assert.equal(await page.textContent('#proxyPillText'), 'SOCKS5 · 127.0.0.1:1080');
      assert.equal(await page.isChecked('#proxyEnabled'), true);
    }
    // Switched off, whatever the fields hold: the proxy goes.
    await page.click('#proxyEnabled + .switch-track');
    await page.click('#proxySave');
    assert.deepEqual((await waitCalls(page, 'set_proxy', n + 1))[n].args, { config: null });
    await waitToast(page, 'Proxy desactivado');
    await waitText(page, '#proxyPillText', 'Sin proxy');

    await setResponse(page, 'set_proxy', { __reject: 'configuración de proxy inválida' });
    await page.click('#proxySave');
    await waitToast(page, 'configuración de proxy inválida');

    // Performance: the batch stepper follows the switch; its value is sent even when hidden.
    assert.equal(await page.isVisible('#resumeBatch'), true);
    await page.fill('#connInput', '40');
    await page.fill('#speedInput', '500');
    await page.click('#resumeOnStart + .switch-track');
    assert.equal(await page.isVisible('#resumeBatch'), false);
    await page.click('#perfSave');
    let sent = await waitCalls(page, 'set_settings', 1);
    assert.deepEqual(sent[0].args, { settings: { max_connections: 16, max_speed_kbps: 500, interface: 'tun9', resume_on_start: false, max_auto_resume: 0 } });
    await waitToast(page, 'Rendimiento guardado (16 conex., 500 KB/s, vía tun9)');

    await page.selectOption('#netIfSelect', 'eth0');
    await page.click('#resumeOnStart + .switch-track');
    await page.click('#resumePlus');
    await page.click('#resumePlus');
    await page.fill('#connInput', '');
    await page.fill('#speedInput', '');
    await page.click('#perfSave');
    sent = await waitCalls(page, 'set_settings', 2);
    // An unreadable connections field falls back to the settings last saved (16).
    assert.deepEqual(sent[1].args, { settings: { max_connections: 16, max_speed_kbps: 0, interface: 'eth0', resume_on_start: true, max_auto_resume: 2 } });
    await waitToast(page, 'Rendimiento guardado (16 conex., sin límite, vía eth0, reanudar al abrir (máx 2 a la vez))');
    await waitText(page, '#ifPillText', 'vía eth0');
    await page.selectOption('#netIfSelect', '');
    await page.click('#perfSave');
    await waitCalls(page, 'set_settings', 3);
    assert.equal(await page.isVisible('#ifPill'), false);
    await context.close();
  });

  it('edits the interfaces of a paused download', async () => {
    const d = info({ id: 'p', state: 'paused', bound_ifaces: ['eth0'], bound_iface: 'eth0', iface_avg_speeds: [{ name: 'eth0', speed_bps: 2 * MiB }] });
    const { page, context } = await open({
      get_state: snapshot({ downloads: [d] }),
      set_download_interfaces: { __seq: [{ __reject: 'ninguna de las interfaces solicitadas existe en el sistema' }, null] },
    });
    await page.waitForSelector('.dl[data-id="p"]');
    assert.equal(await page.textContent('.dl[data-id="p"] .dl-iface'), ' vía eth0 · 192.168.1.45 2.0 MB/s');
    await page.click('.dl[data-id="p"] button[title="Cambiar interfaces (solo en pausa)"]');
    await page.waitForSelector('.dl[data-id="p"] .dl-iface-edit');
    assert.deepEqual(
      await page.$$eval('.dl[data-id="p"] .dl-iface-edit .iface-chip', (cs) => cs.map((c) => [c.textContent, c.getAttribute('aria-pressed'), c.title])),
      [
        ['eth0', 'true', 'eth0 · 192.168.1.45 · 0A:1B:2C:3D:4E:5F'],
        ['wlan0', 'false', 'wlan0 · 10.0.0.8'],
      ]
    );
    await page.click('.dl-iface-edit .iface-chip[data-name="wlan0"]');
    await page.click('.dl-iface-edit .iface-chip[data-name="eth0"]');
    await page.click('.dl-iface-edit .iface-chip[data-name="eth0"]');
    await page.click('.dl-iface-edit .iface-save');
    await waitToast(page, 'ninguna de las interfaces solicitadas existe en el sistema');
    assert.equal(await page.isVisible('.dl[data-id="p"] .dl-iface-edit'), true);
    const before = (await calls(page, 'get_state')).length;
    await page.click('.dl-iface-edit .iface-save');
    await waitToast(page, 'Interfaces actualizadas: wlan0, eth0');
    await waitCalls(page, 'get_state', before + 1);
    assert.equal(await page.$('.dl[data-id="p"] .dl-iface-edit'), null);
    assert.deepEqual((await calls(page, 'set_download_interfaces')).map((c) => c.args), [
      { id: 'p', interfaces: ['wlan0', 'eth0'] },
      { id: 'p', interfaces: ['wlan0', 'eth0'] },
    ]);
    // An empty selection means "the interface of the settings".
    await page.click('.dl[data-id="p"] button[title="Cambiar interfaces (solo en pausa)"]');
    await page.click('.dl-iface-edit .iface-chip[data-name="eth0"]');
    await page.click('.dl-iface-edit .iface-save');
    await waitToast(page, 'Usará la interfaz de Ajustes');
    await context.close();
  });

  it('announces each rehash result by its table', async () => {
    const sha = 'cd'.repeat(32);
    const d = info({ id: 'r', state: 'completed', received: 1000 * MiB, sha256: sha, hash_valid: true, expected_sha256: sha });
    const cases = [
      [{ sha256: sha, hash_valid: false, changed: true }, '✗ El archivo en disco cambió y ya NO coincide con el hash esperado'],
      [{ sha256: sha, hash_valid: null, changed: true }, '✓ El archivo en disco cambió: hash recalculado'],
      [{ sha256: sha, hash_valid: false, changed: false }, '✗ El hash NO coincide con el esperado'],
      [{ sha256: sha, hash_valid: true, changed: false }, '✓ El hash coincide con el esperado y el archivo no cambió'],
      [{ sha256: sha, hash_valid: null, changed: false }, '✓ El hash es el mismo que el de la descarga'],
      [{ sha256: null, hash_valid: null, changed: false }, 'No se pudo leer el archivo en disco'],
      [{ __reject: 'no se pudo leer el archivo en disco (¿fue movido o eliminado?)' }, 'no se pudo leer el archivo en disco (¿fue movido o eliminado?)'],
    ];
    const { page, context } = await open({ get_state: snapshot({ downloads: [d] }) });
    await page.waitForSelector('.dl[data-id="r"] .hash-recalc');
    for (const [result, message] of cases) {
      await setResponse(page, 'rehash_download', result);
      await page.click('.dl[data-id="r"] .hash-recalc');
      await waitToast(page, message);
      // No update event arrives from the fake back end: a failed call brings the row back at once,
      // a successful one leaves the spinner until the next event rebuilds the card.
      if (result.__reject) {
        await page.waitForSelector('.dl[data-id="r"] .dl-hash:not(.hashing) .hash-chip');
      } else {
        assert.equal(await page.textContent('.dl[data-id="r"] .dl-hash .hash-msg'), 'Recalculando SHA-256…');
        await emit(page, { ...d, received: d.received - 1 });
        await page.waitForSelector('.dl[data-id="r"] .dl-hash:not(.hashing) .hash-recalc');
      }
    }
    assert.ok((await calls(page, 'rehash_download')).every((c) => JSON.stringify(c.args) === '{"id":"r"}'));
    await context.close();
  });

  it('shows the auto-resume notice once, with the second attempt and its action', async () => {
    const six = ['a.iso', 'b.iso', 'c.iso', 'd.iso', 'e.iso', 'f.iso'];
    const cases = [
      [{ __seq: [six, []] }, 'Se reanudaron 6 descargas automáticamente: “a.iso”, “b.iso”, “c.iso” y 3 más', 1],
      [{ __seq: [['solo.bin'], []] }, 'Se reanudó automáticamente: “solo.bin”', 1],
      [{ __seq: [[], ['x', 'y'], []] }, 'Se reanudaron 2 descargas automáticamente: “x”, “y”', 2],
      [{ __seq: [[], [], ['never']] }, null, 2],
      [{ __reject: 'boom' }, null, 1],
    ];
    for (const [answer, text, asked] of cases) {
      const { page, context } = await open({ take_auto_resume_notice: answer });
      await waitCalls(page, 'take_auto_resume_notice', asked);
      if (text) {
        await waitToast(page, text);
        assert.equal(await page.textContent('#toasts .toast.clickable .toast-action'), 'Ver activas →');
      } else {
        // Give the page the time of a possible third attempt before deciding nothing came.
        await page.waitForTimeout(400);
        assert.deepEqual(await toastTexts(page), []);
      }
      assert.equal((await calls(page, 'take_auto_resume_notice')).length, asked);
      if (text && asked === 1 && text.startsWith('Se reanudó')) {
        await page.click('#toasts .toast.clickable');
        assert.equal(await page.$('#toasts .toast.clickable'), null);
        await page.waitForSelector('#chip-active.active', { state: 'attached' });
        assert.equal(await page.evaluate(() => localStorage.getItem('tdm_filter')), 'active');
      }
      await context.close();
    }
  });

  it('draws the global progress for each mix of downloads', async () => {
    const cases = [
      {
        name: 'only a failed download with a known total',
        downloads: [info({ id: 'f', state: 'failed', total: 2000, received: 500 })],
        pct: '25%',
        sub: '1 pausada/fallida · 500 B de 2.0 KB',
        button: 'Reanudar todas las descargas',
      },
      {
        name: 'running without total and paused with total',
        downloads: [info({ id: 'r', total: null, received: 10 }), info({ id: 'p', state: 'paused', total: 1000, received: 400 })],
        pct: '40%',
        sub: '1 descarga activa · 1 pausada · 400 B de 1000 B',
        button: 'Pausar todas las descargas activas',
      },
      {
        name: 'received above total counts up to the total',
        downloads: [info({ id: 'a', total: 100, received: 300 }), info({ id: 'b', state: 'queued', total: 100, received: 0 }), info({ id: 'c', state: 'failed', total: 50, received: 50 })],
        pct: '50%',
        sub: '2 descargas activas · 1 fallida · 100 B de 200 B',
        button: 'Pausar todas las descargas activas',
      },
      {
        name: 'totals adding up to 0',
        downloads: [info({ id: 'z', total: 0, received: 0 })],
        pct: '0%',
        sub: '1 descarga activa · 0 B de 0 B',
        button: 'Pausar todas las descargas activas',
      },
    ];
    for (const c of cases) {
      const { page, context } = await open({ get_state: snapshot({ downloads: c.downloads }) });
      await page.waitForSelector('#globalProgress:not(.hidden)');
      assert.equal(await page.textContent('#gpPct'), c.pct, c.name);
      assert.equal(await page.textContent('#gpSub'), c.sub, c.name);
      assert.equal(await page.getAttribute('#gpToggleBtn', 'title'), c.button, c.name);
      assert.equal(await page.getAttribute('#gpTrack', 'aria-valuenow'), c.pct.replace('%', ''), c.name);
      await context.close();
    }
    // Only completed downloads: the section stays hidden.
    const { page, context } = await open({ get_state: snapshot({ downloads: [info({ state: 'completed', received: 1000 * MiB })] }) });
    await page.waitForSelector('.dl');
    assert.equal(await page.isVisible('#globalProgress'), false);
    await context.close();
  });

  it('formats sizes, speeds and times as the figures show them', async () => {
    const TiB = 1024 ** 4;
    const rows = [
      // received, total, speed, size text, speed text, eta text
      [0, 1023, 1, '0 B / 1023 B', '1 B/s', 'ETA 17m 3s'],
      [1536, 150 * 1024, 0, '1.5 KB / 150 KB', '—', 'ETA —'],
      [1024 * TiB, 2048 * TiB, 0, '1024 TB / 2048 TB', '—', 'ETA —'],
      [1000, 1000, 5, '1000 B / 1000 B', '5 B/s', 'ETA 0s'],
      [0, 3725 * 1000, 1000, '0 B / 3.6 MB', '1000 B/s', 'ETA 1h 2m'],
      [0, 59.6 * 1000, 1000, '0 B / 58.2 KB', '1000 B/s', 'ETA 1m 0s'],
    ];
    const downloads = rows.map(([received, total, speed], i) => info({ id: 'f' + i, received, total, speed_bps: speed, created_at: 100 - i }));
    const { page, context } = await open({ get_state: snapshot({ downloads }) });
    await page.waitForSelector('.dl[data-id="f5"]');
    for (let i = 0; i < rows.length; i++) {
      const texts = await page.$$eval(`.dl[data-id="f${i}"] .dl-meta .dl-m`, (e) => e.map((x) => x.textContent));
      assert.deepEqual(texts.slice(0, 3), rows[i].slice(3), 'row ' + i);
    }
    // statEta takes the largest estimate of the running downloads.
    await waitText(page, '#statEta', '1h 2m');
    assert.equal(await page.textContent('#statActive'), '6');
    await context.close();
  });

  it('escapes every back-end text and reports script errors but not failed images', async () => {
    const evil = '<img src=x onerror="window.__pwned=1">"\'&';
    const d = info({ id: 'e"x', filename: evil, url: 'https://h.test/' + evil, error: evil, state: 'failed', src_ips: [evil], bound_ifaces: [evil] });
    const { page, context } = await open({
      get_state: snapshot({ downloads: [d] }),
      get_history: [{ id: evil, url: evil, filename: evil, dest_path: evil, segments: 1, max_connections: null, max_speed_kbps: null, interface: null, interfaces: [], total: 10, created_at: 1, completed_at: null, sha256: null, expected_sha256: null, hash_valid: null, state: evil, error: null, src_ips: [], range_fallback: false }],
    });
    await page.waitForSelector('.dl');
    await page.click('#toggleHistoryBtn');
    await page.waitForSelector('.history-item');
    assert.equal(await page.$$eval('#list img, #historyList img', (x) => x.length), 0);
    assert.equal(await page.evaluate(() => window.__pwned), undefined);
    assert.equal(await page.textContent('.dl .dl-name'), evil);
    assert.equal(await page.textContent('.dl .dl-error'), evil);
    assert.equal(await page.textContent('.history-item .badge'), evil);
    await page.keyboard.press('Escape');
    await page.click('.dl', { button: 'right' });
    assert.equal(await page.textContent('#ctxMenu .ctx-head'), evil);
    await page.keyboard.press('Escape');

    await page.evaluate(() => {
      const img = document.createElement('img');
      img.src = '/missing.png';
      document.body.appendChild(img);
      const b = document.createElement('button');
      b.id = 'boom';
      b.textContent = 'boom';
      b.onclick = () => {
        throw new Error('fallo provocado');
      };
      document.body.appendChild(b);
    });
    await page.click('#boom');
    await page.waitForFunction(() =>
      Array.from(document.querySelectorAll('.toast-msg')).some((e) => e.textContent.startsWith('Error de interfaz: ') && e.textContent.includes('fallo provocado'))
    );
    await page.evaluate(() => {
      Promise.reject('rechazo suelto');
    });
    await waitToast(page, 'Error: rechazo suelto');
    assert.equal((await toastTexts(page)).length, 2);
    await context.close();
  });

  it('pauses or resumes everything and clears finished downloads', async () => {
    const downloads = [
      info({ id: 'a', state: 'running' }),
      info({ id: 'b', state: 'queued' }),
      info({ id: 'c', state: 'paused' }),
      info({ id: 'd', state: 'completed', received: 1000 * MiB }),
    ];
    const { page, context } = await open({
      get_state: snapshot({ downloads }),
      pause_download: { __seq: [null, { __reject: 'x' }, null] },
      clear_finished: { __seq: [1, 4, 0, { __reject: 'fallo al limpiar' }] },
    });
    await page.waitForSelector('#globalProgress:not(.hidden)');
    const base = (await calls(page, 'get_state')).length;
    await page.click('#gpToggleBtn');
    await waitToast(page, 'Pausadas 1 descarga');
    await waitCalls(page, 'get_state', base + 1);
    assert.deepEqual((await calls(page, 'pause_download')).map((c) => c.args.id).sort(), ['a', 'b']);

    await setResponse(page, 'get_state', snapshot({ downloads: downloads.map((d) => ({ ...d, state: d.state === 'completed' ? 'completed' : 'paused' })) }));
    await page.click('#gpToggleBtn');
    await waitToast(page, 'Pausadas 2 descargas');
    await waitCalls(page, 'get_state', base + 2);
    await page.waitForSelector('#gpToggleBtn.resume');
    await setResponse(page, 'resume_download', { __reject: 'no' });
    await page.click('#gpToggleBtn');
    await waitToast(page, 'No se pudo aplicar la acción a ninguna descarga');
    assert.deepEqual((await calls(page, 'resume_download')).map((c) => c.args.id).sort(), ['a', 'b', 'c']);

    for (const message of ['1 descarga eliminada', '4 descargas eliminadas']) {
      const n = (await calls(page, 'get_state')).length;
      await page.click('#clearDoneBtn');
      await waitToast(page, message);
      await waitCalls(page, 'get_state', n + 1);
    }
    const n = (await calls(page, 'get_state')).length;
    await page.click('#clearDoneBtn');
    await waitCalls(page, 'clear_finished', 3);
    await page.click('#clearDoneBtn');
    await waitToast(page, 'fallo al limpiar');
    assert.equal((await calls(page, 'get_state')).length, n);
    assert.deepEqual((await calls(page, 'clear_finished')).map((c) => c.args), [{}, {}, {}, {}]);
    await context.close();
  });
});
