// Installed into every page before its own scripts run: window.__parloom, the pages' only way
// to the backend. Replies and events travel over the page's web channel object "ipc".
(function () {
  'use strict';
  if (window.__parloom) return;

  const pending = new Map();
  const argumentSliceChars = 256 * 1024;
  const listeners = new Map();
  let nextId = 1;

  // Events are not replayed to a page that listens late, except those sent to a window as it
  // opens, before its page can listen: the question of an ask link for the overlay, and the
  // meeting to prefill. The first listener of such a name gets what came before it.
  const heldUntilListened = new Set(['deep-link-ask', 'meeting-prefill']);
  const early = new Map();
  const earlyLimit = 32;

  function deliver(name, text) {
    const callbacks = listeners.get(name);
    if (!callbacks) {
      if (!heldUntilListened.has(name)) return;
      const waiting = early.get(name) || [];
      waiting.push(text);
      if (waiting.length > earlyLimit) waiting.shift();
      early.set(name, waiting);
      return;
    }
    if (callbacks.size === 0) return;
    const payload = JSON.parse(text);
    for (const callback of Array.from(callbacks)) {
      try {
        callback(payload);
      } catch (error) {
        console.error(error);
      }
    }
  }

  // The shell's own dialogs over the page speak its language, which the page keeps on its root
  // element: the shell hears it now and after every change.
  function watchLanguage(ipc) {
    if (typeof ipc.language !== 'function') return;
    const root = document.documentElement;
    if (!root) {
      document.addEventListener('DOMContentLoaded', function () { watchLanguage(ipc); }, { once: true });
      return;
    }
    const tell = function () { ipc.language(root.lang || ''); };
    tell();
    new MutationObserver(tell).observe(root, { attributes: true, attributeFilter: ['lang'] });
  }

  const channel = new Promise(function (resolve, reject) {
    function connect() {
      if (typeof qt === 'undefined' || !qt.webChannelTransport) return false;
      new QWebChannel(qt.webChannelTransport, function (ch) {
        const ipc = ch.objects.ipc;
        // A long list arrives in parts. Each is read in a turn of its own, and the next is asked
        // for only after the page had a turn for everything else, so it never stalls on the
        // whole text at once; the reply brings the last part.
        ipc.replyPart.connect(function (id, text) {
          const call = pending.get(id);
          if (!call) return;
          const part = JSON.parse(text);
          if (!call.parts) call.parts = part;
          else for (let i = 0; i < part.length; i++) call.parts.push(part[i]);
          setTimeout(function () { ipc.next(id); }, 0);
        });
        ipc.reply.connect(function (id, ok, text) {
          const call = pending.get(id);
          if (!call) return;
          pending.delete(id);
          let value = JSON.parse(text);
          if (call.parts) {
            for (let i = 0; i < value.length; i++) call.parts.push(value[i]);
            value = call.parts;
          }
          if (ok) call.resolve(value);
          else call.reject(value);
        });
        // The backend sends only so many events ahead of what the page has taken; it hears of
        // them in batches, the last few after the page's next turn.
        let taken = 0;
        let flush = null;
        function tell() {
          clearTimeout(flush);
          flush = null;
          const count = taken;
          taken = 0;
          // A channel object without the count (the page tests' own) holds nothing back.
          if (typeof ipc.taken === 'function') ipc.taken(count);
        }
        ipc.event.connect(function (name, text) {
          deliver(name, text);
          taken++;
          if (taken >= 32) tell();
          else if (flush === null) flush = setTimeout(tell, 0);
        });
        watchLanguage(ipc);
        // From here on events reach this page; the backend has held the earlier ones.
        ipc.ready();
        resolve(ipc);
      });
      return true;
    }
    if (connect()) return;
    // The transport can appear only once the document exists.
    document.addEventListener('DOMContentLoaded', function () {
      if (!connect()) reject('Parloom bridge unavailable');
    }, { once: true });
  });

  // Commands and the shell's page services answer on the same reply signal.
  function call(method, name, args) {
    return channel.then(function (ipc) {
      return new Promise(function (resolve, reject) {
        const id = nextId++;
        pending.set(id, { resolve: resolve, reject: reject });
        let text = JSON.stringify(args === undefined ? {} : args);
        // The backend reads each message whole on its UI thread, so a long argument text (a
        // pasted image's bytes) goes ahead in slices, each read in a turn of its own.
        if (method === 'invoke') {
          while (text.length > argumentSliceChars) {
            let cut = argumentSliceChars;
            const unit = text.charCodeAt(cut - 1);
            if (unit >= 0xd800 && unit <= 0xdbff) cut -= 1; // never between a surrogate pair
            ipc.invokePart(id, text.slice(0, cut));
            text = text.slice(cut);
          }
        }
        ipc[method](id, String(name), text);
      });
    });
  }

  function invoke(name, args) {
    return call('invoke', name, args);
  }

  function service(name, args) {
    return call('service', name, args);
  }

  function listen(event, callback) {
    return channel.then(function () {
      const name = String(event);
      let callbacks = listeners.get(name);
      if (!callbacks) {
        callbacks = new Set();
        listeners.set(name, callbacks);
      }
      // A wrapper per subscription, so the same callback subscribed twice unsubscribes once.
      const subscription = function (payload) { callback(payload); };
      callbacks.add(subscription);
      const waiting = early.get(name);
      if (waiting) {
        early.delete(name);
        setTimeout(function () {
          for (const text of waiting) deliver(name, text);
        }, 0);
      }
      return function unlisten() { callbacks.delete(subscription); };
    });
  }

  // Native file drops on this page's window: {type: "enter"|"over"|"drop"|"leave", paths}. The
  // name cannot collide with a backend event, whose names are plain words with hyphens.
  function onFileDrop(callback) {
    return listen('parloom://file-drop', callback);
  }

  const version = __PARLOOM_VERSION__;
  Object.defineProperty(window, '__parloom', {
    value: Object.freeze({
      invoke: invoke,
      listen: listen,
      service: service,
      onFileDrop: onFileDrop,
      appVersion: function () { return Promise.resolve(version); },
    }),
    writable: false,
    configurable: false,
  });
})();
