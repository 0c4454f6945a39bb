// Drives brintovale-mcp with the official MCP TypeScript SDK's stdio client: initialize,
// list the tools and call each of them. Any protocol error fails the run.
import { createRequire } from "node:module";
import { pathToFileURL } from "node:url";
import path from "node:path";

const [binary, manifest, jobId] = process.argv.slice(2);
const require = createRequire(path.join(process.cwd(), "package.json"));
const load = (name) => import(pathToFileURL(require.resolve(name)).href);
const { Client } = await load("@modelcontextprotocol/sdk/client/index.js");
const { StdioClientTransport } = await load("@modelcontextprotocol/sdk/client/stdio.js");

const transport = new StdioClientTransport({ command: binary, args: ["--connection", manifest], stderr: "inherit" });
const client = new Client({ name: "brintovale-test", version: "1.0.0" });
await client.connect(transport);
const { tools } = await client.listTools();
console.log("tools=" + tools.map((t) => t.name).join(","));
const health = await client.callTool({ name: "brintovale_health", arguments: {} });
if (health.isError) throw new Error("health failed: " + JSON.stringify(health));
const submitted = await client.callTool({
  name: "brintovale_transcribe",
  arguments: { filePath: "/tmp/a.wav", idempotencyKey: "sdk-key" },
});
if (submitted.isError || submitted.structuredContent.jobId !== jobId) throw new Error("transcribe: " + JSON.stringify(submitted));
const job = await client.callTool({ name: "brintovale_get_job", arguments: { jobId: jobId.toLowerCase() } });
if (job.isError) throw new Error("get_job: " + JSON.stringify(job));
const result = await client.callTool({ name: "brintovale_get_result", arguments: { jobId, format: "text" } });
if (result.isError) throw new Error("get_result: " + JSON.stringify(result));
console.log("result=" + result.structuredContent.text);
await client.close();
