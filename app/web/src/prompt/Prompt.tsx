// The connect prompt: a bubble that offers to connect a coding app and follows the connection's
// steps as the shell's prompt moves them.
import { useLayoutEffect, useRef } from "preact/hooks";
import { signal } from "@preact/signals";
import { ProductMark, commands, invoke, listen, openTabKey, storageSet } from "../kit/kit";
import { useChecked, useStyleProperty } from "../kit/input";
import type { PromptView } from "../kit/types";

const params = new URLSearchParams(location.search);
const arrowParam = params.get("arrow");
export const arrow: "up" | "down" | null = arrowParam === "up" || arrowParam === "down" ? arrowParam : null;
function numberParam(raw: string | null): number {
  if (raw === null || raw.trim() === "") return NaN;
  return Number(raw);
}

const view = signal<PromptView | null>(null);
const menuOpen = signal(false);
const dontAsk = signal(false);
const busy = signal(false);
const pointer = signal(numberParam(params.get("at")));
let refreshNumber = 0;

async function refresh(): Promise<void> {
  const n = ++refreshNumber;
  const previousApp = view.peek()?.app ?? null;
  let next: PromptView | null;
  try {
    next = await invoke<PromptView | null>("prompt_view");
  } catch {
    return;
  }
  if (n !== refreshNumber) return;
  view.value = next;
  if (next && next.app !== previousApp) dontAsk.value = next.dont_ask;
  if (next && next.step !== "invite") menuOpen.value = false;
}

/** Runs a command unless one is under way; the flag stays set until it answers or fails. */
async function guarded(cmd: string, args?: Record<string, unknown>): Promise<void> {
  if (busy.peek()) return;
  busy.value = true;
  try {
    await invoke(cmd, args);
  } catch {
    // The next prompt-changed brings the view up to date.
  } finally {
    busy.value = false;
  }
}

function close(): void {
  invoke("prompt_close", { dontAsk: dontAsk.peek() }).catch(() => undefined);
}

function openVurn(tab = "apps"): void {
  storageSet(openTabKey, tab);
  commands.openPreferences().catch(() => undefined);
  close();
}

const connect = (lasts: string) => void guarded("prompt_connect", { lasts, dontAsk: dontAsk.peek() });

// --- logos ---------------------------------------------------------------------------------------

function Logo(props: { monogram: string | null }) {
  const initials = props.monogram;
  if (initials) {
    return (
      <span class="logo logo-tile" aria-hidden="true">
        {initials}
      </span>
    );
  }
  return (
    <span class="logo logo-mark">
      <ProductMark />
    </span>
  );
}

// --- texts ---------------------------------------------------------------------------------------

type Tone = "good" | "warn" | "bad" | null;
interface StepText {
  heading: string;
  body: string;
  context: string;
  tone: Tone;
}

export function stepText(v: PromptView): StepText {
  const name = v.name;
  const target = v.host ?? name;
  const lastsLabel = v.lasts === "session" ? "This session only" : "Always connect";
  switch (v.step) {
    case "connecting":
      return { heading: `Connecting ${name}…`, body: `Setting up your connection. You can keep using ${name}.`, context: lastsLabel, tone: null };
    case "connected":
      return v.lasts === "session"
        ? {
            heading: "Connected for this session",
            body: `${name} will use Tessaryn until this session ends. Its next launch uses your normal setup.`,
            context: lastsLabel,
            tone: "good",
          }
        : { heading: `${name} is connected`, body: "Your model requests now use this device's Tessaryn setup.", context: lastsLabel, tone: "good" };
    case "settings_saved":
      return {
        heading: "Settings saved",
        body: `${name} uses Tessaryn from its next request. This shows Connected once it does.`,
        context: lastsLabel,
        tone: null,
      };
    case "failed":
      return {
        heading: `Couldn't connect ${name}`,
        body: `Your ${name} setup is unchanged. Try again, or open Vurn for help.`,
        context: lastsLabel + " · Not connected",
        tone: "bad",
      };
    case "restart_needed":
      return {
        heading: "A restart is needed",
        body: `To connect, Vurn needs to save new settings. Save your work, then restart ${target} after continuing.`,
        context: "Always connect · Not saved yet",
        tone: "warn",
      };
    case "waiting_restart":
      return {
        heading: `Restart ${v.restart ?? target} to finish`,
        body: `The connection is saved, but not active yet. Save your work, then restart ${target}.`,
        context: "Always connect · Waiting for restart",
        tone: "warn",
      };
    case "restarting": {
      const app = v.restart ?? name;
      return {
        heading: `Restarting ${app}…`,
        body: `Vurn quits ${app} and opens it again with the connection. If it asks about unsaved work, answer it there.`,
        context: "Always connect · Restarting",
        tone: null,
      };
    }
    case "no_setup":
      return {
        heading: "Finish setting up Vurn",
        body: `No model or route is ready on this device. Finish setup, then try connecting ${name}.`,
        context: "Not connected",
        tone: "warn",
      };
    case "session_unavailable":
      return {
        heading: "Temporary connection unavailable",
        body: `Vurn can't safely connect just this running session. Your ${name} setup is unchanged.`,
        context: "This session only · Not connected",
        tone: "warn",
      };
    default:
      return {
        heading: "Connection needs attention",
        body: `Vurn couldn't confirm or undo the change. Open Vurn to check ${name} before trying again.`,
        context: "Connection status unknown",
        tone: "bad",
      };
  }
}

interface Action {
  label: string;
  run: () => void;
  disabled?: boolean;
}

function actions(v: PromptView): Action[] {
  const b = busy.value;
  const openApps = { label: "Open Vurn", run: () => openVurn("apps") };
  const closeAction = { label: "Close", run: close };
  const check = { label: "Check again", run: () => void guarded("prompt_check") };
  const back = { label: "Back", run: () => void guarded("prompt_back"), disabled: b };
  switch (v.step) {
    case "connecting":
      return [openApps, closeAction];
    case "connected":
    case "settings_saved":
      return [openApps, { label: "Done", run: close }];
    case "failed":
      return [openApps, { label: "Retry", run: () => connect(v.lasts || "always"), disabled: b }];
    case "restart_needed":
      return [back, { label: "Save connection", run: () => void guarded("prompt_save"), disabled: b }];
    case "waiting_restart":
      return v.restart
        ? [closeAction, check, { label: "Restart now", run: () => void guarded("prompt_restart"), disabled: b }]
        : [check, closeAction];
    case "restarting":
      return [closeAction];
    case "no_setup":
      return [closeAction, { label: "Open Vurn", run: () => openVurn("models") }];
    case "session_unavailable":
      return [back, openApps];
    default:
      return [closeAction, openApps];
  }
}

/** The action row's buttons, the last one in the primary style. */
function ActionRow(props: { actions: Action[] }) {
  const last = props.actions.length - 1;
  return (
    <div class="prompt-actions">
      {props.actions.map((a, i) => (
        <button type="button" key={a.label} class={i === last ? "primary" : undefined} disabled={a.disabled} onClick={a.run}>
          {a.label}
        </button>
      ))}
    </div>
  );
}

function Invite(props: { v: PromptView; shownName: string; menuButton: { current: HTMLButtonElement | null } }) {
  const { v, shownName } = props;
  const checkRef = useChecked(dontAsk.value);
  const firstItem = useRef<HTMLButtonElement>(null);
  const wasOpen = useRef(false);
  useLayoutEffect(() => {
    if (menuOpen.value && !wasOpen.current) firstItem.current?.focus();
    wasOpen.current = menuOpen.value;
  });
  const b = busy.value;
  return (
    <>
      <div class="prompt-head">
        <Logo monogram={v.monogram} />
        <div>
          <h1 tabIndex={-1}>{`Connect ${shownName} to Tessaryn?`}</h1>
          <p class="quiet">{`Use your Tessaryn models and backups in ${v.name}.`}</p>
          {v.host && <p class="quiet">{`This also changes the settings the ${v.name} CLI uses.`}</p>}
        </div>
      </div>
      <label class="dont-ask">
        <input type="checkbox" ref={checkRef} onChange={(ev) => (dontAsk.value = (ev.currentTarget as HTMLInputElement).checked)} />
        {`Don't ask again for ${v.name}`}
      </label>
      <div class="prompt-actions">
        <button type="button" disabled={b} onClick={() => void guarded("prompt_not_now", { dontAsk: dontAsk.peek() })}>
          Not now
        </button>
        {v.session ? (
          <span class="split">
            <button type="button" class="primary" disabled={b} onClick={() => connect("always")}>
              Always connect
            </button>
            <button
              type="button"
              class="primary split-more"
              ref={(el) => {
                props.menuButton.current = el;
              }}
              disabled={b}
              aria-label="Other ways to connect"
              aria-haspopup="menu"
              aria-expanded={menuOpen.value}
              onClick={() => (menuOpen.value = !menuOpen.value)}
            >
              ▾
            </button>
          </span>
        ) : (
          <button type="button" class="primary" disabled={b} onClick={() => connect("always")}>
            Always connect
          </button>
        )}
      </div>
      {menuOpen.value && v.session && (
        <div class="prompt-menu" role="menu">
          <button type="button" role="menuitem" ref={firstItem} onClick={() => connect("session")}>
            Connect for this session
            <span class="quiet">{`Only for this ${v.name} session`}</span>
          </button>
        </div>
      )}
    </>
  );
}

function StepView(props: { v: PromptView }) {
  const { v } = props;
  const t = stepText(v);
  const showReason = (v.step === "failed" || v.step === "waiting_restart") && !!v.reason;
  return (
    <>
      <div class="prompt-head">
        <Logo monogram={v.monogram} />
        <div>
          <h1 tabIndex={-1} aria-live="polite">
            {t.heading}
          </h1>
          <p class="quiet">{t.body}</p>
          {(v.step === "connecting" || v.step === "restarting") && (
            <progress aria-label={v.step === "connecting" ? "Connecting" : "Restarting"} />
          )}
          <p class={t.tone ? `context tone-${t.tone}` : "context"}>{t.context}</p>
          {showReason && <p class="context">{v.reason}</p>}
        </div>
      </div>
      <ActionRow actions={actions(v)} />
    </>
  );
}

function Bubble(props: { v: PromptView }) {
  const { v } = props;
  const shownName = v.host ? `${v.name} in ${v.host}` : v.name;
  const showPointer = arrow !== null && Number.isFinite(pointer.value);
  const bubble = useStyleProperty<HTMLElement>("--at", Number.isFinite(pointer.value) ? `${pointer.value}px` : null);
  const menuButton = useRef<HTMLButtonElement | null>(null);

  // The bubble's height reaches the shell at once and then at most once per animation frame.
  // A change to the card's elements, attributes or text asks for that frame itself, as a resize
  // does: WebKit can hold back the rendering update a change of style asks for, and with it the
  // resize's report, for as long as something reads the page's layout again and again (seconds),
  // while it serves an animation frame at once.
  useLayoutEffect(() => {
    const el = bubble.current!;
    let frame = 0;
    const fit = () => {
      invoke("bubble_fit", { height: Math.ceil(el.getBoundingClientRect().height) }).catch(() => undefined);
    };
    const fitNextFrame = () => {
      cancelAnimationFrame(frame);
      frame = requestAnimationFrame(fit);
    };
    fit();
    const resized = new ResizeObserver(fitNextFrame);
    resized.observe(el);
    const changed = new MutationObserver(fitNextFrame);
    changed.observe(el, { attributes: true, characterData: true, childList: true, subtree: true });
    return () => {
      cancelAnimationFrame(frame);
      resized.disconnect();
      changed.disconnect();
    };
  }, []);

  // Escape closes the menu, or else the prompt.
  useLayoutEffect(() => {
    const onKey = (ev: KeyboardEvent) => {
      if (ev.key !== "Escape") return;
      ev.preventDefault();
      if (menuOpen.peek()) {
        menuOpen.value = false;
        menuButton.current?.focus();
      } else {
        close();
      }
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, []);

  // A new step takes the focus to its heading, unless something in the page holds it.
  const lastStep = useRef<string | null>(null);
  useLayoutEffect(() => {
    if (!v.step || v.step === lastStep.current) return;
    lastStep.current = v.step;
    const active = document.activeElement;
    if ((active === null || active === document.body) && document.hasFocus()) {
      bubble.current?.querySelector<HTMLElement>("h1")?.focus();
    }
  }, [v.step]);

  return (
    <section class="bubble" aria-label={`Connect ${shownName} to Tessaryn`} ref={bubble}>
      {showPointer && <span class={`pointer pointer-${arrow}`} aria-hidden="true" />}
      <div class="bubble-content">
        {v.step === "invite" ? <Invite v={v} shownName={shownName} menuButton={menuButton} /> : <StepView v={v} />}
      </div>
    </section>
  );
}

export function PromptPage() {
  useLayoutEffect(() => {
    const changed = listen("prompt-changed", () => void refresh());
    changed.ready.then(() => refresh());
    // Nothing sends it today, but a new pointer position would move the pointer.
    const moved = listen("bubble-arrow", (payload) => {
      if (typeof payload === "number") pointer.value = payload;
    });
    return () => {
      changed.stop();
      moved.stop();
    };
  }, []);
  const v = view.value;
  const outer = arrow ? `prompt-outer arrow-${arrow}` : "prompt-outer";
  return <div class={outer}>{v && <Bubble v={v} key={v.app} />}</div>;
}
