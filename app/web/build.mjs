// Builds the three pages into one folder (default ../../build/ui/dist, or --out DIR): esbuild
// bundles the scripts (split into shared chunks) and the stylesheets with their fonts; then each
// page's HTML is written from esbuild's metafile with its head in a fixed order: the entry module,
// the module preloads of every script it imports, the stylesheets. pages-manifest.json, beside the
// folder, lists the pages, the files, the scripts' SHA-256 sources and the content security policy
// for the shell's generator and the page tests.
import { createHash } from "node:crypto";
import { cpSync, existsSync, mkdirSync, readFileSync, readdirSync, rmSync, writeFileSync } from "node:fs";
import { dirname, join, relative, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import * as esbuild from "esbuild";

const web = dirname(fileURLToPath(import.meta.url));

export const RELEASE_CHANNEL = "alpha";

export const PAGES = [
  {
    path: "/setup.html",
    title: "Tessaryn Vurn Setup",
    entry: "setup",
    source: "src/setup/main.tsx",
    styles: ["kit", "words", "setup"],
  },
  {
    path: "/app.html",
    title: "Tessaryn Vurn",
    entry: "app",
    source: "src/app/main.tsx",
    styles: ["kit", "words", "app"],
  },
  {
    path: "/connect-prompt.html",
    title: "Tessaryn Vurn",
    entry: "connect-prompt",
    source: "src/prompt/main.tsx",
    styles: ["kit", "connect-prompt"],
  },
];

const STYLESHEETS = {
  kit: "src/styles/kit.css",
  words: "src/styles/words.css",
  setup: "src/setup/setup.css",
  app: "src/app/app.css",
  "connect-prompt": "src/prompt/connect-prompt.css",
};

const LICENSES = {
  "schibsted-grotesk.txt": "node_modules/@fontsource-variable/schibsted-grotesk/LICENSE",
  "ibm-plex-mono.txt": "node_modules/@fontsource/ibm-plex-mono/LICENSE",
  "preact.txt": "node_modules/preact/LICENSE",
  "preact-signals.txt": "node_modules/@preact/signals/LICENSE",
};

function argValue(name, fallback) {
  const i = process.argv.indexOf(name);
  return i >= 0 && process.argv[i + 1] ? process.argv[i + 1] : fallback;
}

function escapeHtml(text) {
  return text.replace(/&/g, "&amp;").replace(/</g, "&lt;").replace(/>/g, "&gt;").replace(/"/g, "&quot;");
}

/** The path a page uses for an output file, from the metafile's key. */
function servedPath(out, key) {
  return "/" + relative(out, resolve(web, key)).split("\\").join("/");
}

/** Every script an entry imports statically, directly or through others, in first-import order. */
function preloadsOf(outputs, entryKey) {
  const seen = new Set([entryKey]);
  const order = [];
  const visit = (key) => {
    for (const imp of outputs[key]?.imports ?? []) {
      if (imp.kind !== "import-statement" || imp.external || seen.has(imp.path)) continue;
      seen.add(imp.path);
      order.push(imp.path);
      visit(imp.path);
    }
  };
  visit(entryKey);
  return order;
}

export function pagePolicy(policy, scriptHashes) {
  return Object.entries(policy)
    .map(([name, sources]) => (name === "script-src" ? `${name} ${sources} ${scriptHashes.join(" ")}` : `${name} ${sources}`))
    .join("; ");
}

function pageHtml(page, script, preloads, stylesheets) {
  const lines = [
    "<!doctype html>",
    '<html lang="en">',
    "  <head>",
    '    <meta charset="UTF-8" />',
    '    <meta name="viewport" content="width=device-width, initial-scale=1.0" />',
    `    <title>${escapeHtml(page.title)}</title>`,
    `    <script type="module" crossorigin src="${script}"></script>`,
    ...preloads.map((p) => `    <link rel="modulepreload" crossorigin href="${p}">`),
    ...stylesheets.map((s) => `    <link rel="stylesheet" crossorigin href="${s}">`),
    "  </head>",
    "  <body>",
    '    <div id="app"></div>',
    "  </body>",
    "</html>",
    "",
  ];
  return lines.join("\n");
}

function listFiles(dir, base = dir) {
  const out = [];
  for (const e of readdirSync(dir, { withFileTypes: true })) {
    const p = join(dir, e.name);
    if (e.isDirectory()) out.push(...listFiles(p, base));
    else out.push("/" + relative(base, p).split("\\").join("/"));
  }
  return out.sort();
}

export function manifestPath(out) {
  return join(dirname(out), "pages-manifest.json");
}

export async function build(out) {
  // The folder is this build's own output: clear what an earlier build left.
  if (existsSync(manifestPath(out))) rmSync(out, { recursive: true, force: true });
  mkdirSync(out, { recursive: true });

  const scripts = await esbuild.build({
    absWorkingDir: web,
    entryPoints: PAGES.map((p) => ({ in: p.source, out: p.entry })),
    outdir: out,
    entryNames: "assets/[name]-[hash]",
    chunkNames: "assets/[name]-[hash]",
    bundle: true,
    splitting: true,
    format: "esm",
    target: ["es2022"],
    minify: true,
    jsx: "automatic",
    jsxImportSource: "preact",
    define: { __RELEASE_CHANNEL__: JSON.stringify(RELEASE_CHANNEL) },
    legalComments: "none",
    metafile: true,
    logLevel: "warning",
  });
  const styles = await esbuild.build({
    absWorkingDir: web,
    entryPoints: Object.entries(STYLESHEETS).map(([name, source]) => ({ in: source, out: name })),
    outdir: out,
    entryNames: "assets/[name]-[hash]",
    assetNames: "assets/[name]-[hash]",
    bundle: true,
    minify: true,
    loader: { ".woff2": "file", ".svg": "file" },
    // Fonts by their absolute paths, as the asset table holds them.
    publicPath: "/",
    metafile: true,
    logLevel: "warning",
  });

  const jsOutputs = scripts.metafile.outputs;
  const cssOutputs = styles.metafile.outputs;
  const entryKey = (outputs, source) =>
    Object.keys(outputs).find((k) => outputs[k].entryPoint === source && k.endsWith(source.endsWith(".css") ? ".css" : ".js"));

  const pages = [];
  for (const page of PAGES) {
    const key = entryKey(jsOutputs, page.source);
    if (!key) throw new Error(`no output for ${page.source}`);
    const script = servedPath(out, key);
    const preloads = preloadsOf(jsOutputs, key).map((k) => servedPath(out, k));
    const stylesheets = page.styles.map((name) => {
      const k = entryKey(cssOutputs, STYLESHEETS[name]);
      if (!k) throw new Error(`no output for ${STYLESHEETS[name]}`);
      return servedPath(out, k);
    });
    writeFileSync(join(out, page.path.slice(1)), pageHtml(page, script, preloads, stylesheets));
    pages.push({ path: page.path, title: page.title, script, preloads, stylesheets });
  }

  mkdirSync(join(out, "licenses"), { recursive: true });
  for (const [name, source] of Object.entries(LICENSES)) cpSync(join(web, source), join(out, "licenses", name));

  const files = listFiles(out);
  const scriptHashes = files
    .filter((f) => f.endsWith(".js"))
    .map((f) => `'sha256-${createHash("sha256").update(readFileSync(join(out, f.slice(1)))).digest("base64")}'`)
    // In the order of the shell's table (sorted as text), so the header reads as the shell's.
    .sort();
  const policy = JSON.parse(readFileSync(join(web, "policy.json"), "utf8"));
  const manifest = {
    pages,
    files,
    scriptHashes,
    pageHashes: Object.fromEntries(PAGES.map((p) => [p.path, []])),
    policy,
    pagePolicy: pagePolicy(policy, scriptHashes),
  };
  writeFileSync(manifestPath(out), JSON.stringify(manifest, null, 2) + "\n");
  return manifest;
}

if (process.argv[1] && resolve(process.argv[1]) === fileURLToPath(import.meta.url)) {
  const out = resolve(argValue("--out", join(web, "../../build/ui/dist")));
  const stamp = argValue("--stamp", null);
  build(out)
    .then(() => {
      if (stamp) writeFileSync(stamp, "");
    })
    .catch((e) => {
      console.error(e instanceof Error ? e.message : e);
      process.exit(1);
    });
}
