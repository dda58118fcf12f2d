// How the setup page and the preferences window word a model's state, sizes, durations, devices
// and model files. Pure functions of their arguments.
import type { ModelView, ProgressView } from "../kit/types";

/** The model value of a connected app whose requests the routing policy places. */
export const routeModel = "route";

const GiB = 2 ** 30;
const MiB = 2 ** 20;

export function formatBytesDecimal(bytes: number): string {
  if (bytes >= 1e9) return `${(bytes / 1e9).toFixed(1)} GB`;
  return `${(bytes / 1e6).toFixed(1)} MB`;
}

export function formatGiB(bytes: number): string {
  return `${Math.round(bytes / GiB)} GB`;
}

export function formatSize(bytes: number): string {
  if (bytes >= GiB) return `${(bytes / GiB).toFixed(1)} GB`;
  // Rounded to megabytes a small size would read "0 MB".
  if (bytes >= MiB / 2 || bytes === 0) return `${Math.round(bytes / MiB)} MB`;
  return `${Math.max(1, Math.round(bytes / 1024))} KB`;
}

export function formatDuration(seconds: number): string {
  if (seconds < 60) return `${seconds} s`;
  const m = Math.ceil(seconds / 60);
  if (m < 60) return `${m} min`;
  return `${Math.floor(m / 60)} h ${m % 60} min`;
}

/** A context length: thousands from 1K, else the count itself ("256"), never "0K". */
export function formatTokens(tokens: number): string {
  if (tokens < 1024) return String(tokens);
  return `${Math.round(tokens / 1024)}K`;
}

export function formatAgo(ms: number): string {
  const minutes = Math.floor(ms / 60000);
  if (minutes < 60) return `${minutes} min ago`;
  return `${Math.floor(minutes / 60)} h ago`;
}

export function modelDisplayName(m: Pick<ModelView, "display_name" | "alias" | "model_name">): string {
  if (m.display_name != null) return m.display_name;
  if (m.alias != null) return m.alias;
  return m.model_name.replace(/\.gguf$/i, "");
}

export function deviceDisplayName(id: string, name: string | null | undefined): string {
  if (name) return name;
  return "node-" + id.slice(0, 4).toUpperCase();
}

export function shortHostName(host: string): string {
  const dot = host.indexOf(".");
  const first = dot < 0 ? host : host.slice(0, dot);
  return first === "" ? host : first;
}

const QUANT = /\b(?:I?Q\d+(?:_[A-Za-z0-9]+)*|BF16|F16|F32)\b/i;

export function quantLabel(fileName: string): string {
  const m = QUANT.exec(fileName);
  return m ? m[0].toUpperCase() : "gguf";
}

export function partlyOnCpu(m: ModelView): boolean {
  return (
    m.state === "loaded" &&
    m.layers_on_gpu != null &&
    m.layers != null &&
    m.layers_on_gpu < m.layers
  );
}

export function downloadStarted(m: ModelView): boolean {
  const p = m.progress;
  return p != null && (p.pct > 0 || (p.bytes_per_sec ?? 0) > 0);
}

export function progressText(p: ProgressView): string {
  if (!(p.pct > 0) && !((p.bytes_per_sec ?? 0) > 0)) return "Starting…";
  const parts = [`${p.pct}%`];
  if (p.bytes_per_sec) parts.push(`${formatBytesDecimal(p.bytes_per_sec)}/s`);
  if (p.eta_secs) parts.push(`${formatDuration(p.eta_secs)} left`);
  return parts.join(" · ");
}

export function loadProgressSuffix(m: ModelView, nowSecs: number): string {
  if (m.state_since == null) return "";
  const elapsed = Math.max(0, nowSecs - m.state_since);
  if (m.load_expected_secs) {
    return ` · about ${Math.min(99, Math.floor((elapsed / m.load_expected_secs) * 100))}%`;
  }
  return ` · ${Math.round(elapsed)} s`;
}

/** A time as the user reads it: local, two-digit hour and minute, in the page's locale. */
export function clockTime(unixSecs: number, locale?: string): string {
  return new Date(unixSecs * 1000).toLocaleTimeString(locale, { hour: "2-digit", minute: "2-digit" });
}

function backupLine(m: ModelView, nowSecs: number): string {
  switch (m.state) {
    case "starting":
      return "Backup · Getting ready…";
    case "loading":
      return "Backup · Loading into memory" + loadProgressSuffix(m, nowSecs);
    case "loaded":
      return "Backup · Loaded in memory";
    case "failed":
      return "Backup · Couldn't load";
    default:
      return "Backup · Loads when your first model can't answer";
  }
}

export function modelStatusLine(m: ModelView, nowSecs: number, locale?: string): string {
  if (m.progress) {
    return downloadStarted(m) ? "Downloading " + progressText(m.progress) : "Starting the download…";
  }
  if (!m.installed) {
    if (m.download_error != null) return "Download failed";
    if (m.retry_at != null) return "Download retries at " + clockTime(Math.ceil(m.retry_at / 60) * 60, locale);
    return "Not downloaded";
  }
  if (!m.serving) return m.backup ? backupLine(m, nowSecs) : "Downloaded · Not serving";
  switch (m.state) {
    case "starting":
      return "Starting serving…";
    case "loading":
      return "Ready to serve · Loading into memory" + loadProgressSuffix(m, nowSecs);
    case "loaded":
      return partlyOnCpu(m) ? "Ready to serve · Loaded, partly on the CPU" : "Ready to serve · Loaded in memory";
    case "failed":
      return "Ready to serve · Couldn't load";
    case "idle":
      return m.settings?.keep_loaded
        ? "Ready to serve · Keep loaded requested"
        : "Ready to serve · Loads on its first request";
    default:
      return "Ready to serve";
  }
}

/**
 * Under the status line of a model whose new file a deploy brings in place of the one that served:
 * that nothing serves under its name until that file is in, or, once its download failed, that it
 * isn't served (the line below it says how to serve it again). Null for any other model.
 */
export function replacementLine(m: ModelView): string | null {
  if (!m.replacing || m.installed) return null;
  return m.download_error != null && !m.progress
    ? "Not served: its new file didn't download."
    : "Being replaced: not served until its new file is in.";
}

/** A model whose requests apps reach, as the agent counts one: serving, listed by the engine (its context known or not), not failed. */
export function modelServesApps(m: ModelView): boolean {
  return (
    m.serving &&
    !!m.alias &&
    m.state !== "failed" &&
    (m.context != null || ["idle", "loading", "loaded"].includes(m.state ?? ""))
  );
}

/**
 * The model's status line, and while a port keeps every app from the agent (`appsPortProblem`, the
 * agent's reason) what `tessaryn status` adds for a model that would serve them: that no app reaches
 * it, and why.
 */
export function modelLineWithReach(m: ModelView, nowSecs: number, appsPortProblem: string | null | undefined): string {
  const line = modelStatusLine(m, nowSecs);
  if (appsPortProblem == null || !modelServesApps(m)) return line;
  return line + " · No app reaches it: " + appsPortProblem.split(";")[0]!;
}

export type Tone = "good" | "busy" | "bad" | "off";

export function statusTone(m: ModelView): Tone {
  if ((m.serving || m.backup) && m.state === "failed") return "bad";
  if (m.serving && m.state !== "starting") return "good";
  if (m.progress || (m.serving && m.state === "starting")) return "busy";
  return "off";
}
