// The records the agent and the shell hand to the pages. Fields that the agent leaves out of its JSON
// are optional here; fields it writes as null are typed with null.

export interface ModelSettings {
  context: number | null;
  fit_more_context: boolean;
  keep_loaded: boolean;
}

export interface ProgressView {
  stage: string;
  pct: number;
  bytes_per_sec?: number;
  eta_secs?: number;
}

export interface ModelView {
  pipeline_id: string;
  model_name: string;
  display_name?: string;
  alias: string | null;
  installed: boolean;
  serving: boolean;
  port?: number | null;
  progress?: ProgressView | null;
  context?: number;
  context_source?: string;
  context_budget?: number;
  settings?: Partial<ModelSettings>;
  size_bytes?: number;
  state?: string;
  load_error?: string;
  /** Where the load failure lies when it isn't the engine: "model_store". */
  load_cause?: string;
  load_problem?: string;
  state_since?: number;
  load_expected_secs?: number;
  layers_on_gpu?: number;
  layers?: number;
  inference?: boolean | null;
  download_error?: string;
  download_problem?: string;
  /** A deploy replaces the model that served under `alias` with a new file: nothing serves under that name until it is in. */
  replacing?: boolean;
  retry_at?: number;
  tools?: boolean;
  backup?: boolean;
}

export interface DeviceView {
  device_id: string;
  name: string | null;
}

export interface GpuView {
  device: string;
  name: string;
  total_bytes: number;
  free_bytes: number;
}

export interface RoutingRefusal {
  revision?: string;
  reason?: string;
}

export interface RouteStep {
  kind: string;
  model?: string;
  provider?: string;
  pipeline_id?: string;
  now?: string;
  trouble?: string;
  endpoint?: string;
}

export interface RouteView {
  revision?: string;
  steps: RouteStep[];
  rules?: boolean;
  fixed?: boolean;
  refused?: RoutingRefusal;
  by_rule?: RouteStep;
}

export interface Problem {
  at?: unknown;
  message: string;
  summary?: string;
  count: number;
  severity: string;
}

export interface Health {
  verdict: string;
  conditions: string[];
  recent: Problem[];
}

export interface StatusSnapshot {
  version: string;
  edition: string;
  phase: string;
  engines?: unknown[];
  update_available: string | null;
  device: DeviceView | null;
  models: ModelView[];
  transport_connected: boolean;
  hostname: string | null;
  serve_port: number;
  /** Why the local API does not listen on `serve_port`, in the listener's words. */
  serve_problem?: string;
  /** The Claude gateway's port while another program holds it: no Claude app is pointed there. */
  claude_gateway_taken?: number;
  /** The Claude gateway can't reach the local API: no Claude app is served. */
  claude_gateway_cut_off?: boolean;
  /** The agent holds 127.0.0.1 but no [::1] at its port: a person is given 127.0.0.1, not "localhost". */
  serve_ipv4_only?: boolean;
  lan_api?: string;
  gpus?: GpuView[];
  routing: { revision?: string } | null;
  serving_via?: string;
  /** Whether a coding app pointed at this device gets answers now. */
  serves_apps?: boolean;
  /** While a model serves apps but a port keeps them from the agent: the agent's one reason. */
  apps_port_problem?: string;
  /** The same for an app through the Claude gateway (its own port too). */
  claude_port_problem?: string;
  /** Why no app reaches the local API at `serve_port`, models aside: said in place of its address. */
  local_api_problem?: string;
  connect_revision: number;
  removed_from_control?: boolean;
  health?: Health;
  route?: RouteView;
}

/** What became of an update the page asked for, in the words the tray's notice uses. */
export interface UpdateAnswer {
  outcome: "updated" | "latest" | "failed";
  title: string;
  sentence: string;
  details: string;
}

export interface SignInCode {
  user_code: string;
  verification_uri: string;
  verification_uri_complete: string | null;
}

export interface CatalogEntry {
  model_id: string;
  display_name: string;
  size_bytes: number;
  filename_on_server: string;
  fits: boolean;
}

export interface ContextStep {
  tokens: number;
  bytes: number;
  compact_bytes: number;
}

export interface ContextChoices {
  trained: number | null;
  steps: ContextStep[];
  weights: number;
  current: ContextStep | null;
  ram: number;
  budget: number;
  gpus: string[] | null;
  slots: number;
  others: { pipeline_id: string; bytes: number }[];
  auto: number | null;
}

export interface ToolView {
  id: string;
  name: string;
  installed: boolean;
  state: string;
  model: string | null;
  summary: string;
  picks_model: boolean;
  pending: string[];
  waiting_connect: boolean;
  waiting_disconnect: boolean;
  note: string | null;
  invitations_off: boolean;
}

export interface ToolChangeReport {
  info: string[];
  notes: string[];
}

export interface PromptView {
  app: string;
  name: string;
  // The two letters of the app's tile, as the agent's list of apps gives them; null: the product's mark.
  monogram: string | null;
  step: string;
  lasts: string;
  dont_ask: boolean;
  reason: string | null;
  restart: string | null;
  host: string | null;
  session: boolean;
}
