.pragma library
// The agent clients that can use the connection, in their fixed order; the first
// two logos are single-colour marks tinted like text, the others keep their colours.
var clients = [
    { name: "Codex", asset: "codex-icon", template: true },
    { name: "Claude Code", asset: "claude-code-icon", template: true },
    { name: "OpenClaw", asset: "mcp-openclaw", template: false },
    { name: "Hermes", asset: "mcp-hermes", template: false },
    { name: "WorkBuddy", asset: "workbuddy-icon", template: false },
    { name: "TRAE IDE", asset: "mcp-trae", template: false }
]

function source(asset) { return "qrc:/Brintovale/Common/logos/" + asset + ".svg" }
