// Lint of the service: the project's shared rule set (ui/lint/base.js), run with the tools of
// ui/lint, which carry their own TypeScript.
import { base, tseslint } from '../../ui/lint/base.js';

export default tseslint.config({ ignores: ['dist/**', '**/node_modules/**'] }, ...base);
