export type Verdict =
  | { valid: true }
  | { rule: 'shape'; at: string }
  | { rule: 'size' }
  | { rule: 'duplicateId' | 'timing' | 'unknownPart' | 'wordTiming'; line: string };
export type Outcome = { valid: true } | { rule: string; paths?: string[]; line?: string; message?: string };
export function chartCases(): { name: string; chart: unknown; verdict: Verdict }[];
export function verdictOf(message: string | null): Outcome;
export function agrees(verdict: Verdict, outcome: Outcome): boolean;
