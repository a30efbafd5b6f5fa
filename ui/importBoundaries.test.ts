// The lint rules that keep the folders apart, run on one-line files placed in each folder.
import { createRequire } from 'node:module';
import { describe, expect, it } from 'vitest';

// The lint tools have their own package in lint/; only this much of ESLint is used here.
interface Linter {
  lintText(code: string, options: { filePath: string }): Promise<{ messages: { ruleId: string | null }[] }[]>;
}
const tools = createRequire(`${import.meta.dirname}/lint/package.json`);
const { ESLint } = tools('eslint') as { ESLint: new (options: { cwd: string }) => Linter };
const eslint = new ESLint({ cwd: import.meta.dirname });

async function boundaryFaults(filePath: string, code: string): Promise<number> {
  const [result] = await eslint.lintText(code, { filePath });
  return result!.messages.filter((m) => m.ruleId === '@typescript-eslint/no-restricted-imports').length;
}

describe('import boundaries', () => {
  it.each([
    ['library/Upload.tsx', "import SessionsPage from '../sessions/SessionsPage';", 1],
    ['sessions/Lobby.tsx', "import { LibraryPage } from '../library/LibraryPage';", 1],
    ['charts/Lines.tsx', "export { x } from '../sessions/studio/x';", 1],
    ['app/Shell.tsx', "import SessionsPage from '../sessions/SessionsPage';", 1],
    ['app/Shell.tsx', "import ChartEditor from '../charts/ChartEditor';", 1],
    ['shared/chart/lines.ts', "import { useAppStore } from '../../app/store';", 1],
    ['shared/chart/lines.ts', "import { table } from '../../service/contract';", 1],
    ['service/upload.ts', "import { errorMessage } from '../app/errors';", 1],
    ['service/upload.ts', "import { x } from '../library/x';", 1],
    ['library/LibraryPage.tsx', "import Ajv from 'ajv';", 1],
    ['app/store.ts', "import standalone from 'ajv/dist/standalone/index.js';", 1],
    // What each folder may use.
    ['app/Shell.tsx', "const SessionsPage = () => import('../sessions/SessionsPage');", 0],
    ['app/Shell.tsx', "import type { SessionsPageProps } from '../sessions/SessionsPage';", 0],
    ['app/Shell.tsx', "import LibraryPage from '../library/LibraryPage';", 1],
    ['library/LibraryPage.tsx', "import { useAction } from '../app/useAction';\nimport { table } from '../service/contract';\nimport { validateChart } from '../shared/chart/chart';", 0],
    ['sessions/Lobby.tsx', "import { Music } from 'lucide-react';", 0],
    ['shared/chart/validatorPlugin.ts', "import Ajv from 'ajv';", 0],
  ])('%s: %s', async (file, code, faults) => {
    expect(await boundaryFaults(file, code)).toBe(faults);
  });
});
