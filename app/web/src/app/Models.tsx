// The Models tab: the models on this device and the library's models not on it yet.
import type { JSX } from "preact";
import { useEffect, useLayoutEffect, useMemo, useRef } from "preact/hooks";
import { useSignal, type Signal } from "@preact/signals";
import {
  BusySet,
  Hidden,
  ProblemLine,
  applyServing,
  ask,
  commands,
  copyText,
  errorText,
  notify,
  pause,
  withBusyKey,
} from "../kit/kit";
import type { CatalogEntry, ModelView } from "../kit/types";
import {
  formatBytesDecimal,
  formatTokens,
  modelDisplayName,
  modelLineWithReach,
  modelStatusLine,
  partlyOnCpu,
  quantLabel,
  replacementLine,
  statusTone,
  useDeployRequests,
  type DeployTracker,
} from "../words/words";
import * as F from "./frame";
import { ModelSettingsPanel } from "./ModelSettings";

/**
 * A download cancelled from this tab: once its model has left the list, its place is kept by a
 * "Download cancelled" line of the same height, so that no other model's button moves under the
 * pointer that pressed Cancel, until the pointer leaves that place or, when it isn't there, for a
 * few seconds.
 */
interface CancelledPlace {
  id: string;
  name: string;
  view: "list" | "catalogue";
  index: number; // among the rows of its view when Cancel was pressed
  height: number; // of the row then, in CSS pixels
}

/** How long a cancelled download's place is kept while the pointer isn't on it. */
const keptPlaceMs = 4000;

interface Ctx {
  tracker: DeployTracker;
  servingBusy: BusySet;
  removalBusy: BusySet;
  cancelled: Signal<CancelledPlace[]>;
}

function dropPlace(ctx: Ctx, id: string) {
  if (ctx.cancelled.peek().some((c) => c.id === id)) ctx.cancelled.value = ctx.cancelled.peek().filter((c) => c.id !== id);
}

/** The place a cancelled download keeps in its view: the row's height, then its own timer and the pointer's way out. */
function KeptPlace(props: { ctx: Ctx; place: CancelledPlace }) {
  const { ctx, place } = props;
  const ref = useRef<HTMLDivElement>(null);
  useLayoutEffect(() => {
    const el = ref.current;
    if (!el) return;
    el.style.minHeight = `${place.height}px`;
    const gone = () => dropPlace(ctx, place.id);
    el.addEventListener("pointerleave", gone);
    const timer = setTimeout(() => {
      // The pointer on it still: it goes once the pointer leaves.
      if (!el.matches(":hover")) gone();
    }, keptPlaceMs);
    return () => {
      clearTimeout(timer);
      el.removeEventListener("pointerleave", gone);
    };
  }, []);
  const line = (
    <p class="model-status" role="status">
      Download cancelled
    </p>
  );
  if (place.view === "catalogue") {
    return (
      <div class="note cancelled-place" ref={ref}>
        <h3>{place.name}</h3>
        {line}
      </div>
    );
  }
  return (
    <section class="model cancelled-place" ref={ref}>
      <div class="model-name">
        <span class="dot tone-off" />
        <div>
          <h2>{place.name}</h2>
          {line}
        </div>
      </div>
    </section>
  );
}

/** The rows of a view with the places of its cancelled downloads kept where they were. */
function withKeptPlaces<T>(
  ctx: Ctx,
  view: CancelledPlace["view"],
  rows: T[],
  idOf: (row: T) => string,
  render: (row: T) => JSX.Element,
): JSX.Element[] {
  const out = rows.map(render);
  const present = new Set(rows.map(idOf));
  const places = ctx.cancelled.value
    .filter((c) => c.view === view && !present.has(c.id))
    .sort((a, b) => a.index - b.index);
  for (const place of places) {
    out.splice(Math.min(place.index, out.length), 0, <KeptPlace key={"cancelled:" + place.id} ctx={ctx} place={place} />);
  }
  return out;
}

function pendingRequest(t: DeployTracker, id: string): boolean {
  return t.requested(id) && !t.stalled(id);
}

async function copyModelId(alias: string | null) {
  const text = alias ?? "";
  if (await copyText(text)) notify("Model ID copied");
  else notify("Model ID: " + text);
}

function CopyButton(props: { alias: string | null; name: string }) {
  return (
    <button type="button" class="text-button copy" onClick={() => void copyModelId(props.alias)}>
      Copy
      <Hidden>{" the Model ID of " + props.name}</Hidden>
    </button>
  );
}

function toggleServing(ctx: Ctx, m: ModelView) {
  const serve = !m.serving;
  withBusyKey(ctx.servingBusy, m.pipeline_id, () => applyServing(m.pipeline_id, serve)).then(
    () => {
      if (!serve) notify("Serving stopped.");
    },
    (e) => notify(`Couldn't ${serve ? "start" : "stop"} serving: ${errorText(e)}`),
  );
}

/**
 * Cancels a model's download; `row` is the element of the row pressed, whose place is kept once
 * the model leaves the view.
 */
function cancelDownload(ctx: Ctx, m: ModelView, view: CancelledPlace["view"], row: Element | null) {
  const id = m.pipeline_id;
  if (!ctx.removalBusy.has(id) && row) {
    const rows = (F.snapshot.value?.models ?? []).filter((x) => view === "list" || x.progress);
    const place = {
      id,
      name: modelDisplayName(m),
      view,
      index: Math.max(0, rows.findIndex((x) => x.pipeline_id === id)),
      height: row.getBoundingClientRect().height,
    };
    ctx.cancelled.value = [...ctx.cancelled.peek().filter((c) => c.id !== id), place];
  }
  withBusyKey(
    ctx.removalBusy,
    id,
    async () => {
      try {
        await commands.cancelDownload(id);
      } catch (e) {
        dropPlace(ctx, id);
        throw e;
      }
      ctx.tracker.forget(id);
    },
    () => pause(600),
  ).catch((e) => notify("Couldn't cancel the download: " + errorText(e)));
}

function removeDownload(ctx: Ctx, m: ModelView) {
  const user = m.alias ? F.tools.value.find((t) => t.state === "connected" && t.model === m.alias) : undefined;
  if (user) {
    ask({
      title: "Remove this model?",
      copy: `${user.name} uses ${modelDisplayName(m)}. Choose another model for it, or disconnect it, first.`,
      action: "Manage connected apps",
      run: () => F.switchTab("apps"),
    });
    return;
  }
  ask({
    title: "Remove this model?",
    copy: "This stops serving it and removes its download from this device. It stays in your Tessaryn Library, so you can download it again.",
    action: "Remove download",
    danger: true,
    run: () =>
      withBusyKey(ctx.removalBusy, m.pipeline_id, () => commands.removeModel(m.pipeline_id), () => pause(600)).catch(
        (e) => notify("Couldn't remove it: " + errorText(e)),
      ),
  });
}

function MainButton(props: { ctx: Ctx; m: ModelView }) {
  const { ctx, m } = props;
  const name = modelDisplayName(m);
  const connected = F.snapshot.value?.transport_connected ?? false;
  if (m.progress) {
    return (
      <button
        type="button"
        class="action"
        disabled={ctx.removalBusy.has(m.pipeline_id)}
        onClick={(e) => cancelDownload(ctx, m, "list", e.currentTarget.closest("section.model"))}
      >
        Cancel download
        <Hidden>{" " + name}</Hidden>
      </button>
    );
  }
  if (m.installed) {
    const starting = m.serving && m.state === "starting";
    return (
      <button
        type="button"
        class={m.serving ? "action" : "action primary"}
        disabled={ctx.servingBusy.has(m.pipeline_id) || starting}
        onClick={() => toggleServing(ctx, m)}
      >
        {starting ? "Starting…" : m.serving ? "Stop serving" : "Start serving"}
        <Hidden>{" " + name}</Hidden>
      </button>
    );
  }
  if (m.download_error != null) {
    return (
      <button
        type="button"
        class="action primary"
        disabled={!connected || pendingRequest(ctx.tracker, m.pipeline_id)}
        onClick={() => void ctx.tracker.deploy({ model_id: m.pipeline_id })}
      >
        Retry download
        <Hidden>{" " + name}</Hidden>
      </button>
    );
  }
  return null;
}

function ModelSection(props: { ctx: Ctx; m: ModelView; models: ModelView[] }) {
  const { ctx, m } = props;
  const name = modelDisplayName(m);
  const tone = statusTone(m);
  const replacement = replacementLine(m);
  let problem: { said: string | null; detail: string } | null = null;
  // A load error belongs to a model that is meant to serve: once stopped, it is history.
  if (m.serving && m.state === "failed" && m.load_error != null) problem = { said: m.load_problem ?? null, detail: m.load_error };
  else if (!m.installed && !m.progress && m.download_error != null) {
    problem = { said: ctx.tracker.problem(m.pipeline_id) ?? m.download_problem ?? null, detail: m.download_error };
  }
  return (
    <section class="model">
      <div class="model-row">
        <div class="model-name">
          <span class={`dot tone-${tone}`} />
          <div>
            <h2>{name}</h2>
            <p class="model-status">
              {modelLineWithReach(m, ctx.tracker.now / 1000, F.snapshot.value?.apps_port_problem)}
            </p>
            {replacement !== null && <p class="model-status quiet">{replacement}</p>}
            {m.serving && m.alias && (
              <div class="model-id">
                {"Model ID "}
                <span class="code">{m.alias}</span>
                <CopyButton alias={m.alias} name={name} />
              </div>
            )}
            {problem !== null && <ProblemLine class="model-error" said={problem.said} detail={problem.detail} />}
          </div>
        </div>
        <MainButton ctx={ctx} m={m} />
      </div>
      {m.progress && <progress max={100} value={m.progress.pct} aria-label={"Downloading " + name} />}
      <div class="disclosures">
        {m.settings && m.installed && <ModelSettingsPanel model={m} models={props.models} />}
        <details class="model-details">
          <summary>Model details</summary>
          <dl class="data">
            {m.alias && (
              <div>
                <dt>Model ID</dt>
                <dd>
                  <span class="code">{m.alias}</span>
                  <CopyButton alias={m.alias} name={name} />
                </dd>
              </div>
            )}
            <div>
              <dt>File</dt>
              <dd class="code">{m.model_name}</dd>
            </div>
            {!!m.size_bytes && (
              <div>
                <dt>Size</dt>
                <dd>{formatBytesDecimal(m.size_bytes)}</dd>
              </div>
            )}
            {m.serving && !!m.context && (
              <div>
                <dt>Context</dt>
                <dd>{formatTokens(m.context) + " tokens"}</dd>
              </div>
            )}
            {partlyOnCpu(m) && (
              <div>
                <dt>GPU</dt>
                <dd>{`${m.layers_on_gpu} of ${m.layers} layers on the GPU`}</dd>
              </div>
            )}
          </dl>
          {!m.progress && (
            <button
              type="button"
              class="text-button danger"
              disabled={ctx.removalBusy.has(m.pipeline_id)}
              onClick={() => removeDownload(ctx, m)}
            >
              Remove download
            </button>
          )}
        </details>
      </div>
    </section>
  );
}

function downloadLabel(t: DeployTracker, id: string, connected: boolean): string {
  if (t.problem(id) !== null) return "Retry";
  if (t.requested(id)) return "Requested…";
  return connected ? "Download" : "Connecting…";
}

function CatalogueRow(props: { ctx: Ctx; e: CatalogEntry; connected: boolean }) {
  const { ctx, e, connected } = props;
  const problem = ctx.tracker.problem(e.model_id);
  return (
    <div class="catalogue-row">
      <div>
        <h2>{e.display_name}</h2>
        <p class="row-line">
          {formatBytesDecimal(e.size_bytes) +
            " · " +
            quantLabel(e.filename_on_server) +
            (e.fits ? "" : " · May not fit this device's memory")}
        </p>
        {problem !== null && (
          <p class="error" role="status">
            {problem}
          </p>
        )}
      </div>
      <button
        type="button"
        class="action primary"
        disabled={pendingRequest(ctx.tracker, e.model_id) || !connected}
        onClick={() => void ctx.tracker.deploy(e)}
      >
        {downloadLabel(ctx.tracker, e.model_id, connected)}
        <Hidden>{" " + e.display_name}</Hidden>
      </button>
    </div>
  );
}

export function ModelsTab() {
  const tracker = useDeployRequests(
    () => F.snapshot.value?.transport_connected ?? false,
    () => (F.snapshot.value?.models ?? []).filter((m) => m.download_error == null).map((m) => m.pipeline_id),
  );
  const cancelled = useSignal<CancelledPlace[]>([]);
  const ctx = useMemo<Ctx>(
    () => ({ tracker, servingBusy: new BusySet(), removalBusy: new BusySet(), cancelled }),
    [],
  );
  const catalogueShown = useSignal(false);
  const catalogue = useSignal<CatalogEntry[] | null>(null);
  const catalogueError = useSignal<string | null>(null);
  const showTooLarge = useSignal(false);
  const catalogueReads = useRef(0);

  const s = F.snapshot.value!;
  const models = s.models;
  const connected = s.transport_connected;
  // A model that stays once its download is cancelled (one downloaded before) keeps its own row.
  useEffect(() => {
    for (const c of cancelled.peek()) {
      if (models.some((m) => m.pipeline_id === c.id && !m.progress)) dropPlace(ctx, c.id);
    }
  }, [models]);

  // Reads of the library may overlap (the view opened again before an answer): the latest wins.
  const readLibrary = async () => {
    const n = ++catalogueReads.current;
    catalogueError.value = null;
    try {
      const reply = await commands.catalog();
      if (n === catalogueReads.current) catalogue.value = reply;
    } catch (e) {
      if (n !== catalogueReads.current) return;
      catalogue.value = [];
      catalogueError.value = errorText(e);
    }
  };
  const openCatalogue = () => {
    catalogueShown.value = true;
    F.focusRequest.value++;
    void readLibrary();
  };

  if (catalogueShown.value) {
    const onDevice = new Set(models.map((m) => m.pipeline_id));
    const missing = (catalogue.value ?? []).filter((e) => !onDevice.has(e.model_id));
    const fitting = missing.filter((e) => e.fits);
    const tooLarge = missing.length - fitting.length;
    const rows = showTooLarge.value ? missing : fitting;
    let library;
    if (catalogue.value === null) library = <p class="quiet">Reading your Tessaryn Library…</p>;
    else if (catalogueError.value !== null) {
      library = (
        <div class="note" role="alert">
          <p>{"Couldn't read your Tessaryn Library: " + catalogueError.value}</p>
          <button type="button" onClick={() => void readLibrary()}>
            Try again
          </button>
        </div>
      );
    } else if ((catalogue.value ?? []).length === 0) {
      // An empty Library is not "everything is here already", least of all on an empty device.
      library = (
        <div class="note">
          <h3>Your Tessaryn Library has no models yet</h3>
          <p>Add one in Brennix, then download it in Vurn.</p>
        </div>
      );
    } else if (missing.length === 0) {
      library = <p class="quiet">Every model in your Tessaryn Library is already on this device.</p>;
    } else {
      library = (
        <>
          {fitting.length === 0 && <p class="quiet">None of the available models fits this device's memory.</p>}
          {rows.map((e) => (
            <CatalogueRow key={e.model_id} ctx={ctx} e={e} connected={connected} />
          ))}
          {tooLarge > 0 && (
            <button type="button" class="text-button" onClick={() => (showTooLarge.value = !showTooLarge.value)}>
              {showTooLarge.value ? "Hide models too large for this device" : `Show ${tooLarge} too large for this device`}
            </button>
          )}
        </>
      );
    }
    return (
      <div class="tab">
        <div class="section-head">
          <div>
            <h1 tabIndex={-1}>Available to download</h1>
            <p>Models from your Tessaryn Library that this device can run.</p>
          </div>
          <button
            type="button"
            onClick={() => {
              catalogueShown.value = false;
              F.focusRequest.value++;
            }}
          >
            Back to models
          </button>
        </div>
        {!connected && (
          <div class="note">
            <h3>Connecting to Brennix</h3>
            <p>Downloads are available once this device is connected.</p>
          </div>
        )}
        {withKeptPlaces(
          ctx,
          "catalogue",
          models.filter((m) => m.progress),
          (m) => m.pipeline_id,
          (m) => (
            <div class="note" key={m.pipeline_id}>
              <h3>{"Downloading " + modelDisplayName(m)}</h3>
              <progress max={100} value={m.progress?.pct ?? 0} aria-label={"Downloading " + modelDisplayName(m)} />
              <div class="progressmeta">
                <span>{modelStatusLine(m, Date.now() / 1000)}</span>
                <button
                  type="button"
                  class="text-button"
                  disabled={ctx.removalBusy.has(m.pipeline_id)}
                  onClick={(e) => cancelDownload(ctx, m, "catalogue", e.currentTarget.closest(".note"))}
                >
                  Cancel
                </button>
              </div>
            </div>
          ),
        )}
        {library}
      </div>
    );
  }

  return (
    <div class="tab">
      <div class="section-head">
        <div>
          <h1 tabIndex={-1}>Your models</h1>
          <p>Models available to apps on this computer. Vurn loads them when they're needed.</p>
        </div>
        <button type="button" onClick={openCatalogue}>
          Add model
        </button>
      </div>
      {s.serving_via && (
        <div class="note">
          <h3>{"Serving through " + s.serving_via}</h3>
          <p>No model serves on this device, so apps connect to that model, and their requests leave this device.</p>
        </div>
      )}
      {models.length === 0 && cancelled.value.every((c) => c.view !== "list") ? (
        <section class="empty">
          <h2>No models downloaded</h2>
          <p>Choose a model from your Tessaryn Library, or send one to this device from Brennix.</p>
          <button type="button" class="primary" onClick={openCatalogue}>
            Choose a model
          </button>
        </section>
      ) : (
        withKeptPlaces(
          ctx,
          "list",
          models,
          (m) => m.pipeline_id,
          (m) => <ModelSection key={m.pipeline_id} ctx={ctx} m={m} models={models} />,
        )
      )}
      <div class="footer-line first">
        <span>Use a serving model in an app on this computer.</span>
        <button type="button" class="text-button" onClick={() => F.switchTab("apps")}>
          Manage connected apps
        </button>
      </div>
      <div class="footer-line">
        <span>Manage this same device from your Dashboard.</span>
        <button type="button" class="text-button" onClick={() => commands.openControl().catch(() => undefined)}>
          Open Brennix
        </button>
      </div>
    </div>
  );
}
