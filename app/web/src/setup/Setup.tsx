// The setup page: the frame around the three steps and every view of them.
import type { ComponentChildren } from "preact";
import { useLayoutEffect } from "preact/hooks";
import { useSignalEffect } from "@preact/signals";
import {
  Hidden,
  Notice,
  onStatus,
  ProblemLine,
  ProductMark,
  PRODUCT,
  commands,
  useFocusHeading,
} from "../kit/kit";
import { ConfirmDialog } from "../kit/dialog";
import type { CatalogEntry, ModelView } from "../kit/types";
import {
  formatBytesDecimal,
  modelDisplayName,
  modelStatusLine,
  quantLabel,
  useDeployRequests,
} from "../words/words";
import * as S from "./state";

const STEPS = ["Connect", "Set up", "Ready"];

function Rail() {
  const current = S.step.value;
  const foot = S.removed.value
    ? "Removed from Brennix"
    : S.registered.value
      ? S.connected.value
        ? "Connected to Brennix"
        : "Connecting to Brennix"
      : "Not registered yet";
  return (
    <aside class="rail">
      <div class="rail-brand">
        <ProductMark />
        <span>{PRODUCT}</span>
      </div>
      <ol class="steps">
        {STEPS.map((name, i) => {
          const n = i + 1;
          const state = n === current ? "current" : n < current ? "done" : "todo";
          return (
            <li class={`step-item ${state}`} aria-current={n === current ? "step" : undefined} key={name}>
              <span class="step-number" aria-hidden="true">
                {n}
              </span>
              <span class="step-name">
                {name}
                {state === "done" && <Hidden>, done</Hidden>}
              </span>
            </li>
          );
        })}
      </ol>
      <div class="rail-foot">{foot}</div>
    </aside>
  );
}

function MonitorIcon() {
  return (
    <svg class="monitor" viewBox="0 0 34 34" width="34" height="34" aria-hidden="true">
      <rect x="4" y="6" width="26" height="17" rx="2" />
      <path d="M13 28h8M17 23v5" />
    </svg>
  );
}

function DeviceCard() {
  return (
    <div class="device-card">
      <MonitorIcon />
      <div>
        <div class="device-name">{S.deviceName.value}</div>
        <div class="device-system">{"This computer · " + S.systemName()}</div>
      </div>
    </div>
  );
}

/** A note headed by its title; a status note is announced politely, an alert one at once. */
function Note(props: { role: "status" | "alert"; title: string; children?: ComponentChildren }) {
  return (
    <div class="note" role={props.role}>
      <h3>{props.title}</h3>
      {props.children}
    </div>
  );
}

const StatusNote = (props: { title: string; children?: ComponentChildren }) => <Note role="status" {...props} />;
const AlertNote = (props: { title: string; children?: ComponentChildren }) => <Note role="alert" {...props} />;

function Heading(props: { title: string; lead: string }) {
  return (
    <>
      <h1 tabIndex={-1}>{props.title}</h1>
      <p class="lead">{props.lead}</p>
    </>
  );
}

interface View {
  content: ComponentChildren;
  buttons?: ComponentChildren;
}

// --- step 1 --------------------------------------------------------------------------------------

function signInView(): View {
  const waiting = S.signInState.value === "waiting" && S.code.value;
  const kind = S.errorKind(S.signInError.value);
  const problem = S.signInProblem(S.signInError.value);
  return {
    content: (
      <>
        <Heading
          title="Connect this computer"
          lead="Sign in to Tessaryn, then approve this computer in your browser. Vurn registers it with your Dashboard."
        />
        <DeviceCard />
        {waiting ? (
          <>
            <StatusNote title="Waiting for approval in your browser">
              <p>
                {"Check that Brennix shows the code "}
                <span class="code user-code">{S.code.value!.user_code}</span>
                {", then approve this computer. Vurn carries on here by itself."}
              </p>
            </StatusNote>
            <button type="button" class="primary setup-primary" onClick={S.openApprovalPage}>
              Open the approval page
            </button>
            {S.approvalError.value !== null && (
              <p class="error" role="alert">
                {S.approvalError.value}
              </p>
            )}
          </>
        ) : (
          <>
            {S.removed.value && (
              <StatusNote title="This computer was removed from Brennix">
                <p>Sign in to connect it again, or uninstall Tessaryn Vurn.</p>
              </StatusNote>
            )}
            {S.signInState.value === "error" && (
              <AlertNote title={S.ERROR_TITLES[kind]}>
                {kind === "other" && problem.detail !== "" && <ProblemLine said={problem.said} detail={problem.detail} />}
                <p>Sign in again to connect this computer.</p>
              </AlertNote>
            )}
            <button
              type="button"
              class="primary setup-primary"
              disabled={S.signingIn.value}
              onClick={() => void S.signIn()}
            >
              {S.signingIn.value ? "Opening your browser…" : "Sign in with Tessaryn"}
            </button>
            <p class="quiet">Your browser opens to finish signing in and approve this computer.</p>
            {S.removed.value && (
              <button
                type="button"
                class="text-button danger"
                disabled={S.signingIn.value}
                onClick={S.askUninstall}
              >
                Uninstall Tessaryn Vurn…
              </button>
            )}
          </>
        )}
      </>
    ),
  };
}

// --- step 2 --------------------------------------------------------------------------------------

function pathChoiceView(): View {
  return {
    content: (
      <>
        <Heading title="Where would you like to run AI?" lead="Choose how to start. You can change this later." />
        <div class="choices">
          <button type="button" class="choice-button" onClick={() => S.choosePath("local")}>
            <b>Run a local model</b>
            <small>Use this computer's hardware. Works offline once downloaded.</small>
          </button>
          <button type="button" class="choice-button" onClick={() => S.choosePath("cloud")}>
            <b>Use a cloud model</b>
            <small>Connect your API key in Brennix. Add backups if you want them.</small>
          </button>
        </div>
      </>
    ),
    buttons: (
      <button type="button" onClick={() => S.choosePath("later")}>
        Decide later
      </button>
    ),
  };
}

function statusLine(m: ModelView): string {
  return modelStatusLine(m, S.tracker().now / 1000);
}

function connectingNote(plain: string) {
  if (S.connected.value) return null;
  return (
    <StatusNote title="Connecting to Brennix">
      <p>
        {S.stillConnecting()
          ? "Still connecting. Vurn keeps trying; check this computer's internet connection."
          : plain}
      </p>
    </StatusNote>
  );
}

const mayNotFit = (e: CatalogEntry, where: string) => (e.fits ? "" : ` · May not fit ${where} memory`);

function modelBlock(e: CatalogEntry) {
  const t = S.tracker();
  const st = S.selectedStatus.value;
  const problem = t.problem(e.model_id);
  const pending = S.pending(e.model_id);
  if (st?.installed) {
    return (
      <p class="statusline">
        <span class="dot" />
        Downloaded · Ready for the next step
      </p>
    );
  }
  if (st?.progress) {
    return (
      <>
        <progress max={100} value={st.progress.pct} aria-label={"Downloading " + e.display_name} />
        <p class="quiet model-status" role="status">
          {statusLine(st)}
        </p>
        <button
          type="button"
          class="text-button"
          disabled={S.busyModels.has(e.model_id)}
          onClick={() => S.cancelDownload(e.model_id)}
        >
          Cancel download
        </button>
      </>
    );
  }
  if (st?.download_error != null) {
    return (
      <>
        <ProblemLine
          said={problem ?? st.download_problem ?? "The download failed."}
          detail={st.download_error}
        />
        <button
          type="button"
          class="primary"
          disabled={!S.connected.value || pending}
          onClick={() => S.requestDownload(e)}
        >
          {pending ? "Requested…" : "Retry"}
        </button>
      </>
    );
  }
  if (st) return <p class="quiet">{statusLine(st)}</p>;
  if (problem !== null) {
    return (
      <>
        <p class="error">{problem}</p>
        <button type="button" class="primary" disabled={!S.connected.value} onClick={() => S.requestDownload(e)}>
          Retry
        </button>
      </>
    );
  }
  if (t.requested(e.model_id)) {
    return <p class="quiet">Requested. The download starts once Brennix sends it to this computer.</p>;
  }
  return (
    <button type="button" class="primary" disabled={!S.connected.value} onClick={() => S.requestDownload(e)}>
      Download model
    </button>
  );
}

function library() {
  const cat = S.catalog.value;
  const e = S.entry.value;
  if (cat === null) return <p class="quiet">Reading your Tessaryn Library…</p>;
  if (S.catalogError.value !== null) {
    return (
      <AlertNote title="Couldn't read your Tessaryn Library">
        <p>{S.catalogError.value}</p>
        <button type="button" onClick={() => void S.loadCatalog()}>
          Try again
        </button>
      </AlertNote>
    );
  }
  if (e) {
    return (
      <section class="model-section">
        <div class="model-title">
          <h2>{e.display_name}</h2>
          {S.isRecommended(e) && <span class="tag">Recommended first model</span>}
        </div>
        <p class="model-meta">
          {formatBytesDecimal(e.size_bytes) + " download · " + quantLabel(e.filename_on_server) + mayNotFit(e, "this computer's")}
        </p>
        {modelBlock(e)}
      </section>
    );
  }
  return (
    <div class="note">
      <h3>Your Tessaryn Library has no models yet</h3>
      <p>Add one in Brennix, then download it in Vurn.</p>
    </div>
  );
}

function firstModelView(): View {
  const cat = S.catalog.value;
  const noneInstalled = S.installedModels.value.length === 0;
  return {
    content: (
      <>
        <Heading
          title="Download your first model"
          lead="Start with a small model from your Tessaryn Library. Model files stay on this computer."
        />
        {connectingNote("You can download a model once this computer is connected.")}
        {library()}
        {cat && cat.length > 1 && S.mayChooseAnother() && (
          <details class="other-model">
            <summary>Choose a different model</summary>
            <label class="formfield">
              Tessaryn Library
              <select
                value={S.selected.value ?? ""}
                onChange={(ev) => {
                  S.selected.value = (ev.currentTarget as HTMLSelectElement).value;
                }}
              >
                {cat.map((c) => (
                  <option value={c.model_id} key={c.model_id}>
                    {c.display_name + " · " + formatBytesDecimal(c.size_bytes) + mayNotFit(c, "this computer's")}
                  </option>
                ))}
              </select>
            </label>
          </details>
        )}
        {noneInstalled && S.downloadingModels.value.length > 0 && (
          <button type="button" class="text-button finish-early" onClick={() => S.goTo(3)}>
            Finish while it downloads
          </button>
        )}
      </>
    ),
    buttons: (
      <>
        <button type="button" onClick={() => S.choosePath(null)}>
          Back
        </button>
        <button
          type="button"
          class="primary setup-primary"
          disabled={noneInstalled}
          onClick={() => {
            S.localSub.value = "serve";
            S.focusRequest.value++;
          }}
        >
          Continue
        </button>
      </>
    ),
  };
}

function startServingView(): View {
  const m = S.modelToServe.value;
  const busy = S.serveBusy.value;
  const err = S.serveError.value;
  return {
    content: (
      <>
        <Heading title="Start serving your model" lead="Serving lets apps send requests to this model through Vurn." />
        {m && (
          <section class="model-section">
            <h2>{modelDisplayName(m)}</h2>
            {S.servingWorks.value ? (
              <p class="statusline" role="status">
                <span class="dot" />
                {statusLine(m)}
              </p>
            ) : (
              <p class="quiet" role="status">
                {statusLine(m)}
              </p>
            )}
            {m.serving && m.state === "failed" && m.load_error != null && (
              <ProblemLine said={m.load_problem} detail={m.load_error} />
            )}
          </section>
        )}
        {err !== null && (
          <p class="error" role="alert">
            {"Couldn't start serving: " + err.replace(/\.$/, "") + ". Try again, or finish with serving off."}
          </p>
        )}
        <p>The model loads into memory on its first request. You can change this later in its serving settings.</p>
      </>
    ),
    buttons: (
      <>
        <button
          type="button"
          disabled={busy}
          onClick={() => {
            S.localSub.value = "download";
            S.focusRequest.value++;
          }}
        >
          Back
        </button>
        {m && m.serving && !S.serveRequested.value ? (
          <button type="button" class="primary setup-primary" onClick={() => S.goTo(3)}>
            Continue
          </button>
        ) : (
          <>
            <button type="button" onClick={() => S.goTo(3)}>
              Do this later
            </button>
            <button type="button" class="primary setup-primary" disabled={!m || busy} onClick={S.startServing}>
              {busy ? "Starting…" : "Start serving"}
            </button>
          </>
        )}
      </>
    ),
  };
}

function cloudView(): View {
  const state = S.cloudState.value;
  const r = S.route.value;
  const t = S.tracker();
  const heading =
    state === "refused"
      ? "Your settings need attention"
      : state === "preparing"
        ? "Getting your backup ready"
        : "Choose your cloud model in Brennix";
  const lead =
    state === "preparing"
      ? "Brennix has sent your choices. Vurn is preparing the backup on this computer."
      : "Connect your provider, choose a model, and add any backups. You only need to enter your key once.";
  let body: ComponentChildren;
  if (state === "refused") {
    body = (
      <AlertNote title="Couldn't apply your settings">
        <p>{r?.refused?.reason ?? ""}</p>
        <p>{"Change them in Brennix. " + (S.routePresent.value ? "Your earlier settings stay in use until then." : "")}</p>
      </AlertNote>
    );
  } else if (state === "preparing") {
    body = (
      <>
        <StatusNote title={"Preparing " + S.stepsNotReady.value.map((s) => s.model).join(", ")}>
          <p>Vurn downloads it if needed and keeps it ready, without you starting it.</p>
        </StatusNote>
        {S.failedLoads.value.map((m) => (
          <ProblemLine
            key={"load-" + m.pipeline_id}
            role="alert"
            said={
              modelDisplayName(m) +
              ": " +
              (m.load_problem ?? "It couldn't load on this computer.") +
              " You can change your choices in Brennix."
            }
            detail={m.load_error ?? ""}
          />
        ))}
        {S.failedDownloads.value.map((m) => {
          const pending = S.pending(m.pipeline_id);
          return (
            <div class="failed-download" key={"dl-" + m.pipeline_id}>
              <ProblemLine
                role="alert"
                said={
                  modelDisplayName(m) + ": " + (t.problem(m.pipeline_id) ?? m.download_problem ?? "The download failed.")
                }
                detail={m.download_error ?? ""}
              />
              <button
                type="button"
                class="primary"
                disabled={!S.connected.value || pending}
                onClick={() => S.requestDownload({ model_id: m.pipeline_id })}
              >
                {pending ? "Requested…" : "Retry"}
                <Hidden>{" " + modelDisplayName(m)}</Hidden>
              </button>
            </div>
          );
        })}
        {S.downloadingModels.value.map((m) => (
          <section class="model-section" key={"p-" + m.pipeline_id}>
            <h2>{modelDisplayName(m)}</h2>
            <progress max={100} value={m.progress?.pct ?? 0} aria-label={"Downloading " + modelDisplayName(m)} />
            <p class="quiet">{statusLine(m)}</p>
          </section>
        ))}
      </>
    );
  } else {
    body = (
      <StatusNote title="Continue in your browser">
        <p>Set up this computer's model in Brennix, then apply it. Vurn carries on here by itself.</p>
      </StatusNote>
    );
  }
  return {
    content: (
      <>
        <Heading title={heading} lead={lead} />
        <DeviceCard />
        {connectingNote("Your choices reach this computer once it's connected.")}
        {body}
        {S.routingError.value !== null && (
          <p class="error" role="alert">
            {S.routingError.value}
          </p>
        )}
      </>
    ),
    buttons: (
      <>
        <button type="button" onClick={() => S.choosePath(null)}>
          Change setup choice
        </button>
        {S.revisionAtChoice.value !== null && S.routePresent.value && state === "waiting" && (
          <button
            type="button"
            onClick={() => {
              commands.setupLeft(false).catch(() => undefined);
              S.goTo(3);
            }}
          >
            Keep the current settings
          </button>
        )}
        <button type="button" class="primary setup-primary" onClick={S.openRoutingPage}>
          Continue in Brennix
        </button>
      </>
    ),
  };
}

// --- step 3 --------------------------------------------------------------------------------------

function registrationLine() {
  return S.connected.value ? "Approved · Connected to Brennix" : "Approved · Connecting to Brennix";
}

function Data(props: { rows: [string, string][] }) {
  return (
    <dl class="data">
      {props.rows.map(([k, v]) => (
        <div key={k}>
          <dt>{k}</dt>
          <dd>{v}</dd>
        </div>
      ))}
    </dl>
  );
}

function stepPlace(kind: string, provider?: string): string {
  if (kind === "cloud") return provider ?? "Cloud";
  if (kind === "peer") return "Another Vurn device";
  return "This computer";
}

function cloudSummary(): ComponentChildren {
  const steps = S.route.value?.steps ?? [];
  const first = steps[0];
  return (
    <>
      <Heading
        title="You're ready to go"
        lead={first?.model != null ? "Your apps can now use " + first.model + " through Vurn." : "Your apps can now use Vurn."}
      />
      <ol class="route-list">
        {steps.map((st, i) => (
          <li key={i}>
            <span class="step-number" aria-hidden="true">
              {i + 1}
            </span>
            <span>{(st.model != null ? st.model + " · " : "") + stepPlace(st.kind, st.provider)}</span>
          </li>
        ))}
      </ol>
      <Data
        rows={[
          ["Registration", registrationLine()],
          ["Routing", steps.length > 1 ? "Applied · Backups in the order you chose" : "Applied"],
        ]}
      />
      <button type="button" class="primary setup-primary" onClick={() => S.finish("apps")}>
        Use your model in an app
      </button>
      <p class="quiet">You can change your models and backups later in Brennix.</p>
    </>
  );
}

function laterSummary(): ComponentChildren {
  return (
    <>
      <Heading
        title="Your computer is connected"
        lead="Choose a model whenever you're ready: download one in Models, or set up a cloud model from Routing in Vurn."
      />
      <DeviceCard />
      <Data
        rows={[
          ["Registration", registrationLine()],
          ["Models", S.modelsSummary.value],
        ]}
      />
    </>
  );
}

function servingSummary(): string {
  const serving = S.servingModels.value;
  if (serving.length === 0) return "Off";
  if (serving.length === 1) return statusLine(serving[0]!);
  return `${serving.length} models serving`;
}

function localSummary(): ComponentChildren {
  const [title, lead] = S.readyToUse.value
    ? ["Your model is ready to use", "Use it in an app, or manage your models in Vurn."]
    : S.starting.value
      ? ["Your model is starting", "Vurn carries on starting it after setup closes. It's ready to use once it has started."]
      : S.couldntLoad.value
        ? [
            "Your model couldn't load",
            "It's serving, but its last load failed. Open Vurn to see why, and change its serving settings.",
          ]
        : S.installedModels.value.length > 0
          ? ["Your model is downloaded", "Serving is off. Start your model whenever you're ready."]
          : S.downloadingModels.value.length > 0
            ? [
                "Your model is downloading",
                "It keeps downloading after setup closes. Start serving it in Vurn once it's downloaded.",
              ]
            : ["Your computer is connected", "You can download a model later in Vurn or from Brennix."];
  return (
    <>
      <Heading title={title} lead={lead} />
      <DeviceCard />
      <Data
        rows={[
          ["Registration", registrationLine()],
          ["Models", S.modelsSummary.value],
          ["Serving", servingSummary()],
        ]}
      />
      {S.readyToUse.value && (
        <button type="button" class="primary setup-primary" onClick={() => S.finish("apps")}>
          Use your model in an app
        </button>
      )}
      <p class="quiet">
        Your Dashboard shows this same computer and its models. There's nothing more to set up in Brennix.
      </p>
    </>
  );
}

function summaryView(): View {
  const p = S.path.value;
  const content = p === "cloud" ? cloudSummary() : p === "later" ? laterSummary() : localSummary();
  const primary = !(S.readyToUse.value || p === "cloud");
  return {
    content,
    buttons: (
      <button type="button" class={primary ? "primary setup-primary" : undefined} onClick={() => S.finish()}>
        Open Vurn
      </button>
    ),
  };
}

function currentView(): View {
  const st = S.step.value;
  if (st === 1) return signInView();
  if (st === 2) {
    if (S.path.value === null) return pathChoiceView();
    if (S.path.value === "cloud") return cloudView();
    if (S.localSub.value === "download") return firstModelView();
    return startServingView();
  }
  return summaryView();
}

export function SetupPage() {
  const tracker = useDeployRequests(
    () => S.connected.value,
    () => S.models.value.filter((m) => m.download_error == null).map((m) => m.pipeline_id),
  );
  S.setTracker(tracker);

  useLayoutEffect(() => {
    commands.setupOpened().catch(() => undefined);
    return onStatus((s) => {
      S.snapshot.value = s;
      if (!S.autoSkipDone.peek()) {
        S.autoSkipDone.value = true;
        if (S.isRegistered(s) && S.step.peek() === 1 && S.signInState.peek() === "idle") {
          void S.loadCatalog();
          S.goTo(2);
        }
      }
    });
  }, []);

  // The disconnection clock.
  useSignalEffect(() => {
    if (S.connected.value) S.disconnectedSince.value = null;
    else if (S.registered.value && S.disconnectedSince.peek() === null) S.disconnectedSince.value = Date.now();
  });
  // Serving came up.
  useSignalEffect(() => {
    if (S.step.value !== 2 || S.path.value === "cloud" || S.path.value === null || S.localSub.value !== "serve") return;
    const m = S.modelToServe.value;
    if (S.serveRequested.value && m && m.serving && m.state !== "starting") {
      S.serveRequested.value = false;
      S.goTo(3);
    }
  });
  // The cloud routing arrived.
  useSignalEffect(() => {
    if (S.step.value === 2 && S.path.value === "cloud" && S.cloudState.value === "ready") S.goTo(3);
  });

  useFocusHeading(S.focusRequest.value, ".content");

  const view = currentView();
  return (
    <>
      <div class="setup">
        <Rail />
        <main class="body">
          <div class="content">{view.content}</div>
          <footer class="footer">
            <span class="step-count">{`Step ${S.step.value} of ${STEPS.length}`}</span>
            <div class="footer-buttons">{view.buttons}</div>
          </footer>
        </main>
      </div>
      <Notice />
      <ConfirmDialog />
    </>
  );
}
