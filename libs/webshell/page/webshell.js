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
  const bridgeHandlers = new Set();
  const toBridge = (message) => {
    for (const handler of [...bridgeHandlers]) call(handler, message);
  };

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
      toBridge({ kind: 'event', event: m.event, payload: m.payload });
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
      if (m.kind === 'close') commands.delete(m.command);
      for (const handler of [...(command.handlers[m.kind] || [])]) call(handler, m.data);
    } else if (m.focused !== undefined) {
      toBridge({ kind: 'focus', focused: m.focused });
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

  // The same services as one request channel, for the interface's own bridge module: every
  // message goes to onMessage handlers, event payloads as the JSON text they travelled as.
  async function spawnForBridge(a) {
    let pid;
    const command = new Command(a.program, a.args);
    for (const type of ['stdout', 'stderr', 'error']) command.on(type, (data) => toBridge({ kind: 'child', pid, type, data }));
    command.on('close', (s) => toBridge({ kind: 'child', pid, type: 'close', code: s.code, signal: s.signal }));
    pid = (await command.spawn()).pid;  // its output comes after this reply, so pid is set by then
    return { pid };
  }
  const services = {
    'event.emit': (a) => request('emit', { event: String(a.event),
                                           payload: typeof a.payload === 'string' ? a.payload : toJson(a.payload) }),
    'sidecar.execute': (a) => new Command(a.program, a.args).execute(),
    'sidecar.spawn': spawnForBridge,
    'sidecar.write': (a) => new Child(a.pid).write(a.data),
    'sidecar.kill': (a) => new Child(a.pid).kill(),
    'os.arch': () => api.os.arch(),
    'os.platform': () => api.os.platform(),
    'os.type': () => api.os.type(),
    'os.version': () => api.os.version(),
    'clipboard.writeText': (a) => api.clipboard.writeText(a.text),
    'clipboard.readText': () => api.clipboard.readText(),
    'window.minimize': () => api.window.minimize(),
    'window.toggleMaximize': () => api.window.toggleMaximize(),
    'window.close': () => api.window.close(),
    'window.startDragging': () => api.window.startDragging(),
    'open.url': (a) => api.open(a.url),
  };
  const bridge = {
    invoke: (command, args) => api.invoke(command, args),
    call(service, args) {
      const run = Object.prototype.hasOwnProperty.call(services, service) ? services[service] : null;
      return run ? Promise.resolve().then(() => run(args || {})) : Promise.reject(`unknown service ${service}`);
    },
    onMessage(handler) {
      bridgeHandlers.add(handler);
    },
    windowLabel: cfg.label,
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
  Object.defineProperty(window, '__ORVALIS_BRIDGE__', { value: Object.freeze(bridge) });
})();
