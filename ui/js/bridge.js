// Where commands go and events come from. Inside the program's window the injected `shellBridge`
// carries them; anywhere else the demo back end answers. The demo is loaded with import() on the
// first command or subscription outside the window, so the window never fetches it.

export const shell = window.shellBridge;
export const inShell = !!(
  shell &&
  shell.core &&
  typeof shell.core.invoke === 'function' &&
  shell.event &&
  typeof shell.event.listen === 'function'
);

let api = inShell
  ? {
      invoke: (command, args) => Promise.resolve().then(() => shell.core.invoke(command, args || {})),
      listen: (eventName, handler) => Promise.resolve().then(() => shell.event.listen(eventName, handler)),
    }
  : null;
let demoLoading = null;

function backend() {
  if (api) return Promise.resolve(api);
  if (!demoLoading) {
    demoLoading = import('./demo-backend.js').then((demo) => {
      api = demo.createDemoApi();
      return api;
    });
  }
  return demoLoading;
}

export function invoke(command, args) {
  if (api) return api.invoke(command, args || {});
  return backend().then((b) => b.invoke(command, args || {}));
}

export function listen(eventName, handler) {
  if (api) return api.listen(eventName, handler);
  return backend().then((b) => b.listen(eventName, handler));
}
