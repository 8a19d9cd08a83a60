// The page side of the shell bridge, injected into every page of the application before its own
// scripts run. The shell puts this window's settings in place of the placeholder below.
(() => {
  'use strict';
  if (window.webshell) return;
  const cfg = WEBSHELL_CONFIG;
  const channel = window.webkit.messageHandlers.webshell;
  // Replies and events for an earlier page of this view must not reach this one.
  const instance = Math.random().toString(36).slice(2) + Date.now().toString(36);
  let counter = 0;
  const nextId = () => `${instance}:${++counter}`;
  const pending = new Map();
  const listeners = new Map();
  const commands = new Map();
  const focusHandlers = new Set();

  const toJson = (value) => (value === undefined ? 'null' : JSON.stringify(value));

  function request(op, fields) {
    return new Promise((resolve, reject) => {
      const id = nextId();
      pending.set(id, { resolve, reject });
      try {
        channel.postMessage(JSON.stringify(Object.assign({ token: cfg.token, op, id }, fields)));
      } catch (e) {
        pending.delete(id);
        reject(String(e));
      }
    });
  }

  function call(handler, ...args) {
    try {
      handler(...args);
    } catch (e) {
      console.error(e);
    }
  }

  function receive(m) {
    if (m.reply !== undefined) {
      const p = pending.get(m.reply);
      if (!p) return;
      pending.delete(m.reply);
      if (!m.ok) p.reject(m.error);
      else {
        let value;
        try {
          value = JSON.parse(m.value);
        } catch (e) {
          p.reject(`malformed reply: ${e}`);
          return;
        }
        p.resolve(value);
      }
    } else if (m.event !== undefined) {
      const set = listeners.get(m.event);
      if (!set || set.size === 0) return;
      let payload;
      try {
        payload = JSON.parse(m.payload);
      } catch (e) {
        console.error(`malformed payload of event ${m.event}: ${e}`);
        return;
      }
      for (const handler of [...set]) call(handler, { event: m.event, payload });
    } else if (m.command !== undefined) {
      const command = commands.get(m.command);
      if (!command) return;
      if (m.kind === 'close' || m.kind === 'error') commands.delete(m.command);
      for (const handler of [...(command.handlers[m.kind] || [])]) call(handler, m.data);
    } else if (m.focused !== undefined) {
      for (const handler of [...focusHandlers]) call(handler, m.focused);
    }
  }

  function listen(event, handler) {
    if (typeof event !== 'string' || typeof handler !== 'function')
      throw new TypeError('listen(event: string, handler: function)');
    if (!listeners.has(event)) listeners.set(event, new Set());
    // A wrapper per call, so the same function listened twice is removed once per unlisten.
    const wrapped = (e) => handler(e);
    listeners.get(event).add(wrapped);
    return () => {
      const set = listeners.get(event);
      if (set) set.delete(wrapped);
    };
  }

  class Child {
    constructor(pid) {
      this.pid = pid;
      Object.freeze(this);
    }
    write(data) {
      return request('sidecar.write', { pid: this.pid, data: String(data) });
    }
    kill() {
      return request('sidecar.kill', { pid: this.pid });
    }
  }

  class Command {
    constructor(program, args) {
      this.program = String(program);
      this.args = Array.isArray(args) ? args.map(String) : [];
      this.handlers = { stdout: [], stderr: [], close: [], error: [] };
    }
    on(kind, handler) {
      if (!this.handlers[kind]) throw new TypeError(`unknown command event ${kind}`);
      this.handlers[kind].push(handler);
      return this;
    }
    execute() {
      return request('sidecar.execute', { program: this.program, args: this.args });
    }
    async spawn() {
      const id = nextId();
      commands.set(id, this);
      try {
        const pid = await request('sidecar.spawn', { program: this.program, args: this.args, command: id });
        return new Child(pid);
      } catch (e) {
        commands.delete(id);
        throw e;
      }
    }
  }

  const fact = (value) => () => Promise.resolve(value);

  const api = {
    invoke: (cmd, args) => request('invoke', { cmd: String(cmd), args: toJson(args) }),
    listen,
    emit: (event, payload) => request('emit', { event: String(event), payload: toJson(payload) }),
    sidecar: Object.freeze({ command: (program, args) => new Command(program, args) }),
    os: Object.freeze({
      platform: fact(cfg.os.platform),
      version: fact(cfg.os.version),
      type: fact(cfg.os.type),
      arch: fact(cfg.os.arch),
    }),
    clipboard: Object.freeze({
      writeText: (text) => request('clipboard.writeText', { text: String(text) }),
      readText: () => request('clipboard.readText', {}),
    }),
    window: Object.freeze({
      label: cfg.label,
      minimize: () => request('window.minimize', {}),
      toggleMaximize: () => request('window.toggleMaximize', {}),
      close: () => request('window.close', {}),
      startDragging: () => request('window.startDragging', {}),
      onFocusChanged(handler) {
        focusHandlers.add(handler);
        return () => focusHandlers.delete(handler);
      },
    }),
    open: (url) => request('open', { url: String(url) }),
  };

  // Elements marked as drag regions move the window when pressed with the primary button.
  window.addEventListener('mousedown', (e) => {
    if (e.button === 0 && e.detail === 1 && e.target instanceof Element &&
        e.target.hasAttribute('data-webshell-drag-region')) {
      e.preventDefault();
      api.window.startDragging();
    }
  });

  Object.defineProperty(window, '__webshell_receive', { value: receive });
  Object.defineProperty(window, 'webshell', { value: Object.freeze(api), enumerable: true });
})();
