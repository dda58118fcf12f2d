// The built pages as files: the page table, the head order, no inline code anywhere, and sources that
// neither write markup nor open addresses themselves.
import assert from "node:assert/strict";
import { readFileSync, readdirSync, statSync } from "node:fs";
import { dirname, join, resolve } from "node:path";
import { test } from "node:test";
import { webDir } from "../support/paths.mjs";

const dist = resolve(process.env.VURN_WEB_DIST ?? join(webDir, "../../build/ui/dist"));
const manifest = JSON.parse(readFileSync(join(dirname(dist), "pages-manifest.json"), "utf8"));
const read = (p) => readFileSync(join(dist, p.replace(/^\//, "")), "utf8");

const TABLE = [
  { path: "/setup.html", title: "Tessaryn Vurn Setup", entry: "setup", styles: ["kit", "words", "setup"] },
  { path: "/app.html", title: "Tessaryn Vurn", entry: "app", styles: ["kit", "words", "app"] },
  { path: "/connect-prompt.html", title: "Tessaryn Vurn", entry: "connect-prompt", styles: ["kit", "connect-prompt"] },
];

/** The static imports of a built script, in order. */
function importsOf(path) {
  const text = read(path);
  const out = [];
  for (const m of text.matchAll(/(?:^|[;}\s])import\s*(?:[\w$*{}\s,]+from\s*)?["']\.\/([^"']+)["']/g)) {
    out.push("/assets/" + m[1]);
  }
  return out;
}

function transitiveImports(entry) {
  const order = [];
  const seen = new Set([entry]);
  const visit = (p) => {
    for (const i of importsOf(p)) {
      if (seen.has(i)) continue;
      seen.add(i);
      order.push(i);
      visit(i);
    }
  };
  visit(entry);
  return order;
}

test("each page's head holds, in order, the entry module, its preloads and its stylesheets", () => {
  assert.deepEqual(manifest.pages.map((p) => p.path), TABLE.map((p) => p.path));
  for (const want of TABLE) {
    const page = manifest.pages.find((p) => p.path === want.path);
    const html = read(want.path);
    assert.match(html, /^<!doctype html>\n<html lang="en">/);
    const head = html.match(/<head>([\s\S]*)<\/head>/)[1].trim().split("\n").map((l) => l.trim());
    const tags = [
      '<meta charset="UTF-8" />',
      '<meta name="viewport" content="width=device-width, initial-scale=1.0" />',
      `<title>${want.title}</title>`,
      `<script type="module" crossorigin src="${page.script}"></script>`,
      ...page.preloads.map((p) => `<link rel="modulepreload" crossorigin href="${p}">`),
      ...page.stylesheets.map((s) => `<link rel="stylesheet" crossorigin href="${s}">`),
    ];
    assert.deepEqual(head, tags, want.path);
    assert.match(page.script, new RegExp(`^/assets/${want.entry}-[A-Z0-9]+\\.js$`));
    assert.deepEqual(
      page.stylesheets.map((s) => s.match(/^\/assets\/(.+)-[A-Z0-9]+\.css$/)[1]),
      want.styles,
      want.path,
    );
    assert.deepEqual(page.preloads, transitiveImports(page.script), `${want.path}: preloads are the script's imports`);
    assert.ok(page.preloads.length > 0, "the pages share their kit in chunks");
    assert.match(html, /<body>\s*<div id="app"><\/div>\s*<\/body>/);
  }
});

test("no page holds an inline script, a style element or a style attribute", () => {
  for (const { path } of TABLE) {
    const html = read(path);
    for (const script of html.matchAll(/<script\b([^>]*)>([\s\S]*?)<\/script>/g)) {
      assert.match(script[1], /\bsrc="\/assets\//, `${path}: every script is a file`);
      assert.equal(script[2], "", `${path}: no inline script`);
    }
    assert.doesNotMatch(html, /<style\b/i, path);
    assert.doesNotMatch(html, /\sstyle\s*=/i, path);
    assert.doesNotMatch(html, /\son[a-z]+\s*=/i, `${path}: no inline handlers`);
  }
});

test("every script is in the hash list and the policy allows no inline code and no network", () => {
  const scripts = manifest.files.filter((f) => f.endsWith(".js"));
  assert.equal(manifest.scriptHashes.length, scripts.length);
  for (const h of manifest.scriptHashes) assert.match(h, /^'sha256-[A-Za-z0-9+/]{43}='$/);
  assert.equal(Object.keys(manifest.policy).length, 10);
  assert.equal(manifest.policy["connect-src"], "ipc:");
  assert.equal(manifest.policy["script-src"], "'self'");
  assert.equal(manifest.policy["style-src"], "'self'");
  assert.doesNotMatch(manifest.pagePolicy, /unsafe/);
  for (const p of TABLE) assert.deepEqual(manifest.pageHashes[p.path], []);
  // The pages refer only to files of the table.
  for (const p of manifest.pages) {
    for (const f of [p.script, ...p.preloads, ...p.stylesheets]) assert.ok(manifest.files.includes(f), f);
  }
  for (const css of manifest.files.filter((f) => f.endsWith(".css"))) {
    for (const m of read(css).matchAll(/url\(([^)]+)\)/g)) {
      const target = m[1].replace(/["']/g, "");
      if (target.startsWith("data:")) continue;
      assert.ok(manifest.files.includes(target), `${css} refers to ${target}`);
    }
  }
  for (const licence of ["schibsted-grotesk", "ibm-plex-mono"]) {
    assert.match(read(`/licenses/${licence}.txt`), /SIL Open Font License, Version 1\.1/);
  }
});

function sources(dir) {
  const out = [];
  for (const name of readdirSync(dir)) {
    const p = join(dir, name);
    if (statSync(p).isDirectory()) out.push(...sources(p));
    else if (/\.(ts|tsx)$/.test(name)) out.push(p);
  }
  return out;
}

test("page sources write no markup, set no style attribute and open no address themselves", () => {
  const files = sources(join(webDir, "src"));
  assert.ok(files.length > 5);
  const refused = [
    [/innerHTML|outerHTML|insertAdjacentHTML|dangerouslySetInnerHTML|document\.write/, "markup from text"],
    [/\sstyle=\{?["'`]/, "a style attribute in markup"],
    [/setAttribute\(\s*["']style["']/, "a style attribute"],
    [/\.cssText\b/, "a style text"],
    [/window\.open|location\.(assign|replace|href\s*=)|\bfetch\(|XMLHttpRequest|WebSocket|EventSource/, "an address opened by the page"],
    [/\shref=/, "a link"],
    [/\beval\(|new Function\(/, "code from text"],
  ];
  for (const f of files) {
    const text = readFileSync(f, "utf8");
    for (const [pattern, what] of refused) assert.doesNotMatch(text, pattern, `${f}: ${what}`);
  }
});
