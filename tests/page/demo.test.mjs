// The page on its demo back end, as a user tries it in a browser: the add form, the overview,
// the filters, the cards, the context menu, the three panels, the notice and the narrow layout.
// Screenshots of each view go to the artifact folder.
import { describe, it, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startServer } from './lib/server.mjs';
import { launchBrowser, openPage, screenshot, WIDE, NARROW } from './lib/browser.mjs';
import { waitToast, waitText, toastTexts } from './lib/helpers.mjs';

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

const RUNNING = 'debian-12.5.0-amd64-DVD-1.iso';
const PAUSED = 'Blender-4.1-linux-x64.tar.xz';
const COMPLETED = 'fedora-workstation-40-x86_64.iso';
const FAILED = 'dataset-2024-full.parquet';
const FTP = 'router-fw-2.3.1.bin';

async function open(opts = {}) {
  const r = await openPage(browser, server.url, { clipboard: true, ...opts });
  await r.page.waitForSelector('.dl');
  return r;
}

function card(page, name) {
  return page.locator('#list .dl').filter({ has: page.locator('.dl-name', { hasText: name }) });
}

const cardNames = (page) => page.$$eval('#list .dl .dl-name', (e) => e.map((x) => x.textContent));

async function waitNoToasts(page) {
  await page.waitForFunction(() => document.querySelectorAll('#toasts .toast').length === 0, null, { timeout: 8000 });
}

describe('demo back end', () => {
  it('shows the sample downloads, live figures and the auto-resume notice', async () => {
    const { page, context, errors } = await open();
    assert.equal(await page.evaluate(() => document.body.classList.contains('shell')), false);
    assert.deepEqual(await cardNames(page), [RUNNING, PAUSED, COMPLETED, FAILED, FTP]);
    assert.deepEqual(
      await page.$$eval('#filterChips .chip', (cs) => cs.map((c) => [c.id, c.querySelector('.chip-label').textContent, c.querySelector('.count').textContent])),
      [
        ['chip-all', 'Todas', '5'],
        ['chip-active', 'Activas', '1'],
        ['chip-paused', 'Pausadas', '1'],
        ['chip-completed', 'Completadas', '2'],
        ['chip-failed', 'Errores', '1'],
      ]
    );
    assert.equal(await page.textContent('#statActive'), '1');
    assert.equal(await page.textContent('#statDone'), '2');
    assert.match(await page.textContent('#gpSub'), /^1 descarga activa · 1 pausada · 1 fallida · [\d.]+ GB de [\d.]+ GB$/);
    assert.equal(await page.getAttribute('#gpToggleBtn', 'title'), 'Pausar todas las descargas activas');
    assert.equal(await card(page, PAUSED).locator('.dl-flag').textContent(), '1 flujo · servidor sin rangos');
    assert.equal(await card(page, COMPLETED).locator('.hash-chip').textContent(), '✓ Hash coincide');
    assert.equal(await card(page, FTP).locator('.proto').textContent(), 'FTP');
    assert.equal(await card(page, FAILED).locator('.dl-error').count(), 1);
    await waitToast(page, 'Se reanudó automáticamente: “' + PAUSED + '”');
    await screenshot(page, 'main-1120x780');

    // The notice's action switches to the active filter, which is stored. (Clicked before the
    // slower checks below: the toast lives only 3.8 s.)
    await page.click('#toasts .toast.clickable');
    await page.waitForSelector('#chip-active.active');
    assert.deepEqual(await cardNames(page), [RUNNING]);

    // The running sample advances on its own (about 2 MB per 900 ms tick).
    const segTitles = () => Array.from(document.querySelectorAll('#list .dl:first-child .seg')).map((s) => s.title).join('|');
    const before = await page.evaluate(segTitles);
    await page.waitForFunction(`(${segTitles})() !== ${JSON.stringify(before)}`, null, { timeout: 5000 });
    assert.match(await page.textContent('#statSpeed'), /MB\/s$/);
    await page.reload();
    await page.waitForSelector('#chip-active.active');
    assert.deepEqual(await cardNames(page), [RUNNING]);
    await page.click('#chip-completed');
    assert.deepEqual(await cardNames(page), [COMPLETED, FTP]);
    await page.click('#chip-failed');
    assert.deepEqual(await cardNames(page), [FAILED]);
    await page.evaluate(() => localStorage.setItem('tdm_filter', 'bogus'));
    await page.reload();
    await page.waitForSelector('#chip-all.active');
    assert.equal((await cardNames(page)).length, 5);
    assert.deepEqual(errors, []);
    await context.close();
  });

  it('starts a download from the add form with its options', async () => {
    const { page, context } = await open();
    assert.equal(await page.isVisible('#segInput'), false);
    await page.click('#optsToggle');
    assert.equal(await page.getAttribute('#optsToggle', 'aria-expanded'), 'true');
    await page.waitForSelector('#segInput', { state: 'visible' });
    const steps = [
      ['#segPlus', '#segInput', '9'],
      ['#segPlus', '#segInput', '10'],
      ['#dlConnMinus', '#dlConnInput', '0'],
      ['#dlConnPlus', '#dlConnInput', '1'],
    ];
    for (const [button, field, value] of steps) {
      await page.click(button);
      assert.equal(await page.inputValue(field), value);
    }
    await page.fill('#segInput', '99');
    await page.click('#segPlus');
    assert.equal(await page.inputValue('#segInput'), '16');
    // Leaving the emptied field puts the default back before the button counts down.
    await page.fill('#segInput', '');
    await page.click('#segMinus');
    assert.equal(await page.inputValue('#segInput'), '7');
    await page.click('#dlIfChips .iface-chip[data-name="wlan0"]');
    assert.equal(await page.getAttribute('#dlIfChips .iface-chip[data-name="wlan0"]', 'aria-pressed'), 'true');
    assert.equal(await page.getAttribute('#dlIfChips .iface-chip[data-name="eth0"]', 'title'), 'eth0 · 192.168.1.45 · 3C:7C:3F:1A:2B:4C');
    assert.equal(await page.inputValue('#destInput'), '');
    await page.fill('#urlInput', 'https://files.example.test/pub/nuevo%20archivo.zip?x=1');
    await screenshot(page, 'add-form-options');
    await page.press('#urlInput', 'Enter');
    await waitToast(page, 'Descarga iniciada');
    assert.equal(await page.inputValue('#urlInput'), '');
    await page.waitForFunction(() => document.querySelector('#list .dl .dl-name').textContent === 'nuevo archivo.zip');
    const fresh = card(page, 'nuevo archivo.zip');
    await fresh.locator('.badge.running').waitFor();
    assert.match(await fresh.locator('.dl-iface').textContent(), /vía wlan0 · 10\.0\.0\.8/);
    assert.equal(await page.textContent('#chip-all .count'), '6');
    // Another user's home is not a folder to guess at, in the demo as in the program.
    await page.fill('#destInput', '~nadie/iso');
    await page.fill('#urlInput', 'https://files.example.test/pub/otro.zip');
    await page.press('#urlInput', 'Enter');
    await waitToast(
      page,
      'No se pudo iniciar: carpeta de destino no admitida: «~nadie» sería la carpeta personal de otro usuario; escribe ~/ para la tuya o una ruta absoluta'
    );
    await page.fill('#destInput', '');
    await page.fill('#urlInput', '   ');
    await page.click('#startBtn');
    await waitToast(page, 'Escribe una URL primero');
    await context.close();
  });

  it('takes a card through pause, resume, interfaces, cancel and remove', async () => {
    const { page, context } = await open();
    const run = card(page, RUNNING);
    await run.locator('button[title="Pausar"]').click();
    await run.locator('.badge.paused').waitFor();
    assert.equal(await run.locator('.badge').textContent(), 'Pausada');
    assert.equal(await run.locator('.dl-meta .dl-m').nth(1).textContent(), '—');
    // A paused card is dimmed; its entrance animation must not hold it at full opacity.
    await page.waitForFunction((el) => getComputedStyle(el).opacity === '0.7', await run.elementHandle(), { timeout: 5000 });

    await run.locator('button[title="Reanudar"]').click();
    await run.locator('.badge.running').waitFor();
    assert.equal(await run.locator('.badge').textContent(), 'Descargando');

    // The interface editor of a paused download.
    const paused = card(page, PAUSED);
    await paused.locator('button[title="Cambiar interfaces (solo en pausa)"]').click();
    const editor = paused.locator('.dl-iface-edit');
    await editor.waitFor();
    assert.equal(await editor.locator('.iface-edit-head').textContent(), 'Interfaces para reanudar (vacío = la de Ajustes)');
    await editor.locator('.iface-chip[data-name="wwan0"]').click();
    await screenshot(page, 'card-interface-editor');
    await editor.locator('.iface-save').click();
    await waitToast(page, 'Interfaces actualizadas: wwan0');
    await paused.locator('.dl-iface').waitFor();
    assert.equal(await paused.locator('.dl-iface').textContent(), ' vía wwan0 · 100.72.14.3');
    assert.equal(await paused.locator('.dl-iface-edit').count(), 0);
    await paused.locator('button[title="Cambiar interfaces (solo en pausa)"]').click();
    await paused.locator('.dl-iface-edit .iface-cancel').click();
    assert.equal(await paused.locator('.dl-iface-edit').count(), 0);

    await run.locator('button[title="Cancelar"]').click();
    await run.locator('.badge.cancelled').waitFor();
    assert.equal(await run.locator('.badge').textContent(), 'Cancelada');
    assert.deepEqual(await run.locator('.dl-actions button').evaluateAll((b) => b.map((x) => x.title)), ['Quitar']);
    await run.locator('button[title="Quitar"]').click();
    await page.waitForFunction((n) => !Array.from(document.querySelectorAll('.dl-name')).some((e) => e.textContent === n), RUNNING);

    // A completed card reveals its folder and recalculates its digest.
    const completed = card(page, COMPLETED);
    await completed.locator('button[title="Mostrar en Finder"]').click();
    await waitToast(page, '(demo) Abriendo carpeta en Finder…');
    await completed.locator('.hash-recalc').click();
    await waitToast(page, '✓ El hash coincide con el esperado y el archivo no cambió');
    await context.close();
  });

  it('opens the context menu of a card and works it with the keyboard', async () => {
    const { page, context } = await open();
    const completed = card(page, COMPLETED);
    await completed.click({ button: 'right', position: { x: 40, y: 20 } });
    const menu = page.locator('#ctxMenu');
    await menu.waitFor();
    assert.equal(await menu.getAttribute('aria-hidden'), 'false');
    assert.equal(await menu.locator('.ctx-head').textContent(), COMPLETED);
    assert.deepEqual(
      await menu.locator('.ctx-item, .ctx-sep').evaluateAll((e) => e.map((x) => (x.classList.contains('ctx-sep') ? '—' : x.textContent + (x.classList.contains('danger') ? '!' : '')))),
      ['Copiar URL', '—', 'Mostrar en Finder', 'Comparar con otro archivo', '—', 'Quitar!']
    );
    const focused = () => page.evaluate(() => document.activeElement.textContent);
    assert.equal(await focused(), 'Copiar URL');
    await page.keyboard.press('ArrowUp');
    assert.equal(await focused(), 'Quitar');
    await page.keyboard.press('ArrowDown');
    assert.equal(await focused(), 'Copiar URL');
    await page.keyboard.press('End');
    assert.equal(await focused(), 'Quitar');
    await page.keyboard.press('Home');
    await page.keyboard.press('ArrowDown');
    assert.equal(await focused(), 'Mostrar en Finder');
    await screenshot(page, 'context-menu');
    await page.keyboard.press('Enter');
    await waitToast(page, '(demo) Abriendo carpeta en Finder…');
    assert.equal(await menu.isHidden(), true);

    // Per state: a running card offers pause and cancel; the paused one resume and cancel.
    const entries = async (name) => {
      await card(page, name).locator('.dl-name').click({ button: 'right' });
      await menu.waitFor();
      const labels = await menu.locator('.ctx-label').allTextContents();
      await page.keyboard.press('Escape');
      await menu.waitFor({ state: 'hidden' });
      return labels;
    };
    assert.deepEqual(await entries(RUNNING), ['Copiar URL', 'Pausar', 'Cancelar']);
    assert.deepEqual(await entries(PAUSED), ['Copiar URL', 'Reanudar', 'Cancelar']);
    assert.deepEqual(await entries(FAILED), ['Copiar URL', 'Reanudar', 'Cancelar', 'Quitar']);

    // Copying through the menu uses the browser clipboard outside the shell.
    await card(page, FTP).locator('.dl-name').click({ button: 'right' });
    await menu.locator('.ctx-item', { hasText: 'Copiar URL' }).click();
    await waitToast(page, 'URL copiada al portapapeles');
    assert.equal(await page.evaluate(() => navigator.clipboard.readText()), 'ftp://ftp.example.net/pub/firmware/router-fw-2.3.1.bin');

    // Near the bottom-right corner the menu stays inside the window; a scroll closes it.
    await card(page, FAILED).scrollIntoViewIfNeeded();
    await waitNoToasts(page);
    const box = await card(page, FAILED).boundingBox();
    // (inside the rounded corner, which hit-testing respects)
    await page.mouse.click(box.x + box.width - 12, Math.min(box.y + box.height - 12, WIDE.height - 12), { button: 'right' });
    await menu.waitFor();
    const m = await menu.boundingBox();
    assert.ok(m.x >= 8 && m.y >= 8, JSON.stringify(m));
    assert.ok(m.x + m.width <= WIDE.width - 8 && m.y + m.height <= WIDE.height - 8, JSON.stringify(m));
    await page.evaluate(() => window.scrollBy(0, window.scrollY > 0 ? -120 : 120));
    await menu.waitFor({ state: 'hidden' });

    // "Comparar con otro archivo" opens the compare panel with file A and focus on B.
    await completed.locator('.dl-name').click({ button: 'right' });
    await menu.locator('.ctx-item', { hasText: 'Comparar con otro archivo' }).click();
    await page.waitForSelector('#comparePanel:not(.hidden)');
    assert.equal(await page.inputValue('#cmpA'), '/home/demo/Descargas/' + COMPLETED);
    assert.equal(await page.evaluate(() => document.activeElement.id), 'cmpB');
    await context.close();
  });

  it('saves proxy and performance settings from the settings panel', async () => {
    const { page, context } = await open();
    await page.click('#toggleProxyBtn');
    await page.waitForSelector('#proxyPanel:not(.hidden)');
    assert.equal(await page.getAttribute('#toggleProxyBtn', 'aria-expanded'), 'true');
    assert.equal(await page.isVisible('#backdrop'), true);
    assert.equal(await page.textContent('#proxyPillText'), 'Sin proxy');
    assert.equal(await page.isChecked('#resumeOnStart'), true);
    assert.equal(await page.isVisible('#resumeBatch'), true);
    assert.deepEqual(await page.$$eval('#netIfSelect option', (o) => o.map((x) => x.textContent)), [
      'Automática (predeterminada)',
      'eth0 · 192.168.1.45 · 3C:7C:3F:1A:2B:4C',
      'wlan0 · 10.0.0.8 · A4:C3:F0:55:12:9E',
      'wwan0 · 100.72.14.3',
    ]);

    await page.click('#proxyEnabled + .switch-track');
    await page.click('#proxyScheme [data-scheme="socks5"]');
    await page.fill('#proxyHost', '127.0.0.1');
    await page.fill('#proxyPort', '1080');
    await page.fill('#proxyUser', 'ana');
    await page.fill('#proxyPass', 'secreta');
    await page.click('#connPlus');
    await page.click('#connPlus');
    await page.click('#connPlus');
    await page.click('#connPlus');
    await page.fill('#speedInput', '500');
    await page.selectOption('#netIfSelect', 'eth0');
    await screenshot(page, 'settings-panel');
    await page.click('#proxySave');
    await waitToast(page, 'Proxy guardado y activo');
    await waitText(page, '#proxyPillText', 'SOCKS5 · 127.0.0.1:1080');
    assert.equal(await page.getAttribute('#proxyPill', 'class'), 'pill on');
    await page.click('#perfSave');
    await waitToast(page, 'Rendimiento guardado (8 conex., 500 KB/s, vía eth0, reanudar al abrir (máx 3 a la vez))');
    await waitText(page, '#ifPillText', 'vía eth0');
    assert.equal(await page.getAttribute('#ifPill', 'class'), 'pill on net');

    // A switched-on proxy without a host is not saved: the page says what is missing and the
    // proxy in use stays; switched off, the proxy goes.
    await page.fill('#proxyHost', '  ');
    await page.click('#proxySave');
    await waitToast(page, 'Falta el host del proxy');
    assert.equal(await page.textContent('#proxyPillText'), 'SOCKS5 · 127.0.0.1:1080');
    await page.click('#proxyEnabled + .switch-track');
    await page.click('#proxySave');
    await waitToast(page, 'Proxy desactivado');
    await waitText(page, '#proxyPillText', 'Sin proxy');

    await page.click('#resumeOnStart + .switch-track');
    assert.equal(await page.isVisible('#resumeBatch'), false);
    await page.click('#perfSave');
    await waitToast(page, 'Rendimiento guardado (8 conex., 500 KB/s, vía eth0)');

    // The settings panel closes by its toggle, by its close button, by Escape and by a click outside.
    await page.click('#toggleProxyBtn');
    await page.waitForSelector('#proxyPanel.hidden', { state: 'attached' });
    assert.equal(await page.isVisible('#backdrop'), false);
    for (const close of [
      () => page.click('#closeProxyBtn'),
      () => page.keyboard.press('Escape'),
      () => page.mouse.click(10, WIDE.height - 10),
    ]) {
      await page.click('#toggleProxyBtn');
      await page.waitForSelector('#proxyPanel:not(.hidden)');
      await close();
      await page.waitForSelector('#proxyPanel.hidden', { state: 'attached' });
      assert.equal(await page.isVisible('#backdrop'), false);
      assert.equal(await page.getAttribute('#toggleProxyBtn', 'aria-expanded'), 'false');
    }
    await context.close();
  });

  it('lists the history and copies, starts again and forgets entries', async () => {
    const { page, context } = await open();
    await page.click('#toggleHistoryBtn');
    await page.waitForSelector('#historyList .history-item');
    assert.equal(await page.$$eval('#historyList .history-item', (r) => r.length), 7);
    assert.equal(await page.isVisible('#historyEmpty'), false);
    const gimp = page.locator('.history-item', { hasText: 'gimp-2.10.38-setup.exe' });
    assert.match(await gimp.locator('.history-meta').textContent(), /^306 MB · \d\d\/\d\d\/\d{4} \d\d:\d\dCompletada$/);
    const talk = page.locator('.history-item', { hasText: 'charla-2023.mp4' });
    assert.match(await talk.locator('.history-meta').textContent(), /^\d\d\/\d\d\/\d{4} \d\d:\d\dCancelada1 flujo$/);
    await screenshot(page, 'history-panel');

    await gimp.locator('.history-copy').click();
    await waitToast(page, 'URL copiada al portapapeles');
    await talk.locator('.history-remove').click();
    await waitToast(page, 'Eliminada del historial');
    assert.equal(await page.$$eval('#historyList .history-item', (r) => r.length), 6);

    // The context menu of a row.
    await gimp.click({ button: 'right' });
    assert.equal(await page.textContent('#ctxMenu .ctx-head'), 'gimp-2.10.38-setup.exe');
    assert.deepEqual(await page.locator('#ctxMenu .ctx-label').allTextContents(), ['Copiar URL', 'Volver a descargar', 'Quitar del historial']);
    await page.locator('#ctxMenu .ctx-item', { hasText: 'Volver a descargar' }).click();
    await waitToast(page, 'Descarga reiniciada desde el historial');
    await page.waitForSelector('#historyPanel.hidden', { state: 'attached' });
    await card(page, 'gimp-2.10.38-setup.exe').locator('.badge.running').waitFor();
    await context.close();
  });

  it('shows the empty history once every entry is forgotten', async () => {
    // A fresh page, so that no running download records a line again meanwhile.
    const { page, context } = await open();
    await page.click('#toggleHistoryBtn');
    await page.waitForSelector('#historyList .history-item');
    for (;;) {
      const first = await page.$('#historyList .history-item');
      if (!first) break;
      const id = await first.getAttribute('data-id');
      await (await first.$('.history-remove')).click();
      // The list is drawn anew after a removal: wait until that entry is gone.
      await page.waitForFunction(
        (entryId) => ![...document.querySelectorAll('#historyList .history-item')].some((r) => r.dataset.id === entryId),
        id,
      );
    }
    await page.waitForSelector('#historyEmpty:not(.hidden)');
    assert.equal(await page.textContent('#historyEmpty h3'), 'Sin historial todavía');
    await context.close();
  });

  it('compares two files and opens from a completed card', async () => {
    const { page, context } = await open();
    await page.click('#toggleCompareBtn');
    await page.waitForSelector('#comparePanel:not(.hidden)');
    assert.equal(await page.evaluate(() => document.activeElement.id), 'cmpA');
    await page.click('#cmpRun');
    await waitToast(page, 'Selecciona los dos archivos primero');

    page.once('dialog', (d) => d.accept('  /data/copia.iso '));
    await page.click('#cmpPickB');
    await page.waitForFunction(() => document.getElementById('cmpB').value === '/data/copia.iso');
    await page.fill('#cmpA', '/home/demo/Descargas/' + COMPLETED);
    // The busy label lasts as long as the comparison (450 ms in the demo): watch for it from
    // before the click, so that a slow machine cannot miss it between two polls.
    await page.evaluate(() => {
      const btn = document.getElementById('cmpRun');
      window.sawBusyLabel = false;
      new MutationObserver(() => {
        if (btn.textContent === 'Comparando…') window.sawBusyLabel = true;
      }).observe(btn, { childList: true, subtree: true, characterData: true });
    });
    await page.click('#cmpRun');
    await waitText(page, '#cmpResult .cmp-verdict', '✗ Los archivos son distintos');
    assert.equal(await page.evaluate(() => window.sawBusyLabel), true);
    assert.equal(await page.isEnabled('#cmpRun'), true);
    assert.deepEqual(await page.$$eval('#cmpResult .cmp-file-name', (e) => e.map((x) => x.textContent)), ['A · ' + COMPLETED, 'B · copia.iso']);
    assert.equal(await page.textContent('#cmpResult .cmp-file:first-child .cmp-file-size'), '2.2 GB');
    assert.match(await page.textContent('#cmpResult .cmp-file:first-child .cmp-file-hash'), /^SHA-256 [0-9a-f]{8}…[0-9a-f]{8}$/);
    await page.fill('#cmpB', ' /home/demo/Descargas/' + COMPLETED + '  ');
    await page.click('#cmpRun');
    await waitText(page, '#cmpResult .cmp-verdict', '✓ Los archivos son idénticos');
    await screenshot(page, 'compare-panel');

    // Reopening hides the old verdict; a completed card's button fills A and focuses B.
    await page.keyboard.press('Escape');
    await card(page, FTP).locator('button[title="Comparar con otro archivo"]').click();
    await page.waitForSelector('#comparePanel:not(.hidden)');
    assert.equal(await page.isVisible('#cmpResult'), false);
    assert.equal(await page.inputValue('#cmpA'), '/home/demo/Descargas/' + FTP);
    assert.equal(await page.inputValue('#cmpB'), '');
    assert.equal(await page.evaluate(() => document.activeElement.id), 'cmpB');

    // One panel at a time.
    await page.click('#toggleHistoryBtn');
    await page.waitForSelector('#historyPanel:not(.hidden)');
    assert.deepEqual(
      await page.$$eval('.panel', (ps) => ps.filter((p) => !p.classList.contains('hidden')).map((p) => p.id)),
      ['historyPanel']
    );

    // The card's compare button opens the panel again, as many times as asked.
    await page.keyboard.press('Escape');
    await page.waitForSelector('#historyPanel.hidden', { state: 'attached' });
    await card(page, FTP).locator('button[title="Comparar con otro archivo"]').click({ timeout: 5000 });
    await page.waitForSelector('#comparePanel:not(.hidden)');
    assert.equal(await page.inputValue('#cmpA'), '/home/demo/Descargas/' + FTP);
    await context.close();
  });

  it('pauses and resumes everything and clears finished downloads', async () => {
    const { page, context } = await open();
    await page.click('#gpToggleBtn');
    await waitToast(page, 'Pausadas 1 descarga');
    await page.waitForSelector('#gpToggleBtn.resume');
    assert.equal(await page.getAttribute('#gpToggleBtn', 'aria-label'), 'Reanudar todas las descargas');
    await page.click('#gpToggleBtn');
    await waitToast(page, 'Reanudadas 3 descargas');
    await page.waitForSelector('#gpToggleBtn:not(.resume)');
    assert.equal(await page.textContent('#chip-active .count'), '3');
    await page.click('#gpToggleBtn');
    await waitToast(page, 'Pausadas 3 descargas');
    await page.waitForSelector('#gpToggleBtn.resume');

    await page.click('#clearDoneBtn');
    await waitToast(page, '2 descargas eliminadas');
    await page.waitForFunction(() => document.querySelectorAll('#list .dl').length === 3);
    assert.equal(await page.isDisabled('#clearDoneBtn'), true);
    await page.click('#chip-completed');
    await page.waitForSelector('#emptyFilter:not(.hidden)');
    assert.equal(await page.textContent('#emptyFilter h3'), 'Nada que mostrar');
    assert.equal(await page.textContent('#chip-all .count'), '3');
    await context.close();
  });

  it('lays out a narrow window', async () => {
    const { page, context } = await open({ viewport: NARROW });
    const cols = (sel) => page.$eval(sel, (e) => getComputedStyle(e).gridTemplateColumns.split(' ').length);
    assert.equal(await cols('#stats-bar'), 2);
    const url = await page.locator('#urlInput').boundingBox();
    const paste = await page.locator('#pasteBtn').boundingBox();
    const start = await page.locator('#startBtn').boundingBox();
    const row = await page.locator('.url-row').boundingBox();
    assert.ok(paste.y >= url.y + url.height && start.y >= url.y + url.height, 'buttons under the URL field');
    assert.ok(paste.x < start.x, 'paste button at the left');
    assert.ok(Math.abs(start.x + start.width - (row.x + row.width)) < 1, 'start button reaches the right edge');
    assert.ok(start.width > row.width * 0.8, 'start button takes the width');
    await waitNoToasts(page);
    await screenshot(page, 'narrow-820x560');
    await page.click('#toggleProxyBtn');
    assert.equal(await cols('.proxy-grid'), 2);
    const panel = await page.locator('#proxyPanel').boundingBox();
    assert.ok(panel.height <= NARROW.height - 48 + 1, 'panel fits the window');
    await screenshot(page, 'narrow-settings-panel');
    await page.keyboard.press('Escape');
    await page.click('#toggleHistoryBtn');
    await page.waitForSelector('#historyList .history-item');
    await screenshot(page, 'narrow-history-panel');
    await page.keyboard.press('Escape');

    // Wide: five columns; very narrow: the compare boxes stack.
    await page.setViewportSize(WIDE);
    assert.equal(await cols('#stats-bar'), 5);
    await page.click('#toggleProxyBtn');
    assert.equal(await cols('.proxy-grid'), 5);
    await page.keyboard.press('Escape');
    await page.setViewportSize({ width: 560, height: 700 });
    await page.click('#toggleCompareBtn');
    await page.fill('#cmpA', '/a');
    await page.fill('#cmpB', '/b');
    await page.click('#cmpRun');
    await page.waitForSelector('#cmpResult:not(.hidden)');
    assert.equal(await cols('.cmp-files'), 1);
    assert.deepEqual(await toastTexts(page).then((t) => t.filter((x) => x.startsWith('Error'))), []);
    await context.close();
  });
});
