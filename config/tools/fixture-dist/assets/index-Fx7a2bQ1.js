const root = document.getElementById("root");
if (root && !window.__harvelo_ipc) root.dataset.standalone = "true";
import("./core-Kd93LmQe.js").then((m) => m.ready());
