import { defineConfig } from "vitest/config";
import { harveloVersion } from "./scripts/version.mjs";

// The pages run under a policy whose script-src is 'self' plus the hashes of the bundled
// script files: nothing may be inlined into index.html and nothing may be evaluated.
export default defineConfig({
  base: "/",
  define: { __HARVELO_VERSION__: JSON.stringify(harveloVersion()) },
  build: {
    outDir: "dist",
    emptyOutDir: true,
    target: "es2022",
    assetsInlineLimit: 0,
    modulePreload: { polyfill: false },
    sourcemap: false,
    rollupOptions: {
      output: {
        entryFileNames: "assets/[name]-[hash].js",
        chunkFileNames: "assets/[name]-[hash].js",
        assetFileNames: "assets/[name]-[hash][extname]",
      },
    },
  },
  server: { port: 5173, strictPort: true },
  test: {
    environment: "node",
    include: ["tests/**/*.test.ts"],
  },
});
