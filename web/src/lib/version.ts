// The application's version, the one the native build has (given to the bundle by vite.config.ts).
declare const __HARVELO_VERSION__: string;

export const APP_VERSION: string = __HARVELO_VERSION__;
