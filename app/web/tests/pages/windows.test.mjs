// Two windows of one web view profile: the deploy requests in local storage are shared by the setup
// page and the preferences window, each following the other's writes through the storage events.
import assert from "node:assert/strict";
import { calls, emit, finish, openPage, snapshotWith, test } from "../support/page_test.mjs";

const SMALL = {
  model_id: "p-small",
  display_name: "Phi 4 Mini",
  size_bytes: 2_500_000_000,
  filename_on_server: "phi-4-mini-Q4_K_M.gguf",
  fits: true,
};
const arrived = {
  pipeline_id: "p-small",
  model_name: "phi-4-mini-Q4_K_M.gguf",
  display_name: "Phi 4 Mini",
  alias: "phi-4-mini",
  installed: false,
  serving: false,
  port: null,
  progress: { stage: "download", pct: 3 },
  inference: null,
};

test("a request sent in one window holds in the other, and its arrival clears it in both", async () => {
  const prefs = await openPage("/app.html", {
    replies: { status: { value: snapshotWith("registered", { models: [] }) }, catalog: { value: [SMALL] } },
  });
  const setup = await openPage("/setup.html", { context: prefs.context, replies: { catalog: { value: [SMALL] } } });

  await setup.page.getByRole("button", { name: "Run a local model" }).click();
  await setup.page.getByRole("button", { name: "Download model" }).waitFor();
  await prefs.page.getByRole("button", { name: "Choose a model" }).click();
  await prefs.page.getByRole("button", { name: "Download Phi 4 Mini" }).click();
  await prefs.page.getByRole("button", { name: "Requested… Phi 4 Mini" }).waitFor();

  // The setup window takes the request as its own: it says so and sends nothing itself.
  await setup.page.getByText("Requested. The download starts once Brennix sends it to this computer.").waitFor();
  assert.equal((await calls(setup.page, "request_deploy")).length, 0);
  assert.deepEqual((await calls(prefs.page, "request_deploy")).map((c) => c.args), [{ modelId: "p-small" }]);

  // The model shows up in the setup window's status: its request is dropped there and in storage,
  // and the preferences window, whose status doesn't list it yet, offers the download again.
  await emit(setup.page, "status", snapshotWith("registered", { models: [arrived] }));
  await setup.page.getByText("Downloading 3%").first().waitFor();
  await prefs.page.getByRole("button", { name: "Download Phi 4 Mini" }).waitFor();
  assert.equal(await prefs.page.evaluate(() => localStorage.getItem("tessaryn.deployRequests")), "{}");

  await finish(setup);
  await finish(prefs);
});
