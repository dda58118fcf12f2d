// The Settings tab: start at login, the theme, the device's details, logs and uninstalling.
import { useLayoutEffect, useRef } from "preact/hooks";
import { useSignal } from "@preact/signals";
import { Hidden, PRODUCT, ProblemLine, ask, commands, copyText, errorText, notify, useWhenVisible } from "../kit/kit";
import { useChecked } from "../kit/input";
import type { GpuView, Health } from "../kit/types";
import { deviceDisplayName, formatBytesDecimal } from "../words/words";
import * as F from "./frame";
import { UpdateToldLine } from "./Update";

const THEMES = [
  { value: "system", label: "System" },
  { value: "light", label: "Light" },
  { value: "dark", label: "Dark" },
];

export function channelLabel(channel: string): string {
  const c = channel.toLowerCase();
  if (c === "" || c === "prod") return "";
  return c.charAt(0).toUpperCase() + c.slice(1);
}

export function gpuText(gpus: GpuView[] | undefined): string | null {
  if (!gpus) return null;
  if (gpus.length === 0) return "None, models run on the CPU";
  return gpus.map((g) => `${g.name}, ${formatBytesDecimal(g.free_bytes)} free`).join("; ");
}

/** A sentence compared as its words: case and the full stop aside. */
const sameWords = (a: string) => a.toLowerCase().replace(/\.$/, "");

/**
 * The recent problems one line per condition: each sentence once, in the order first met, with its
 * times added up and the latest log line behind its Details; a sentence that says what one of
 * the agent's conditions says is left to that condition. At most five lines.
 */
export function recentProblemLines(h: Health): { said: string; detail: string; count: number; error: boolean }[] {
  const conditions = new Set(h.conditions.map(sameWords));
  const lines: { said: string; detail: string; count: number; error: boolean }[] = [];
  for (const p of h.recent) {
    const said = p.summary ?? p.message;
    if (conditions.has(sameWords(said))) continue;
    const same = lines.find((l) => sameWords(l.said) === sameWords(said));
    if (same) {
      same.count += p.count;
      same.error ||= p.severity === "error";
      continue;
    }
    lines.push({ said, detail: p.message, count: p.count, error: p.severity === "error" });
  }
  return lines.slice(0, 5);
}

function healthText(h: Health): string {
  return h.verdict === "healthy" ? "No problems" : h.verdict === "warnings" ? "Warnings" : "Problems";
}

export function SettingsTab() {
  const startAtLogin = useSignal<boolean | null>(null);
  const loginError = useSignal<string | null>(null);
  const loginBusy = useSignal(false);
  const theme = useSignal("system");
  const diagnostics = useSignal<{ ok: boolean; text: string } | null>(null);
  const group = useRef<HTMLDivElement>(null);
  const loginRef = useChecked(startAtLogin.value === true);

  // Read on mount and each time the window shows again; of overlapping reads the latest wins.
  const reads = useRef(0);
  const read = () => {
    const n = ++reads.current;
    commands.runAtLogin().then(
      (on) => {
        if (n !== reads.current) return;
        startAtLogin.value = on;
        loginError.value = null;
      },
      (e) => {
        if (n !== reads.current) return;
        startAtLogin.value = null;
        loginError.value = errorText(e);
      },
    );
    commands.getTheme().then(
      (t) => {
        if (n === reads.current) theme.value = t;
      },
      () => undefined,
    );
  };
  useLayoutEffect(read, []);
  useWhenVisible(read);

  const changeLogin = async (enabled: boolean) => {
    loginBusy.value = true;
    try {
      await commands.setRunAtLogin(enabled);
      startAtLogin.value = enabled;
    } catch (e) {
      startAtLogin.value = !enabled;
      notify("Couldn't change it: " + errorText(e));
    } finally {
      loginBusy.value = false;
    }
  };

  const chooseTheme = (value: string) => {
    const before = theme.peek();
    theme.value = value;
    commands.setTheme(value).catch((e) => {
      theme.value = before;
      notify("Couldn't change the appearance: " + errorText(e));
    });
  };

  const onThemeKey = (ev: KeyboardEvent, value: string) => {
    const i = THEMES.findIndex((t) => t.value === value);
    let next: number;
    if (ev.key === "ArrowRight" || ev.key === "ArrowDown") next = (i + 1) % THEMES.length;
    else if (ev.key === "ArrowLeft" || ev.key === "ArrowUp") next = (i + THEMES.length - 1) % THEMES.length;
    else return;
    ev.preventDefault();
    const choice = THEMES[next]!.value;
    chooseTheme(choice);
    queueMicrotask(() =>
      group.current?.querySelector<HTMLButtonElement>(`[data-value="${choice}"]`)?.focus(),
    );
  };

  const saveDiagnostics = () => {
    diagnostics.value = null;
    commands.saveDiagnostics().then(
      (path) => (diagnostics.value = { ok: true, text: "Saved to " + path }),
      (e) => (diagnostics.value = { ok: false, text: "Couldn't save diagnostics: " + errorText(e) }),
    );
  };

  const uninstall = () =>
    ask({
      title: `Uninstall ${PRODUCT}?`,
      copy:
        `This removes ${PRODUCT} from this device and deregisters it from Brennix. Downloaded models are deleted. ` +
        "Connected apps go back to their own settings; restart any Claude Code or Codex session that's open.",
      action: `Uninstall ${PRODUCT}`,
      danger: true,
      run: () => commands.uninstall().catch((e) => notify("Couldn't uninstall: " + errorText(e))),
    });

  const s = F.snapshot.value!;
  const device = s.device;
  const channel = channelLabel(__RELEASE_CHANNEL__);
  const versionText =
    `${s.version} · ${s.edition === "desktop" ? "Desktop" : s.edition}` + (channel ? ` · ${channel}` : "") + " ";
  const gpus = gpuText(s.gpus);
  const health = s.health;

  const copyId = async () => {
    if (!device) return;
    if (await copyText(device.device_id)) notify("Device ID copied");
    else notify("Device ID: " + device.device_id);
  };

  return (
    <div class="tab">
      <div class="tab-head">
        <h1 tabIndex={-1}>Settings</h1>
        <p>How Tessaryn Vurn runs on this computer.</p>
      </div>
      <label class="settings-row">
        <span class="row-text">
          <b>Start at login</b>
          <span class="row-description">Open Tessaryn Vurn when you sign in to this computer.</span>
          {loginError.value !== null && <span class="quiet row-error">{loginError.value}</span>}
        </span>
        <input
          type="checkbox"
          ref={loginRef}
          disabled={loginBusy.value || startAtLogin.value === null}
          onChange={(ev) => void changeLogin((ev.currentTarget as HTMLInputElement).checked)}
        />
      </label>
      <div class="settings-row">
        <span class="row-text">
          <b id="appearance-title">Appearance</b>
          <span class="row-description" id="appearance-description">
            Match your desktop, or choose a theme.
          </span>
        </span>
        <div
          class="segmented"
          role="radiogroup"
          aria-labelledby="appearance-title"
          aria-describedby="appearance-description"
          ref={group}
        >
          {THEMES.map((t) => (
            <button
              type="button"
              role="radio"
              key={t.value}
              data-value={t.value}
              aria-checked={theme.value === t.value}
              tabIndex={theme.value === t.value ? 0 : -1}
              onClick={() => chooseTheme(t.value)}
              onKeyDown={(ev) => onThemeKey(ev, t.value)}
            >
              {t.label}
            </button>
          ))}
        </div>
      </div>
      <details class="settings-section">
        <summary>Device details</summary>
        {device ? (
          <>
            <dl class="data">
              <div>
                <dt>Name</dt>
                <dd>{deviceDisplayName(device.device_id, device.name)}</dd>
              </div>
              <div>
                <dt>Device ID</dt>
                <dd>
                  <span class="code">{device.device_id}</span>
                  <button type="button" class="text-button copy" onClick={() => void copyId()}>
                    Copy
                    <Hidden> the device ID</Hidden>
                  </button>
                </dd>
              </div>
              <div>
                <dt>Version</dt>
                <dd>
                  {versionText}
                  {s.update_available && (
                    <button
                      type="button"
                      class="update-button"
                      disabled={F.updating.value}
                      onClick={() => F.applyUpdate("settings")}
                    >
                      {F.updating.value ? "Updating…" : "Update to " + s.update_available}
                    </button>
                  )}
                  <UpdateToldLine from="settings" />
                </dd>
              </div>
              <div>
                <dt>Brennix</dt>
                <dd>{s.transport_connected ? "Connected" : "Offline, reconnecting"}</dd>
              </div>
              <div>
                <dt>Local address</dt>
                {s.local_api_problem != null ? (
                  <dd>{"Not serving: " + s.local_api_problem.split(";")[0]}</dd>
                ) : (
                  <dd class="code">{`http://${s.serve_ipv4_only ? "127.0.0.1" : "localhost"}:${s.serve_port}/v1`}</dd>
                )}
              </div>
              {s.lan_api && (
                <div>
                  <dt>Network address</dt>
                  <dd class="code">{s.lan_api}</dd>
                </div>
              )}
              {gpus !== null && (
                <div>
                  <dt>GPU</dt>
                  <dd>{gpus}</dd>
                </div>
              )}
              {health && (
                <div>
                  <dt>Health</dt>
                  <dd class={health.verdict === "warnings" ? "warn" : health.verdict === "errors" ? "error" : undefined}>
                    {healthText(health)}
                  </dd>
                </div>
              )}
            </dl>
            {health && health.verdict !== "healthy" && (
              <div class="health-list">
                {health.conditions.map((c, i) => (
                  <p class="quiet" key={"c" + i}>
                    {c}
                  </p>
                ))}
                {recentProblemLines(health).map((p, i) => (
                  <ProblemLine
                    key={"p" + i}
                    lineClass={p.error ? "quiet error" : "quiet"}
                    said={p.said + (p.count > 1 ? ` (${p.count} times)` : "")}
                    detail={p.detail}
                  />
                ))}
              </div>
            )}
          </>
        ) : (
          <p class="quiet">This computer isn't registered yet.</p>
        )}
        <button type="button" class="text-button" onClick={() => commands.openControl().catch(() => undefined)}>
          Open Brennix
        </button>
      </details>
      <details class="settings-section">
        <summary>Logs and diagnostics</summary>
        <p class="quiet">For support: the logs folder, and a diagnostics file to send.</p>
        <div class="inline">
          <button type="button" onClick={() => commands.openLogs().catch(() => undefined)}>
            Open logs folder
          </button>
          <button type="button" onClick={saveDiagnostics}>
            Save diagnostics
          </button>
        </div>
        <p class={diagnostics.value && !diagnostics.value.ok ? "quiet error" : "quiet selectable"} role="status">
          {diagnostics.value?.text ?? ""}
        </p>
      </details>
      <details class="settings-section">
        <summary>Uninstall Tessaryn Vurn</summary>
        <p>Removes Vurn and its downloaded models from this computer, and this device from Brennix.</p>
        <button type="button" class="danger" onClick={uninstall}>
          Uninstall Tessaryn Vurn…
        </button>
      </details>
    </div>
  );
}
