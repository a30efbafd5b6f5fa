// Lint rules of the page, above all its import boundaries:
// - shared/ (the chart model and check) imports nothing of the page;
// - service/ (the service contract and client) imports only shared/;
// - app/ (the shell) imports no page: every page is loaded on demand through `import()`;
// - the pages library/, sessions/ and charts/ never import each other; what two pages share
//   lives in shared/, service/ or app/;
// - ajv compiles schemas at build time only (shared/chart/validatorPlugin.ts).
// The tools and the rule set shared with the service live in lint/ with their own TypeScript
// (see lint/package.json and lint/base.js).
import { createRequire } from 'node:module';
import { base, tseslint } from './lint/base.js';

const reactHooks = createRequire(`${import.meta.dirname}/lint/package.json`)('eslint-plugin-react-hooks');

const PAGES = ['library', 'sessions', 'charts'];
const folder = (names) => `(^|/)(${names.join('|')})(/|$)`;

/** A static import of one of these folders from the files of this block is a fault. */
function boundary(files, forbidden, why) {
  return {
    files,
    rules: {
      '@typescript-eslint/no-restricted-imports': [
        'error',
        {
          patterns: [
            // Type-only imports vanish from the build and cross no module boundary.
            { regex: folder(forbidden), allowTypeImports: true, message: why },
            { regex: '^ajv(/|$)', message: 'ajv compiles at build time only: use validateChart from shared/chart.' },
          ],
        },
      ],
    },
  };
}

export default tseslint.config(
  { ignores: ['dist/**', 'lint/**', '**/node_modules/**'] },
  ...base,
  {
    files: ['**/*.{ts,tsx}'],
    plugins: { 'react-hooks': reactHooks },
    rules: {
      'react-hooks/rules-of-hooks': 'error',
      'react-hooks/exhaustive-deps': 'error',
    },
  },
  boundary(['shared/**'], ['app', 'service', ...PAGES], 'shared/ is used by every part of the page and imports none of them.'),
  boundary(['service/**'], ['app', ...PAGES], 'service/ is the service contract; the shell and the pages use it, not the other way round.'),
  {
    ...boundary(['app/**'], PAGES, 'The shell loads every page on demand: import() only.'),
    ignores: ['**/*.test.{ts,tsx}'],
  },
  ...PAGES.map((page) =>
    boundary([`${page}/**`], PAGES.filter((other) => other !== page), 'Pages do not import each other: move what both need to shared/, service/ or app/.'),
  ),
  {
    // The build-time validator and the tests may use ajv and reach into every folder.
    files: ['shared/chart/validatorPlugin.ts', '**/*.test.{ts,tsx}', 'tests/**', '*.config.ts'],
    rules: { '@typescript-eslint/no-restricted-imports': 'off' },
  },
);
