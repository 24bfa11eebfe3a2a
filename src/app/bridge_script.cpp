/*
 * Holds the page's half of the bridge as JavaScript source. Calls go out through send, which turns
 * the message into text, posts it and parses the reply, so a caller gets a promise of the parsed
 * value. Events come in through deliver, which passes each entry of a batch to the handlers that
 * listen registered under its name. Without the message handler in the window, the script defines
 * nothing.
 */
#include "app/bridge_script.h"

namespace tdm {

// Every message is one JSON text: {"invoke": name, "args": {...}} or {"progress": n|null}. The
// window answers with the result as JSON text, or rejects with an Error whose message is the
// error text; the page gets the parsed value or that text itself.
std::string_view bridge_script_source() {
  // The handler and deliver names are spelled out in this text and must match kBridgeHandlerName
  // and kDeliverFunctionName. setProgress turns undefined into null because JSON.stringify drops
  // undefined members, which would leave a message with no progress key. deliver walks a copy of
  // the list, since a handler that removes itself would otherwise shift the next one into its
  // place and have it skipped.
  return R"JS((() => {
  'use strict';
  const handlers = window.webkit && window.webkit.messageHandlers;
  const channel = handlers && handlers.tdmBridge;
  if (!channel) return;
  const post = channel.postMessage.bind(channel);
  const errorText = (e) => (e && typeof e.message === 'string' ? e.message : String(e));

  function send(message) {
    let text;
    try {
      text = JSON.stringify(message);
    } catch (e) {
      return Promise.reject(errorText(e));
    }
    return post(text).then(
      (reply) => (reply === undefined || reply === null ? null : JSON.parse(reply)),
      (e) => { throw errorText(e); });
  }

  const listeners = new Map();

  function listen(eventName, handler) {
    if (typeof handler !== 'function') return Promise.reject('listen: handler is not a function');
    const name = String(eventName);
    if (!listeners.has(name)) listeners.set(name, []);
    const list = listeners.get(name);
    list.push(handler);
    return Promise.resolve(() => {
      const at = list.indexOf(handler);
      if (at >= 0) list.splice(at, 1);
    });
  }

  // One call per main-loop turn of the window: every event queued since the last one, in order.
  function deliver(batch) {
    for (const [event, payload] of batch) {
      const list = listeners.get(event);
      if (!list) continue;
      for (const handler of list.slice()) {
        try {
          handler({ event, payload });
        } catch (e) {
          // Report it as the page's own error without stopping the other listeners.
          setTimeout(() => { throw e; });
        }
      }
    }
  }

  const bridge = Object.freeze({
    core: Object.freeze({
      invoke: (command, args) =>
        send({ invoke: String(command), args: args === undefined || args === null ? {} : args }),
    }),
    event: Object.freeze({ listen }),
    window: Object.freeze({
      setProgress: (percent) =>
        send({ progress: percent === undefined ? null : percent }).then(() => undefined),
    }),
  });
  Object.defineProperty(window, 'shellBridge', { value: bridge, enumerable: true });
  Object.defineProperty(window, '__tdmDeliverEvents', { value: deliver });
})();
)JS";
}

}  // namespace tdm
