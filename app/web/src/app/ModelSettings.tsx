// A model's serving settings: the context length on a slider of the lengths it supports, the memory
// estimate beside the other serving models, "Keep loaded" and "Fit more context".
import { useLayoutEffect, useRef } from "preact/hooks";
import { useSignal } from "@preact/signals";
import { commands, errorText } from "../kit/kit";
import { useChecked, useStyleProperty } from "../kit/input";
import type { ContextChoices, ContextStep, ModelView } from "../kit/types";
import { formatGiB, formatSize, formatTokens, modelDisplayName } from "../words/words";

type Choices = "not loaded" | "failed" | ContextChoices;

function othersKey(model: ModelView, models: ModelView[]): string {
  return models
    .filter((m) => m.serving && m.settings && m.pipeline_id !== model.pipeline_id)
    .map((m) => `${m.pipeline_id}:${m.context ?? ""}:${m.settings?.fit_more_context ? 1 : 0}`)
    .join(",");
}

/** The step whose tokens are nearest to `target`; of two equally near, the lower. */
export function nearestStep(steps: ContextStep[], target: number): number {
  let best = 0;
  for (let i = 1; i < steps.length; i++) {
    if (Math.abs(steps[i]!.tokens - target) < Math.abs(steps[best]!.tokens - target)) best = i;
  }
  return best;
}

export function contextMemory(c: ContextChoices, t: number, compact: boolean): number | null {
  if (c.steps.length === 0) return null;
  const exact = c.steps.find((s) => s.tokens === t) ?? (c.current?.tokens === t ? c.current : undefined);
  const base = exact ?? c.steps.find((s) => s.tokens >= t) ?? c.steps[c.steps.length - 1]!;
  const b = compact ? base.compact_bytes : base.bytes;
  return exact ? b : Math.round((b * t) / base.tokens);
}

const joinAnd = (names: string[]) => names.join(" and ");

function Mark(props: { at: number; label: string }) {
  const ref = useStyleProperty<HTMLSpanElement>("--at", `${props.at}%`);
  return (
    <span class="mark-tick" ref={ref}>
      {props.label}
    </span>
  );
}

function Segment(props: { kind: string; width: number; after?: boolean }) {
  const ref = useStyleProperty<HTMLSpanElement>("--width", `${props.width}%`);
  return <span class={`segment ${props.kind}${props.after ? " after-other" : ""}`} ref={ref} />;
}

export function ModelSettingsPanel(props: { model: ModelView; models: ModelView[] }) {
  const { model, models } = props;
  const saved = {
    context: model.settings?.context ?? null,
    fit: model.settings?.fit_more_context ?? false,
    keep: model.settings?.keep_loaded ?? false,
  };
  const choices = useSignal<Choices>("not loaded");
  const requestNumber = useRef(0);
  const lastPipeline = useRef<string | null>(null);
  const editedContext = useSignal<number | null>(saved.context);
  const editedFit = useSignal(saved.fit);
  const editedKeep = useSignal(saved.keep);
  const applying = useSignal(false);
  const result = useSignal<{ ok: boolean; text: string } | null>(null);

  const key = othersKey(model, models);
  useLayoutEffect(() => {
    if (lastPipeline.current !== model.pipeline_id) choices.value = "not loaded";
    lastPipeline.current = model.pipeline_id;
    const n = ++requestNumber.current;
    // A null answer (the file gives no context length) counts as a failure: it fails a first
    // read, and a refresh that gets it keeps the choices already shown.
    const failed = () => {
      if (n === requestNumber.current && choices.peek() === "not loaded") choices.value = "failed";
    };
    commands.modelContextChoices(model.pipeline_id).then((reply) => {
      if (reply === null) failed();
      else if (n === requestNumber.current) choices.value = reply;
    }, failed);
  }, [model.pipeline_id, key]);

  const dirty =
    editedContext.value !== saved.context || editedFit.value !== saved.fit || editedKeep.value !== saved.keep;
  const fitRef = useChecked(editedFit.value);
  const keepRef = useChecked(editedKeep.value);

  const c = choices.value;
  const ready = typeof c === "object" && c.steps.length > 0;
  const sliderId = "context-" + model.pipeline_id;

  // Values shown.
  const fromBrennix = editedContext.value === null && model.context_source === "control";
  const effective = model.context ?? (fromBrennix ? null : ready ? c.auto : null);
  const selectedLength = editedContext.value ?? effective;
  const steps = ready ? c.steps : [];
  const target = selectedLength ?? steps[steps.length - 1]?.tokens ?? 0;
  const position = steps.length ? nearestStep(steps, target) : 0;
  const last = steps.length - 1;
  const fill = steps.length > 1 ? (position / last) * 100 : 0;
  let label: string;
  if (editedContext.value !== null) label = formatTokens(editedContext.value) + " tokens";
  else if (fromBrennix) label = effective !== null ? formatTokens(effective) + " tokens · From Brennix" : "From Brennix";
  else label = effective !== null ? "Auto · " + formatTokens(effective) + " tokens" : "Auto";
  const markIndexes =
    steps.length <= 6 ? steps.map((_, i) => i) : [0, Math.floor(last / 2), last];
  const sliderRef = useStyleProperty<HTMLInputElement>("--fill", `${fill}%`);

  const apply = async () => {
    applying.value = true;
    result.value = null;
    try {
      await commands.setModelSettings(model.pipeline_id, {
        context: editedContext.peek(),
        fit_more_context: editedFit.peek(),
        keep_loaded: editedKeep.peek(),
      });
      result.value = {
        ok: true,
        text: model.serving
          ? "Applied. Vurn reloads the model with these settings on its next request."
          : "Applied. Used when it next serves.",
      };
    } catch (e) {
      result.value = { ok: false, text: "Not applied: " + errorText(e) };
    } finally {
      applying.value = false;
    }
  };
  const discard = () => {
    editedContext.value = saved.context;
    editedFit.value = saved.fit;
    editedKeep.value = saved.keep;
    result.value = null;
  };

  let body;
  if (c === "not loaded") body = <p class="quiet">Reading the model…</p>;
  else if (!ready) {
    body = <p class="quiet">This model's file doesn't give its context length, so its settings can't be changed here.</p>;
  } else {
    // The memory estimate.
    const contextBytes = selectedLength !== null ? contextMemory(c, selectedLength, editedFit.value) : null;
    const own = contextBytes !== null ? c.weights + contextBytes : null;
    const nameOf = (id: string) => {
      const m = models.find((x) => x.pipeline_id === id);
      return m ? modelDisplayName(m) : id;
    };
    const others = c.others.map((o) => ({ name: nameOf(o.pipeline_id), bytes: o.bytes }));
    const combined = own !== null ? own + others.reduce((a, o) => a + o.bytes, 0) : null;
    const together = others.length > 0 && combined !== null && others.length + 1 <= c.slots && combined <= c.budget;
    const shown = together ? combined : own;
    const overBudget = own !== null && own > c.budget;
    const overMemory = own !== null && own > c.ram;
    const budgetPhrase = c.gpus
      ? `the GPU can hold for models (${joinAnd(c.gpus)})`
      : "Vurn lets models use, two thirds of this device's " + formatGiB(c.ram);
    const width = (b: number) => (b / Math.max(c.budget, shown ?? 0)) * 100;
    const takesTurns = editedKeep.value && others.length > 0 && !together;
    const otherNames = joinAnd(others.map((o) => o.name));
    let estimateLine: string;
    if (overMemory) estimateLine = `More than this device's ${formatGiB(c.ram)} of memory: it will fail to load or run very slowly.`;
    else if (overBudget && c.gpus) estimateLine = `More than the ${formatSize(c.budget)} ${budgetPhrase}: part of it will run on the CPU, much slower.`;
    else if (overBudget) estimateLine = `More than the ${formatSize(c.budget)} ${budgetPhrase}: it could run slowly or fail.`;
    else if (together) estimateLine = `Of the ${formatSize(c.budget)} ${budgetPhrase}, with ${otherNames} loaded too.`;
    else estimateLine = `Of the ${formatSize(c.budget)} ${budgetPhrase}.`;

    body = (
      <div class="panel">
        <div class="context-block">
          <div class="context-label">
            <label for={sliderId}>
              <b>Context length</b>
            </label>
            <output for={sliderId}>{label}</output>
          </div>
          <p class="quiet explain">How much text the model can work with at once. Longer context uses more memory.</p>
          <input
            type="range"
            id={sliderId}
            min={0}
            max={last}
            step={1}
            value={position}
            aria-valuetext={label}
            ref={sliderRef}
            onInput={(ev) => {
              const i = Number((ev.currentTarget as HTMLInputElement).value);
              editedContext.value = steps[i]!.tokens;
            }}
          />
          <div class="marks" aria-hidden="true">
            {markIndexes.map((i) => (
              <Mark key={i} at={last > 0 ? (i / last) * 100 : 0} label={formatTokens(steps[i]!.tokens)} />
            ))}
          </div>
          <div class="under-slider">
            {fromBrennix ? (
              <p class="quiet">Set in Brennix. Moving the slider sets it on this device instead.</p>
            ) : editedContext.value === null ? (
              <p class="quiet">Vurn picks the length that fits this device's memory.</p>
            ) : (
              <button type="button" class="text-button" onClick={() => (editedContext.value = null)}>
                Use Auto
              </button>
            )}
          </div>
        </div>
        {contextBytes !== null && own !== null && shown !== null && (
          <div class="estimate">
            <div class="estimate-head">
              <b>Estimated memory</b>
              <span>{formatSize(shown) + " / " + formatSize(c.budget)}</span>
            </div>
            <div class={overBudget ? "bar over" : "bar"} aria-hidden="true">
              {together && others.map((o, i) => <Segment key={"o" + i} kind="other" width={width(o.bytes)} after={i > 0} />)}
              <Segment kind="weights" width={width(c.weights)} after={together} />
              <Segment kind="context" width={width(contextBytes)} />
            </div>
            <div class="legend">
              <span>
                <i class="square weights" />
                {"Model " + formatSize(c.weights)}
              </span>
              <span>
                <i class="square context" />
                {"Context " + formatSize(contextBytes)}
              </span>
              {together &&
                others.map((o, i) => (
                  <span key={i}>
                    <i class="square other" />
                    {o.name + " " + formatSize(o.bytes)}
                  </span>
                ))}
            </div>
            <p class={overBudget || overMemory ? "quiet estimate-line warn" : "quiet estimate-line"}>{estimateLine}</p>
            {others.length > 0 && !together && !overBudget && (
              <p class="quiet estimate-line warn">
                {"It won't stay loaded next to " +
                  otherNames +
                  ": they take turns, and a request to the one not loaded waits while it loads."}
              </p>
            )}
          </div>
        )}
        <label class="choice wide">
          <input type="checkbox" ref={keepRef} onChange={(ev) => (editedKeep.value = (ev.currentTarget as HTMLInputElement).checked)} />
          <span>
            <b>Keep loaded</b>
            <small>
              Reduce the wait on the first request. Uses memory while loaded. Other models and memory limits can affect
              whether it stays loaded.
            </small>
            {takesTurns && <small class="warn">With the other models serving, it still takes turns with them.</small>}
          </span>
        </label>
        <details class="advanced wide">
          <summary>Advanced memory settings</summary>
          <label class="choice">
            <input type="checkbox" ref={fitRef} onChange={(ev) => (editedFit.value = (ev.currentTarget as HTMLInputElement).checked)} />
            <span>
              <b>Fit more context</b>
              <small>Use 8-bit context memory to fit more text, with a possible quality trade-off.</small>
            </span>
          </label>
        </details>
        <div class="actions wide">
          <p class={result.value && !result.value.ok ? "apply-status error" : "apply-status quiet"} role="status">
            {applying.value
              ? "Applying…"
              : result.value
                ? result.value.text
                : dirty
                  ? "Changes not applied"
                  : "Settings applied"}
          </p>
          <div class="action-buttons">
            <button type="button" disabled={!dirty || applying.value} onClick={discard}>
              Discard changes
            </button>
            <button type="button" class="primary" disabled={!dirty || applying.value} onClick={() => void apply()}>
              {applying.value ? "Applying…" : "Apply"}
            </button>
          </div>
        </div>
      </div>
    );
  }

  return (
    <details class="serving-settings">
      <summary>
        Serving settings
        {dirty && <span class="unsaved">Unsaved changes</span>}
      </summary>
      {body}
    </details>
  );
}
