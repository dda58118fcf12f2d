// The pages' record types (src/kit/types.ts) against what the agent writes: the agent's own program
// prints the status snapshot with every member of every record set, as the pages' window gets it
// (VURN_PAGE_RECORDS names that program), and each interface the snapshot reaches must name the
// keys written under it, no more and no fewer. A member added to a C++ record and not to its type,
// or typed and never written, fails here.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { readFileSync } from "node:fs";
import { join } from "node:path";
import { test } from "node:test";
import ts from "typescript";
import { webDir } from "../support/paths.mjs";

const typesFile = join(webDir, "src/kit/types.ts");

/** name -> Map(member name -> type node) of every interface in the file. */
function interfaces() {
  const source = ts.createSourceFile(typesFile, readFileSync(typesFile, "utf8"), ts.ScriptTarget.ES2022, true);
  const found = new Map();
  for (const statement of source.statements) {
    if (!ts.isInterfaceDeclaration(statement)) continue;
    const members = new Map();
    for (const m of statement.members) {
      if (ts.isPropertySignature(m) && m.type) members.set(m.name.getText(source), m.type);
    }
    found.set(statement.name.text, members);
  }
  return found;
}

/**
 * Walks `value` along the type `node`, recording under each interface the keys written where the
 * interface is the type, and the keys of inline object types that were not written.
 */
function walk(value, node, types, seen, faults, path) {
  if (value === null || value === undefined) return;
  if (ts.isParenthesizedTypeNode(node)) return walk(value, node.type, types, seen, faults, path);
  if (ts.isUnionTypeNode(node)) {
    const kept = node.types.filter(
      (t) => !(ts.isLiteralTypeNode(t) && t.literal.kind === ts.SyntaxKind.NullKeyword) &&
        t.kind !== ts.SyntaxKind.UndefinedKeyword,
    );
    for (const t of kept) walk(value, t, types, seen, faults, path);
    return;
  }
  if (ts.isArrayTypeNode(node)) {
    if (!Array.isArray(value)) return faults.push(`${path}: typed as an array, written as ${JSON.stringify(value)}`);
    value.forEach((v, i) => walk(v, node.elementType, types, seen, faults, `${path}[${i}]`));
    return;
  }
  if (ts.isTypeReferenceNode(node)) {
    const name = ts.isIdentifier(node.typeName) ? node.typeName.text : node.typeName.getText();
    // Partial<X> holds X's keys, each optional.
    if (name === "Partial" && node.typeArguments?.length === 1) return walk(value, node.typeArguments[0], types, seen, faults, path);
    if (!types.has(name)) return;
    if (typeof value !== "object" || Array.isArray(value)) return faults.push(`${path}: typed ${name}, written as ${JSON.stringify(value)}`);
    const members = types.get(name);
    if (!seen.has(name)) seen.set(name, new Set());
    for (const [key, v] of Object.entries(value)) {
      seen.get(name).add(key);
      if (!members.has(key)) {
        faults.push(`${path}.${key}: written by the agent, not a member of ${name}`);
      } else {
        walk(v, members.get(key), types, seen, faults, `${path}.${key}`);
      }
    }
    return;
  }
  if (ts.isTypeLiteralNode(node)) {
    // An inline type names the few keys a page reads of a larger record: each must be written.
    for (const m of node.members) {
      const key = m.name?.getText();
      if (key && typeof value === "object" && !(key in value)) faults.push(`${path}.${key}: typed, not written`);
    }
  }
}

test("the status records' types name exactly the keys the agent writes", () => {
  const program = process.env.VURN_PAGE_RECORDS;
  assert.ok(program, "VURN_PAGE_RECORDS names the program that prints the records");
  const written = JSON.parse(execFileSync(program, { encoding: "utf8" }));
  const types = interfaces();
  const seen = new Map();
  const faults = [];
  const root = ts.factory.createTypeReferenceNode("StatusSnapshot");
  walk(written, root, types, seen, faults, "status");
  for (const [name, keys] of seen) {
    for (const key of types.get(name).keys()) {
      if (!keys.has(key)) faults.push(`${name}.${key}: a member of the type, never written by the agent`);
    }
  }
  assert.ok(seen.has("ModelView") && seen.has("RouteStep") && seen.has("Problem"), "the walk reached the nested records");
  assert.deepEqual(faults, []);
});
