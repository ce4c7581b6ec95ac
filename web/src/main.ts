import "./style.css";
import { mountCompact } from "./pages/compact";
import { mountStart } from "./pages/start";
import { isCompactPath } from "./lib/route";
import { bridge, guarded } from "./lib/desktop";

// Both windows copy the shell's log lines to their console.
void guarded("main", "attachConsole", async () => (await bridge.log()).attachConsole(), undefined);

const root = document.getElementById("app") ?? document.body;
if (isCompactPath(location.pathname)) {
  document.documentElement.classList.add("compact");
  mountCompact(root);
} else {
  mountStart(root);
}
