// The Routing tab: where this device sends the apps' requests, read-only.
import { useSignal } from "@preact/signals";
import { commands, errorText } from "../kit/kit";
import type { ModelView, RouteStep } from "../kit/types";
import { modelStatusLine } from "../words/words";
import * as F from "./frame";

export function caption(step: RouteStep, i: number, count: number): string {
  if (i === 0) return "Primary";
  if (step.kind === "local" && i === count - 1) return "Final backup";
  return `Backup ${i}`;
}

function matching(step: RouteStep, models: ModelView[]): ModelView | undefined {
  if (step.pipeline_id != null) return models.find((m) => m.pipeline_id === step.pipeline_id);
  if (step.model != null) return models.find((m) => m.alias === step.model);
  return undefined;
}

export function title(step: RouteStep, models: ModelView[]): string {
  if (step.kind === "local") {
    const m = matching(step, models);
    if (m?.display_name != null) return m.display_name;
  }
  if (step.model != null) return step.model;
  if (step.kind === "local") return "The model serving on this computer";
  if (step.kind === "peer") return "A model on another device";
  return "A cloud model";
}

export function place(step: RouteStep): string {
  if (step.kind === "cloud") return (step.provider ?? "Cloud provider") + " · Cloud API";
  if (step.kind === "peer") return "Another Vurn device";
  return "This computer";
}

export function troubleText(trouble: string, endpoint: string | undefined): string {
  let host = "";
  let port = "8100";
  if (endpoint) {
    try {
      const url = new URL(endpoint.includes("://") ? endpoint : "http://" + endpoint);
      host = " at " + url.hostname;
      port = url.port || (url.protocol === "https:" ? "443" : "80");
    } catch {
      host = "";
      port = "8100";
    }
  }
  switch (trouble) {
    case "refused":
      return `The computer${host} turned the connection away: check that Tessaryn Vurn is running there with sharing on, and that its firewall allows port ${port}`;
    case "blocked":
      return `Vurn can't reach the computer${host} on your network: check that its firewall allows port ${port} from this computer, and on a Mac that Tessaryn Vurn is allowed under Local Network in Privacy & Security`;
    default:
      return `The computer${host} isn't answering: it may be off, asleep or on another network, or its firewall may block port ${port}`;
  }
}

export function nowLine(step: RouteStep): string | null {
  switch (step.now) {
    case "in_use":
      return "In use now";
    case "failing":
      return step.trouble
        ? "Failing. " + troubleText(step.trouble, step.endpoint) + ". Vurn tries it again now and then."
        : "Failing: Vurn skips it and tries it again now and then";
    case "unavailable":
      return "Can't be used now";
    default:
      return null;
  }
}

export function RoutingTab() {
  const error = useSignal<string | null>(null);
  const s = F.snapshot.value!;
  const route = s.route;
  const steps = route?.steps ?? [];
  const refused = route?.refused;
  const open = (intent: string) => {
    error.value = null;
    commands.openControlRouting(intent).catch((e) => (error.value = errorText(e)));
  };
  const explanation = route?.fixed
    ? "Set in Brennix: every request goes here."
    : steps.length > 1
      ? "Vurn tries these destinations in order for each new request."
      : "Requests from your apps go here.";
  const ruleLine = route?.by_rule
    ? `A rule set in Brennix sends requests to ${title(route.by_rule, s.models)} (${place(route.by_rule)}) right now.`
    : route?.rules
      ? "Rules set in Brennix can send a request somewhere else first."
      : null;
  return (
    <div class="tab">
      <div class="tab-head">
        <h1 tabIndex={-1}>Routing</h1>
        <p>Managed in Brennix. Vurn makes the decisions here.</p>
      </div>
      {refused && (
        <div class="note" role="alert">
          <h3 class="warn">An update couldn't be applied</h3>
          <p>
            {"Vurn couldn't use the routing Brennix last sent" +
              (steps.length > 0 ? ", so the route below stays in use" : "") +
              ": " +
              (refused.reason ?? "") +
              "."}
          </p>
        </div>
      )}
      {steps.length > 0 && (
        <>
          <div class="note">
            <h3>Applied on this device</h3>
            <p>{explanation}</p>
            {ruleLine && <p>{ruleLine}</p>}
          </div>
          <ol class="route">
            {steps.map((st, i) => {
              const line = nowLine(st);
              const modelLine =
                st.kind === "local" && st.pipeline_id != null
                  ? (() => {
                      const m = s.models.find((x) => x.pipeline_id === st.pipeline_id);
                      return m ? modelStatusLine(m, Date.now() / 1000) : "Not on this computer yet";
                    })()
                  : null;
              return (
                <li key={i} class={st.now === "in_use" ? "in-use" : undefined}>
                  <span class="route-number" aria-hidden="true">
                    {i + 1}
                  </span>
                  <div>
                    <div class="route-caption">{caption(st, i, steps.length)}</div>
                    <h2>{title(st, s.models)}</h2>
                    <div class="route-place">{place(st)}</div>
                    {line && <div class={st.now === "in_use" ? "route-now" : "route-now warn"}>{line}</div>}
                    {modelLine && <div class="quiet">{modelLine}</div>}
                  </div>
                </li>
              );
            })}
          </ol>
          {steps.length > 1 && (
            <p class="quiet">
              If a destination can't be reached, Vurn tries the next. If you're offline, cloud destinations are skipped.
            </p>
          )}
        </>
      )}
      {steps.length === 0 && !refused && (
        <div class="note">
          <h3>Routing isn't set up</h3>
          <p>Requests from your apps run on this computer. You can choose a cloud model and backups in Brennix.</p>
        </div>
      )}
      {s.device && (
        <div class="routing-action">
          {steps.length > 0 || refused ? (
            <button type="button" class="primary" onClick={() => open("manage")}>
              Manage in Brennix
            </button>
          ) : (
            <button type="button" class="primary" onClick={() => open("setup")}>
              Set up a cloud model
            </button>
          )}
          {error.value !== null && (
            <p class="error" role="alert">
              {error.value}
            </p>
          )}
        </div>
      )}
    </div>
  );
}
