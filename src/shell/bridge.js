// Runs at document start in every page of the application, before any page script.
(() => {
  'use strict';
  Object.freeze(Object.prototype);

  const handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.quellix;
  if (!handler) return;
  const post = handler.postMessage.bind(handler);
  const listeners = new Map();
  let nextId = 1;

  // Replies are always envelopes, as JSON text so that records keep their key order: the shell's come as
  // the message's error, the one reply WebKit makes from a plain text (the browser tests' stand-in
  // resolves with the text). A failed command rejects with its plain error text.
  const parse = (text) => {
    try {
      return JSON.parse(String(text));
    } catch {
      return { ok: false, error: 'the reply could not be read' };
    }
  };
  const invoke = (cmd, args) =>
    Promise.resolve()
      .then(() => post({ cmd: String(cmd), args: args === undefined ? {} : args }))
      .then(parse, (error) => parse(error instanceof Error ? error.message : error))
      .then((reply) => (reply && reply.ok === true ? reply.value : Promise.reject(reply ? reply.error : 'no reply')));

  // Events reach only the window they were sent to, so every listener of this page hears them.
  const listen = (event, listener) => {
    const id = nextId++;
    listeners.set(id, { event: String(event), listener });
    return Promise.resolve(() => {
      listeners.delete(id);
    });
  };

  // Called by the native side with string data, never with code: the name, and the payload as JSON text.
  const dispatch = (eventName, payloadText) => {
    const event = String(eventName);
    const payload = JSON.parse(payloadText);
    for (const [id, entry] of Array.from(listeners)) {
      if (entry.event !== event) continue;
      try {
        entry.listener({ event, id, payload });
      } catch (error) {
        console.error(error);
      }
    }
  };

  Object.defineProperty(window, '__QUELLIX_BRIDGE__', {
    value: Object.freeze({ invoke, listen, __dispatch: dispatch }),
    writable: false,
    configurable: false,
    enumerable: false,
  });
})();
