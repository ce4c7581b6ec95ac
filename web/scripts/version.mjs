// The application's version for the web build and its checks: HARVELO_VERSION when the CMake
// build runs them (the version of that build), otherwise the version that project() gives in the
// top-level CMakeLists.txt.
import fs from "node:fs";

export function harveloVersion() {
  if (process.env.HARVELO_VERSION) return process.env.HARVELO_VERSION;
  const cmake = fs.readFileSync(new URL("../../CMakeLists.txt", import.meta.url), "utf8");
  const project = /^project\(harvelo VERSION ([0-9]+\.[0-9]+\.[0-9]+)[ )]/m.exec(cmake);
  if (!project) throw new Error("the top-level CMakeLists.txt gives no project version");
  return project[1];
}
