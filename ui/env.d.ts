/** The default service's origin, fixed at build time (see vite.config.ts). */
declare const __LYRAFOLD_DEFAULT_SERVICE__: string;
/** Lyrafold's version, from the file VERSION at build time (see vite.config.ts). */
declare const __LYRAFOLD_VERSION__: string;

declare module 'virtual:chart-validator' {
  interface ValidationError {
    instancePath: string;
    message?: string;
  }
  interface Validate {
    (data: unknown): boolean;
    errors?: ValidationError[] | null;
  }
  const validate: Validate;
  export default validate;
  /** One line of a chart against the schema's line entry. */
  export const validateLine: Validate;
  export const MAX_LINES: number;
}
