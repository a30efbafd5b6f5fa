// The rule set every TypeScript package of the project lints with: the page (ui/eslint.config.js)
// and the service (service/server/eslint.config.js) each add their own rules on top of it.
import js from '@eslint/js';
import tseslint from 'typescript-eslint';

export { tseslint };

export const base = [
  js.configs.recommended,
  ...tseslint.configs.recommended,
  {
    files: ['**/*.{ts,tsx}'],
    rules: {
      '@typescript-eslint/no-unused-vars': ['error', { argsIgnorePattern: '^_', varsIgnorePattern: '^_' }],
    },
  },
];
