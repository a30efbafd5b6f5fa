// Constants of the page. The default service's origin is a build setting (vite.config.ts).

export const PRODUCT_NAME = 'Lyrafold';
export const APP_VERSION = __LYRAFOLD_VERSION__;

/** Origin of the default service; its configuration endpoint lives on the same host. */
export const DEFAULT_SERVICE_URL: string = __LYRAFOLD_DEFAULT_SERVICE__;
/** Path of the configuration endpoint on the default service's host. */
export const APP_CONFIG_PATH = '/app-config.json';
export const APP_CONFIG_URL = DEFAULT_SERVICE_URL + APP_CONFIG_PATH;

/** The service's documented prefix of publishable (client-side) keys. */
export const PUBLISHABLE_KEY_PREFIX = 'sb_publishable_';

export const SERVER_STORAGE_KEY = 'lyrafold.server';
export const REQUEST_TIMEOUT_MS = 8000;
export const APP_CONFIG_MAX_CHARS = 16384;
