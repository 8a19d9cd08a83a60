// The one way from a page to native code. Every page and service uses `shell` from '@/shell';
// nothing else touches the web view's injected bridge.

/** Ends a subscription. */
export type Unlisten = () => void;

/** Result of a sidecar run that was awaited to its end. */
export interface ChildOutput {
  code: number | null;
  signal: number | null;
  stdout: string;
  stderr: string;
}

/** Callbacks of a spawned sidecar; stdout/stderr arrive as text chunks as they come. */
export interface SpawnHandlers {
  stdout?: (chunk: string) => void;
  stderr?: (chunk: string) => void;
  close?: (exit: { code: number | null; signal: number | null }) => void;
  error?: (error: string) => void;
}

/** A running sidecar process. */
export interface ChildProcess {
  readonly pid: number;
  kill(): Promise<void>;
}

export interface Sidecar {
  /** Runs `program` (a declared sidecar such as SIDECAR_ADB) with `args` and waits for its end. */
  execute(program: string, args: string[]): Promise<ChildOutput>;
  /** Starts `program` with `args`; events go to `handlers` until it closes. */
  spawn(program: string, args: string[], handlers: SpawnHandlers): Promise<ChildProcess>;
}

/** Operating-system facts (text as the shell reports them, e.g. "x86_64", "linux", "Linux"). */
export interface OsFacts {
  arch(): Promise<string>;
  platform(): Promise<string>;
  type(): Promise<string>;
  version(): Promise<string>;
}

export interface ShellWindow {
  /** Label of the window this page runs in ("main" or "splashscreen"). */
  readonly label: string;
  minimize(): Promise<void>;
  toggleMaximize(): Promise<void>;
  close(): Promise<void>;
  /** Starts moving the window with the pointer (called on mousedown in the drag region). */
  startDragging(): Promise<void>;
  /** Calls `handler(focused)` whenever the window gains or loses the focus. */
  onFocusChanged(handler: (focused: boolean) => void): Promise<Unlisten>;
}

export interface Shell {
  /** Calls an application command; resolves with its JSON reply, rejects with its error. */
  invoke<T = unknown>(command: string, args?: Record<string, unknown>): Promise<T>;
  /** Subscribes to an event sent to every window; the handler gets the decoded payload. */
  listen<T = unknown>(event: string, handler: (payload: T) => void): Promise<Unlisten>;
  /** Sends an event to every window and to native listeners. */
  emit(event: string, payload?: unknown): Promise<void>;
  sidecar: Sidecar;
  os: OsFacts;
  clipboard: { writeText(text: string): Promise<void>; readText(): Promise<string> };
  window: ShellWindow;
  /** Opens an address in the system's default browser. */
  openUrl(url: string): Promise<void>;
}
