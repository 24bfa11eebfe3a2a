/*
 * Tovrin Download Manager: the page's entry module (start-up and wiring only).
 *
 * The views live in js/, one module per concern. Inside the program's window the injected
 * `shellBridge` carries commands and events; in any other browser js/bridge.js loads the demo
 * back end instead, so that every control can be tried without the native side. Modules declare
 * nothing in the global scope.
 */
import { on, val, setVal } from './js/dom.js';
import { errText } from './js/format.js';
import { fillIcons } from './js/icons.js';
import { inShell, listen } from './js/bridge.js';
import { toast } from './js/toast.js';
import { togglePanel, closePanel, closeAllPanels, closePanelOnPressOutside } from './js/panels.js';
import { closeContextMenu, wireContextMenu } from './js/context-menu.js';
import { wireStepper } from './js/stepper.js';
import { restoreFilter, createFilterChips, renderChipCounts } from './js/list.js';
import { refreshState, onDownloadUpdated, toggleAllDownloads, clearFinished } from './js/sync.js';
import { wireCards } from './js/card-actions.js';
import { renderDlIfChips, loadInterfaces } from './js/interfaces.js';
import {
  clampSegments,
  clampDlConnections,
  clampDlSpeed,
  startDownload,
  pasteUrl,
  pickDestFolder,
  toggleOptions,
  onDlIfChipClick,
} from './js/add-form.js';
import { clampConnections, clampResumeBatch, fitTopBar, onSchemeClick, saveProxy, savePerf, showResumeBatch } from './js/settings.js';
import { loadHistory, wireHistory } from './js/history.js';
import { pickCompareFile, runCompare } from './js/compare.js';
import { showAutoResumeNotice } from './js/auto-resume-notice.js';

function wireControls() {
  on('toggleHistoryBtn', 'click', () => {
    // The history is loaded each time its toggle button opens the panel.
    if (togglePanel('historyPanel')) loadHistory();
  });
  on('toggleCompareBtn', 'click', () => togglePanel('comparePanel'));
  on('toggleProxyBtn', 'click', () => togglePanel('proxyPanel'));
  on('closeProxyBtn', 'click', () => closePanel('proxyPanel'));
  on('closeHistoryBtn', 'click', () => closePanel('historyPanel'));
  on('closeCompareBtn', 'click', () => closePanel('comparePanel'));

  document.addEventListener('keydown', (e) => {
    if (e.key === 'Escape') {
      closeContextMenu();
      closeAllPanels();
    }
  });
  document.addEventListener('pointerdown', closePanelOnPressOutside, true);

  on('startBtn', 'click', () => startDownload());
  on('urlInput', 'keydown', (e) => {
    if (e.key === 'Enter') {
      e.preventDefault();
      startDownload();
    }
  });
  on('pasteBtn', 'click', () => pasteUrl());
  on('destPickBtn', 'click', () => pickDestFolder());
  on('optsToggle', 'click', toggleOptions);
  wireStepper('segInput', 'segMinus', 'segPlus', clampSegments);
  wireStepper('dlConnInput', 'dlConnMinus', 'dlConnPlus', clampDlConnections);
  on('dlSpeedInput', 'change', () => setVal('dlSpeedInput', String(clampDlSpeed(val('dlSpeedInput')))));
  on('dlIfChips', 'click', onDlIfChipClick);

  on('proxyScheme', 'click', onSchemeClick);
  on('proxySave', 'click', () => saveProxy());
  window.addEventListener('resize', fitTopBar);
  wireStepper('connInput', 'connMinus', 'connPlus', clampConnections);
  wireStepper('resumeInput', 'resumeMinus', 'resumePlus', clampResumeBatch);
  on('resumeOnStart', 'change', showResumeBatch);
  on('ifRefreshBtn', 'click', () => loadInterfaces());
  on('perfSave', 'click', () => savePerf());

  on('gpToggleBtn', 'click', () => toggleAllDownloads());
  on('clearDoneBtn', 'click', () => clearFinished());

  on('cmpPickA', 'click', () => pickCompareFile('cmpA'));
  on('cmpPickB', 'click', () => pickCompareFile('cmpB'));
  on('cmpRun', 'click', () => runCompare());
  for (const id of ['cmpA', 'cmpB']) {
    on(id, 'keydown', (e) => {
      if (e.key === 'Enter') {
        e.preventDefault();
        runCompare();
      }
    });
  }

  wireCards();
  wireHistory();
  wireContextMenu();
}

function init() {
  window.addEventListener(
    'error',
    (e) => {
      if (e.target !== window) return;
      console.error('[global error]', e.error || e.message);
      toast('Error de interfaz: ' + (e.message || 'desconocido'), 'err');
    },
    true
  );
  window.addEventListener('unhandledrejection', (e) => {
    console.error('[unhandled rejection]', e.reason);
    toast('Error: ' + errText(e.reason), 'err');
  });

  restoreFilter();

  if (inShell) document.body.classList.add('shell');
  fillIcons();
  createFilterChips();
  renderChipCounts();
  renderDlIfChips();
  wireControls();

  refreshState()
    .catch((e) => {
      console.error('[refreshState]', e);
      toast('No se pudo cargar el estado: ' + errText(e), 'err');
    })
    .then(() => {
      showAutoResumeNotice(1);
      return listen('download-updated', onDownloadUpdated);
    })
    .then(
      () => {
        // Every control has its handler and no back-end event is missed from here on; what drives
        // the page from outside waits for this mark, as the elements exist long before.
        document.documentElement.dataset.ready = 'true';
      },
      (e) => {
        console.error('[listen]', e);
        toast('No se pudieron registrar eventos: ' + errText(e), 'err');
      }
    );
}

// Module scripts run once the document is parsed; the check keeps start-up right if that changes.
if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', init);
else init();
