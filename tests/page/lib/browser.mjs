// Launches Debian's chromium through playwright-core with the flags this machine needs, and
// opens the page in a fresh context (empty storage) per test.
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

const REPO = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../../..');
export const ARTIFACT_DIR = process.env.ARTIFACT_DIR || path.join(REPO, 'build', 'page-artifacts');

export const WIDE = { width: 1120, height: 780 };
export const NARROW = { width: 820, height: 560 };

// playwright gives every launch its own new, empty --user-data-dir.
export function launchBrowser() {
  return chromium.launch({
    executablePath: process.env.CHROMIUM_PATH || '/usr/bin/chromium',
    headless: true,
    args: [
      '--no-sandbox',
      '--disable-gpu',
      '--disable-quic',
      '--no-first-run',
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-sync',
    ],
  });
}

// Opens the page; `init` (optional) is a function + argument run before the page's own script.
export async function openPage(browser, url, { viewport = WIDE, init, initArg, clipboard = false } = {}) {
  const context = await browser.newContext({ viewport, locale: 'es-ES', timezoneId: 'Europe/Madrid' });
  if (clipboard) await context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: new URL(url).origin });
  if (init) await context.addInitScript(init, initArg);
  const page = await context.newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(String(e)));
  page.on('console', (m) => {
    if (m.type() === 'error') errors.push(m.text());
  });
  await page.goto(url);
  return { context, page, errors };
}

export async function screenshot(page, name) {
  fs.mkdirSync(ARTIFACT_DIR, { recursive: true });
  const file = path.join(ARTIFACT_DIR, name + '.png');
  await page.screenshot({ path: file });
  return file;
}
