// The Connected apps tab: the coding apps Vurn can point at its local API.
import { useLayoutEffect, useMemo, useRef } from "preact/hooks";
import { useSignal } from "@preact/signals";
import { BusySet, Hidden, ProblemLine, commands, copyText, errorText, notify, withBusyKey } from "../kit/kit";
import type { StatusSnapshot, ToolChangeReport, ToolView } from "../kit/types";
import { modelDisplayName, modelServesApps, routeModel } from "../words/words";
import * as F from "./frame";

interface Report {
  app: string;
  info: string[];
  notes: string[];
}

const firstWords = (text: string) => text.split(" ").slice(0, 3).join(" ");
/** The agent's clause ("port 8100 is held by another program; …") as a sentence's start. */
const capitalised = (text: string) => text.charAt(0).toUpperCase() + text.slice(1);
/** Its first part alone ("Port 8100 is held by another program"), for a status line. */
const firstClause = (text: string) => capitalised(text.split(";")[0]!);

interface AppsCtx {
  busy: BusySet;
  disconnecting: BusySet;
  servedAliases: string[];
  modelServes: boolean;
  gatewayTaken: boolean;
  /** Why this app can't reach the agent although a model serves apps: the agent's one reason. */
  portProblem: (t: ToolView) => string | null;
  /** The reason the box above the list gives already (every app's, the local API's port). */
  boxedProblem: string | null;
  aliasName: (alias: string) => string;
  isOn: (t: ToolView) => boolean;
  run: (t: ToolView, action: () => Promise<ToolChangeReport | null>) => Promise<boolean>;
  disconnect: (t: ToolView) => Promise<void>;
  lastReport: { value: Report | null };
}

/** Whether this app gets answers now: a Claude app also needs the Claude gateway (its port and its way to the local API). */
function servesApp(c: AppsCtx, t: ToolView): boolean {
  return c.modelServes && !(t.id === "claude" && c.gatewayTaken);
}

function statusLine(c: AppsCtx, t: ToolView): string {
  const { isOn } = c;
  const modelServes = servesApp(c, t);
  if (t.state === "paused") return `Waiting for a model to serve; ${t.name} uses its own models until then`;
  const port = c.portProblem(t);
  if (isOn(t) && !modelServes && port !== null) return "Connected · " + firstClause(port);
  if (isOn(t) && !modelServes) return "Connected · Waiting for a model to serve";
  if (t.summary !== "") return t.summary;
  if (t.state === "off") return t.installed ? "Not connected" : "Not found on this computer";
  return "Connected";
}

function ActionButton(props: { t: ToolView; c: AppsCtx }) {
  const { t } = props;
  const { busy, disconnecting, isOn, run, disconnect } = props.c;
  const modelServes = servesApp(props.c, t);
  const isBusy = busy.has(t.id);
  if (t.waiting_connect && t.state === "off") return null;
  if (t.waiting_disconnect) return null;
  let label: string;
  let primary = false;
  let onClick: () => void;
  let disabled = isBusy;
  let title: string | undefined;
  if (t.state === "paused") {
    label = "Turn off";
    onClick = () => void disconnect(t);
  } else if (isOn(t)) {
    label = disconnecting.has(t.id) ? "Disconnecting…" : "Disconnect";
    onClick = () => void disconnect(t);
  } else {
    label = isBusy ? "Connecting…" : "Connect";
    primary = true;
    onClick = () => void run(t, () => commands.connectTool(t.id, null));
    if (!modelServes) {
      disabled = true;
      const port = props.c.portProblem(t);
      title = port !== null ? capitalised(port) : "Start serving a model first";
    }
  }
  return (
    <button type="button" class={primary ? "action primary" : "action"} disabled={disabled} title={title} onClick={onClick}>
      {label}
      <Hidden>{" " + t.name}</Hidden>
    </button>
  );
}

function Picker(props: { t: ToolView; c: AppsCtx }) {
  const { t } = props;
  const { busy, servedAliases, aliasName, run } = props.c;
  const value = t.model !== null && servedAliases.includes(t.model) ? t.model : servedAliases[0]!;
  const ref = useRef<HTMLSelectElement>(null);
  useLayoutEffect(() => {
    if (ref.current && ref.current.value !== value) ref.current.value = value;
  });
  return (
    <label class="formfield">
      {"Model for " + t.name}
      <select
        ref={ref}
        value={value}
        disabled={busy.has(t.id)}
        onChange={async (ev) => {
          const el = ev.currentTarget as HTMLSelectElement;
          const chosen = el.value;
          const done = await run(t, () => commands.connectTool(t.id, chosen));
          if (!done) el.value = value;
        }}
      >
        {servedAliases.map((a) => (
          <option value={a} key={a}>
            {aliasName(a)}
          </option>
        ))}
      </select>
    </label>
  );
}

function Row(props: { t: ToolView; c: AppsCtx }) {
  const { t, c } = props;
  const { busy, servedAliases, isOn, run, lastReport } = c;
  const modelServes = servesApp(c, t);
  const on = isOn(t);
  const report = lastReport.value?.app === t.id ? lastReport.value : null;
  const pendingHeads = t.pending.map(firstWords);
  const showPicker =
    t.picks_model && on && !t.waiting_disconnect && servedAliases.length > 1 && t.model !== routeModel;
  const good = t.state === "connected" && modelServes;
  // A reason of this app's own (the Claude gateway's port), which the box above doesn't give.
  const ownProblem = c.portProblem(t);
  const unboxed = ownProblem !== null && ownProblem !== c.boxedProblem ? ownProblem : null;
  return (
    <section class="app-row">
      <div class="app-main">
        <div>
          <h2>{t.name}</h2>
          <p class={good ? "app-status good" : "app-status"}>{statusLine(c, t)}</p>
        </div>
        <ActionButton t={t} c={c} />
      </div>
      {showPicker && <Picker t={t} c={c} />}
      {unboxed !== null && <p class="quiet port-problem">{capitalised(unboxed) + "."}</p>}
      {t.note && on && <p class="quiet">{t.note}</p>}
      {t.invitations_off && t.installed && !on && (
        <p class="quiet">
          {`Vurn doesn't offer to connect ${t.name} when it starts. `}
          <button
            type="button"
            class="text-button"
            disabled={busy.has(t.id)}
            onClick={() => void run(t, async () => (await commands.invitationsOn(t.id), null))}
          >
            Offer again
            <Hidden>{" for " + t.name}</Hidden>
          </button>
        </p>
      )}
      {t.pending.length > 0 && (
        <div class="note" role="status">
          <h3>A change is waiting</h3>
          {t.pending.map((p, i) => (
            <p key={i}>{p + "."}</p>
          ))}
          <button
            type="button"
            class="cancel-change"
            disabled={busy.has(t.id)}
            onClick={() => void run(t, async () => (await commands.cancelPendingTool(t.id), null))}
          >
            Cancel the change
          </button>
        </div>
      )}
      <div class="report" role="status">
        {report &&
          report.info
            .filter((line) => !pendingHeads.includes(firstWords(line)))
            .map((line, i) => (
              <p class="report-line" key={"i" + i}>
                {line}
              </p>
            ))}
        {report &&
          report.notes.map((line, i) => (
            <p class="report-line warn" key={"n" + i}>
              {line}
            </p>
          ))}
      </div>
    </section>
  );
}

/**
 * A model serves apps, but a port keeps every app from the agent: the agent's one reason, in place
 * of "Start a model first".
 */
function PortHeld(props: { problem: string }) {
  return (
    <div class="note" role="status">
      <h3>Apps can't reach Vurn</h3>
      <p>{capitalised(props.problem) + "."}</p>
    </div>
  );
}

/**
 * Why no app gets answers now, as the agent answered it (`serves_apps`): the model meant to serve
 * that couldn't load, in the words the Models tab shows for it, or the one not running yet, or no
 * model at all.
 */
function NoModelServes(props: { s: StatusSnapshot }) {
  const meant = props.s.models.filter((m) => m.installed && m.serving && m.settings != null);
  const failed = meant.find((m) => m.state === "failed");
  let title = "Start a model first";
  let line = <p>Apps connect to a model Vurn is serving.</p>;
  if (failed) {
    title = modelDisplayName(failed) + " couldn't load";
    line = (
      <>
        <ProblemLine
          said={failed.load_problem ?? "It couldn't load on this computer."}
          detail={failed.load_error ?? ""}
          lineClass=""
        />
        <p>Apps get answers once it loads.</p>
      </>
    );
  } else if (meant.length > 0) {
    title = modelDisplayName(meant[0]!) + " doesn't answer apps yet";
    line = <p>Apps get answers once it serves.</p>;
  }
  return (
    <div class="note">
      <h3>{title}</h3>
      {line}
      <button type="button" onClick={() => F.switchTab("models")}>
        Go to models
      </button>
    </div>
  );
}

export function AppsTab() {
  const busy = useMemo(() => new BusySet(), []);
  const disconnecting = useMemo(() => new BusySet(), []);
  const actionError = useSignal<string | null>(null);
  const lastReport = useSignal<Report | null>(null);
  const reportTimer = useRef<ReturnType<typeof setTimeout> | undefined>(undefined);
  useLayoutEffect(() => () => clearTimeout(reportTimer.current), []);

  const s = F.snapshot.value!;
  const list = F.tools.value;
  const servedAliases = s.models.filter(modelServesApps).map((m) => m.alias as string);
  // The agent's own answer, the one the connect prompt and `tessaryn connect` go by.
  const modelServes = s.serves_apps === true;
  const aliasName = (alias: string) => {
    const m = s.models.find((x) => x.alias === alias);
    return m ? modelDisplayName(m) : alias;
  };
  const localAddress = `http://${s.serve_ipv4_only ? "127.0.0.1" : "localhost"}:${s.serve_port}/v1`;
  const isOn = (t: ToolView) => t.state !== "off" && t.state !== "paused";
  const shown = list.filter((t) => t.state !== "off" || t.installed || t.waiting_connect);
  const others = list.filter((t) => !shown.includes(t));

  /** Runs one action for an app; true when it was done. */
  const run = async (t: ToolView, action: () => Promise<ToolChangeReport | null>): Promise<boolean> => {
    actionError.value = null;
    lastReport.value = null;
    clearTimeout(reportTimer.current);
    if (busy.has(t.id)) return false;
    let done = false;
    await withBusyKey(
      busy,
      t.id,
      async () => {
        try {
          const reply = await action();
          if (reply && reply.info.length + reply.notes.length > 0) {
            lastReport.value = { app: t.id, info: reply.info, notes: reply.notes };
            reportTimer.current = setTimeout(() => (lastReport.value = null), 20_000);
          }
          done = true;
        } catch (e) {
          actionError.value = `${t.name}: ${errorText(e)}`;
        }
      },
      F.reloadTools,
    );
    return done;
  };

  const disconnect = async (t: ToolView) => {
    disconnecting.add(t.id);
    try {
      await run(t, () => commands.disconnectTool(t.id));
    } finally {
      disconnecting.delete(t.id);
    }
  };

  const copyAddress = async () => {
    if (await copyText(localAddress)) notify("Address copied");
    else notify("The address: " + localAddress);
  };

  // Its port held by another program, or no way to the local API: no Claude app is served.
  const gatewayTaken = s.claude_gateway_taken != null || s.claude_gateway_cut_off === true;
  const boxedProblem = s.apps_port_problem ?? null;
  const localApiProblem = s.local_api_problem ?? null;
  const c: AppsCtx = {
    busy,
    disconnecting,
    servedAliases,
    modelServes,
    gatewayTaken,
    portProblem: (t) => (t.id === "claude" ? (s.claude_port_problem ?? null) : boxedProblem),
    boxedProblem,
    aliasName,
    isOn,
    run,
    disconnect,
    lastReport,
  };
  let body;
  let portBoxShown = false;
  if (F.toolsLoading.value && list.length === 0) body = <p class="quiet">Looking for apps on this computer…</p>;
  else if (F.toolsError.value !== null && list.length === 0) {
    body = (
      <div class="note" role="alert">
        <h3>Couldn't read the apps on this computer</h3>
        <p>{F.toolsError.value}</p>
        <button type="button" onClick={() => void F.reloadTools()}>
          Try again
        </button>
      </div>
    );
  } else if (list.length === 0) body = <p class="quiet">This build of Vurn connects no apps.</p>;
  else {
    portBoxShown = !modelServes && boxedProblem !== null;
    body = (
      <>
        {!modelServes && (boxedProblem !== null ? <PortHeld problem={boxedProblem} /> : <NoModelServes s={s} />)}
        {shown.map((t) => (
          <Row key={t.id} t={t} c={c} />
        ))}
        {others.length > 0 && (
          <details class="other-apps">
            <summary>{`Other supported apps (${others.length} not found on this computer)`}</summary>
            {others.map((t) => (
              <Row key={t.id} t={t} c={c} />
            ))}
          </details>
        )}
        {F.toolsError.value !== null && (
          <p class="error" role="alert">
            {"Couldn't refresh the apps: " + F.toolsError.value}
          </p>
        )}
        {actionError.value !== null && (
          <p class="error" role="alert">
            {actionError.value}
          </p>
        )}
      </>
    );
  }

  return (
    <div class="tab">
      <div class="tab-head">
        <h1 tabIndex={-1}>Connected apps</h1>
        <p>Use your models in the apps you already have.</p>
      </div>
      {body}
      <div class="note connect-yourself">
        <h3>Connect another app yourself</h3>
        {/* While the local API isn't the agent's at its port, an app given the address reaches nobody of
            ours: the agent's reason in its place, what to do only where the note above doesn't say it. */}
        {localApiProblem !== null ? (
          <p class="api-unreached" role="status">
            {"No app reaches Vurn's local address now: " +
              (portBoxShown ? localApiProblem.split(";")[0]! : localApiProblem) +
              "."}
          </p>
        ) : (
          <>
            <p>
              Use this address for every model on this computer, and choose the model by the Model ID shown under it
              in Models. Vurn loads the model a request asks for.
            </p>
            <div class="inline">
              <span class="code">{localAddress}</span>
              <button type="button" class="text-button" onClick={() => void copyAddress()}>
                Copy address
              </button>
            </div>
          </>
        )}
      </div>
    </div>
  );
}
