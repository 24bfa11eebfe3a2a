// The page's state: in memory, lost when the page reloads (only the filter key is stored, by
// list.js). Views read and replace these fields; the proxy scheme being edited lives in
// settings.js and the last app-icon percentage in shell-services.js, the only modules that use
// them.

export const DEFAULT_SETTINGS = {
  max_connections: 4,
  max_speed_kbps: 0,
  interface: null,
  resume_on_start: false,
  max_auto_resume: 3,
};

export const state = {
  // Download id -> latest DownloadInfo, in insertion order.
  downloads: new Map(),
  // The ProxyConfig last received or saved, or null.
  proxyState: null,
  // The AppSettings last received or saved.
  settingsState: Object.assign({}, DEFAULT_SETTINGS),
  // Active list filter key.
  filter: 'all',
  // The last list_interfaces result (InterfaceInfo list).
  interfaces: [],
  // Interface names chosen in the add form, in the order chosen.
  dlIfaces: [],
};
