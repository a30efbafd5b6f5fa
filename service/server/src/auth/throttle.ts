// Slows down guessing passwords: failed sign-ins are counted per e-mail address and per client
// address within a window; past a first allowance each further attempt waits longer, and past a
// limit attempts are refused until the window has passed.

export interface ThrottleRules {
  windowMs: number;
  /** Failures answered at once; each one beyond waits twice as long as the one before. */
  freeFailures: number;
  firstDelayMs: number;
  maxDelayMs: number;
  /** Failures after which attempts are refused until the window ends. */
  limit: number;
}

export const DEFAULT_RULES: ThrottleRules = { windowMs: 15 * 60_000, freeFailures: 5, firstDelayMs: 250, maxDelayMs: 4000, limit: 20 };

interface Entry {
  failures: number;
  since: number;
}

export class SignInThrottle {
  private readonly entries = new Map<string, Entry>();

  constructor(
    private readonly rules: ThrottleRules = DEFAULT_RULES,
    private readonly now: () => number = Date.now,
  ) {}

  private failuresOf(key: string): number {
    const entry = this.entries.get(key);
    if (!entry) return 0;
    if (this.now() - entry.since > this.rules.windowMs) {
      this.entries.delete(key);
      return 0;
    }
    return entry.failures;
  }

  /** How an attempt for these keys is handled: refused, or let through after `delayMs`. */
  check(keys: string[]): { refused: boolean; delayMs: number } {
    const failures = Math.max(0, ...keys.map((key) => this.failuresOf(key)));
    if (failures >= this.rules.limit) return { refused: true, delayMs: 0 };
    const over = failures - this.rules.freeFailures;
    const delayMs = over < 0 ? 0 : Math.min(this.rules.maxDelayMs, this.rules.firstDelayMs * 2 ** over);
    return { refused: false, delayMs };
  }

  fail(keys: string[]): void {
    for (const key of keys) {
      const failures = this.failuresOf(key);
      const entry = this.entries.get(key);
      if (entry) entry.failures = failures + 1;
      else this.entries.set(key, { failures: 1, since: this.now() });
    }
    // Forget old entries now and then so the map stays small.
    if (this.entries.size > 10_000) for (const key of [...this.entries.keys()]) this.failuresOf(key);
  }

  succeed(key: string): void {
    this.entries.delete(key);
  }
}
