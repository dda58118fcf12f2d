// The kit every page shares: command wrappers, the status subscription, notices, the confirmation
// store, theme handling, the product mark and the busy-key guard.
import { render, type ComponentChild } from "preact";
import { useLayoutEffect, useState } from "preact/hooks";
import { signal, type Signal } from "@preact/signals";
import { invoke, listen } from "./bridge";
import { MARK_DARK, MARK_LIGHT } from "./mark";
import type {
  CatalogEntry,
  ContextChoices,
  ModelSettings,
  SignInCode,
  StatusSnapshot,
  ToolChangeReport,
  ToolView,
  UpdateAnswer,
} from "./types";

export { errorText, invoke, listen } from "./bridge";

/** The one-shot request, in local storage, for the tab the preferences window opens on. */
export const openTabKey = "tessaryn.openTab";

export const PRODUCT = "Tessaryn Vurn";

/** One method per page command of the setup page and the preferences window. */
export const commands = {
  status: () => invoke<StatusSnapshot>("status"),
  setServing: (pipelineId: string, serve: boolean) => invoke<null>("set_serving", { pipelineId, serve }),
  removeModel: (pipelineId: string) => invoke<null>("remove_model", { pipelineId }),
  modelContextChoices: (pipelineId: string) =>
    invoke<ContextChoices | null>("model_context_choices", { pipelineId }),
  setModelSettings: (pipelineId: string, settings: ModelSettings) =>
    invoke<null>("set_model_settings", { pipelineId, settings }),
  cancelDownload: (pipelineId: string) => invoke<null>("cancel_download", { pipelineId }),
  openControl: () => invoke<null>("open_control"),
  openControlRouting: (intent: string) => invoke<null>("open_control_routing", { intent }),
  openLogs: () => invoke<null>("open_logs"),
  saveDiagnostics: () => invoke<string>("save_diagnostics"),
  openSetup: () => invoke<null>("open_setup"),
  openPreferences: () => invoke<null>("open_preferences"),
  getTheme: () => invoke<string>("get_theme"),
  setTheme: (theme: string) => invoke<null>("set_theme", { theme }),
  openVerification: (url: string) => invoke<null>("open_verification", { url }),
  finishSetup: () => invoke<null>("finish_setup"),
  setupOpened: () => invoke<null>("setup_opened"),
  setupPathSelected: (path: string) => invoke<null>("setup_path_selected", { path }),
  setupLeft: (deferred: boolean) => invoke<null>("setup_left", { deferred }),
  applyUpdate: () => invoke<UpdateAnswer>("apply_update"),
  runAtLogin: () => invoke<boolean>("run_at_login"),
  setRunAtLogin: (enabled: boolean) => invoke<null>("set_run_at_login", { enabled }),
  uninstall: () => invoke<null>("uninstall_device"),
  setupBegin: () => invoke<SignInCode>("setup_begin"),
  setupWait: () => invoke<unknown>("setup_wait"),
  catalog: () => invoke<CatalogEntry[]>("catalog"),
  requestDeploy: (modelId: string) => invoke<null>("request_deploy", { modelId }),
  tools: () => invoke<ToolView[]>("tools"),
  connectTool: (tool: string, model: string | null) =>
    invoke<ToolChangeReport | null>("connect_tool", { tool, model }),
  disconnectTool: (tool: string) => invoke<ToolChangeReport | null>("disconnect_tool", { tool }),
  cancelPendingTool: (tool: string) => invoke<null>("cancel_pending_tool", { tool }),
  invitationsOn: (tool: string) => invoke<null>("invitations_on", { tool }),
};

/**
 * Hands the current snapshot and then every "status" event to `cb`, in the order they arrive. A
 * failure of the first read is ignored: the next event brings a snapshot. Returns the stop function.
 */
export function onStatus(cb: (s: StatusSnapshot) => void): () => void {
  const sub = listen("status", (payload) => cb(payload as StatusSnapshot));
  let stopped = false;
  commands.status().then(
    (s) => {
      if (!stopped) cb(s);
    },
    () => undefined,
  );
  return () => {
    stopped = true;
    sub.stop();
  };
}

export async function applyServing(pipelineId: string, serve: boolean): Promise<void> {
  await commands.setServing(pipelineId, serve);
}

// --- notices -------------------------------------------------------------------------------------

export const notice = { message: signal<string | null>(null) };
let noticeTimer: ReturnType<typeof setTimeout> | undefined;

/** Shows a notice for 4500 ms; a new one replaces it at once and starts its own 4500 ms. */
export function notify(text: string): void {
  if (noticeTimer !== undefined) clearTimeout(noticeTimer);
  notice.message.value = text;
  noticeTimer = setTimeout(() => {
    noticeTimer = undefined;
    notice.message.value = null;
  }, 4500);
}

export function Notice() {
  const message = notice.message.value;
  return (
    <div class="notice" role="status" hidden={message === null}>
      {message ?? ""}
    </div>
  );
}

// --- confirmations -------------------------------------------------------------------------------

export interface Question {
  title: string;
  copy: string;
  action: string;
  danger?: boolean;
  run: () => unknown;
}

export const confirmation = {
  asking: signal<Question | null>(null),
  close(): void {
    confirmation.asking.value = null;
  },
};

export function ask(q: Question): void {
  confirmation.asking.value = q;
}

// --- busy keys -----------------------------------------------------------------------------------

/** A reactive set of keys for which an operation runs. */
export class BusySet {
  readonly keys: Signal<ReadonlySet<string>> = signal(new Set<string>());
  has(key: string): boolean {
    return this.keys.value.has(key);
  }
  add(key: string): void {
    const next = new Set(this.keys.peek());
    next.add(key);
    this.keys.value = next;
  }
  delete(key: string): void {
    const next = new Set(this.keys.peek());
    next.delete(key);
    this.keys.value = next;
  }
}

/**
 * Runs `action` unless `key` is busy already, then `after` whatever the outcome, and only then
 * frees the key. A failure of the action reaches the caller after the key is free.
 */
export async function withBusyKey(
  busy: BusySet,
  key: string,
  action: () => Promise<unknown>,
  after?: () => Promise<unknown>,
): Promise<void> {
  if (busy.keys.peek().has(key)) return;
  busy.add(key);
  try {
    await action();
  } finally {
    try {
      if (after) await after();
    } finally {
      busy.delete(key);
    }
  }
}

export function pause(ms: number): Promise<void> {
  return new Promise((resolve) => setTimeout(resolve, ms));
}

// --- theme ---------------------------------------------------------------------------------------

/** A "theme" of "light" or "dark" in the page's address fixes the theme; else the desktop's holds. */
export function applyThemeFromAddress(): void {
  const theme = new URLSearchParams(location.search).get("theme");
  if (theme === "light" || theme === "dark") document.documentElement.dataset.theme = theme;
}

function currentlyDark(query: MediaQueryList): boolean {
  const theme = document.documentElement.getAttribute("data-theme");
  if (theme) return theme === "dark";
  return query.matches;
}

/** True while the page shows the dark theme; follows the attribute and the desktop's preference. */
export function useDarkMode(): boolean {
  const [on, setOn] = useState(false);
  useLayoutEffect(() => {
    const query = matchMedia("(prefers-color-scheme: dark)");
    const update = () => setOn(currentlyDark(query));
    update();
    query.addEventListener("change", update);
    const observer = new MutationObserver(update);
    observer.observe(document.documentElement, { attributes: true, attributeFilter: ["data-theme"] });
    return () => {
      query.removeEventListener("change", update);
      observer.disconnect();
    };
  }, []);
  return on;
}

export function ProductMark(props: { class?: string }) {
  const dark = useDarkMode();
  return <img class={props.class ?? "mark"} alt="" src={dark ? MARK_DARK : MARK_LIGHT} />;
}

export function Brand() {
  return (
    <div class="brand">
      <ProductMark />
      <span>{PRODUCT}</span>
    </div>
  );
}

// --- page facilities -----------------------------------------------------------------------------

export function storageGet(key: string): string | null {
  try {
    return localStorage.getItem(key);
  } catch {
    return null;
  }
}

export function storageSet(key: string, value: string): void {
  try {
    localStorage.setItem(key, value);
  } catch {
    // A refused write loses only the request it carried.
  }
}

export function storageRemove(key: string): void {
  try {
    localStorage.removeItem(key);
  } catch {
    // Nothing to do: the key stays and is read again later.
  }
}

/** Writes text to the clipboard; false when the web view refuses. */
export async function copyText(text: string): Promise<boolean> {
  try {
    await navigator.clipboard.writeText(text);
    return true;
  } catch {
    return false;
  }
}

/** Runs `cb` each time the document becomes visible again, while the component lives. */
export function useWhenVisible(cb: () => void): void {
  useLayoutEffect(() => {
    const onChange = () => {
      if (document.visibilityState === "visible") cb();
    };
    document.addEventListener("visibilitychange", onChange);
    return () => document.removeEventListener("visibilitychange", onChange);
  }, []);
}

/** Moves the focus to the first level-one heading within `scope` once the page has re-rendered. */
export function useFocusHeading(request: number, scope = "body"): void {
  useLayoutEffect(() => {
    if (request === 0) return;
    const h = document.querySelector<HTMLElement>(`${scope} h1`);
    h?.focus();
  }, [request]);
}

/** Mounts a page: the theme from the address first, then the root component into #app. */
export function mountPage(root: ComponentChild): void {
  applyThemeFromAddress();
  const el = document.getElementById("app");
  if (el) render(root, el);
}

export function Hidden(props: { children: ComponentChild }) {
  return <span class="visually-hidden">{props.children}</span>;
}

/** A sentence to go inside another one: without its closing full stop. */
export function clause(sentence: string): string {
  return sentence.endsWith(".") ? sentence.slice(0, -1) : sentence;
}

/**
 * A failure as a person reads it: the agent's short sentence, and its exact text behind a
 * "Details" disclosure that can be selected and copied. Without a sentence the exact text is the line.
 */
export function ProblemLine(props: {
  said?: string | null;
  detail: string;
  class?: string;
  lineClass?: string;
  role?: "status" | "alert";
}) {
  const said = props.said ?? props.detail;
  return (
    <div class={"problem" + (props.class ? " " + props.class : "")} role={props.role ?? "status"}>
      <p class={props.lineClass ?? "error"}>{said}</p>
      {!said.includes(props.detail) && (
        <details class="problem-details">
          <summary>Details</summary>
          <p class="code problem-detail">{props.detail}</p>
        </details>
      )}
    </div>
  );
}
