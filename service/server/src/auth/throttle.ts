// Slows down guessing passwords and making accounts in bulk.
//
// Sign-ins: every attempt is counted the moment it starts (and given back when the password
// was right), so parallel guesses see each other. Attempts are counted per account and per
// client address; past a first allowance each further attempt gets a turn that many
// milliseconds after the previous one, doubling up to a ceiling (back-off, never a lockout).
// An attempt whose turn lies further ahead than the service holds a request is answered
// "too many attempts" with the time to wait. The client address counts the different
// accounts tried from it, not the attempts: guesses at one account slow that account only,
// never another member's right password from the same address (on a loopback service every
// member shares one).
//
// Sign-ups: each client address may make a number of accounts, refilled evenly over an hour.

export interface ThrottleRules {
  /** A count is forgotten this long after its last attempt. */
  windowMs: number;
  /** Failed attempts per account (and accounts per address) answered at once. */
  freeFailures: number;
  /** The wait after the first failure beyond the allowance; each further one doubles it. */
  firstDelayMs: number;
  maxDelayMs: number;
  /** The longest an attempt is held for its turn; later turns are refused with the wait. */
  maxWaitMs: number;
  /** Different accounts tried from one address before its attempts are spaced. */
  freeAccountsPerAddress: number;
}

export const DEFAULT_RULES: ThrottleRules = {
  windowMs: 15 * 60_000, freeFailures: 5, firstDelayMs: 500, maxDelayMs: 30_000, maxWaitMs: 5_000, freeAccountsPerAddress: 20,
};

interface Entry {
  count: number;
  /** When the next charged attempt may run. */
  nextAt: number;
  touched: number;
  /** Address entries: the accounts counted. */
  accounts?: Set<string>;
}

export type Gate =
  | { refused: true; retryAfterMs: number }
  | { refused: false; waitMs: number; succeed(): void };

export class SignInThrottle {
  private readonly entries = new Map<string, Entry>();

  constructor(
    private readonly rules: ThrottleRules = DEFAULT_RULES,
    private readonly now: () => number = Date.now,
  ) {}

  private entry(key: string, now: number): Entry {
    let entry = this.entries.get(key);
    if (entry && now - entry.touched > this.rules.windowMs) entry = undefined;
    if (!entry) {
      entry = { count: 0, nextAt: 0, touched: now };
      this.entries.set(key, entry);
    }
    return entry;
  }

  private delayAfter(count: number, free: number): number {
    if (count <= free) return 0;
    return Math.min(this.rules.maxDelayMs, this.rules.firstDelayMs * 2 ** Math.min(30, count - free - 1));
  }

  /**
   * Counts an attempt at `account` from `address` and says when it may run. All of it happens
   * before the caller awaits anything, so concurrent attempts are counted one after another.
   */
  begin(account: string, address: string): Gate {
    const now = this.now();
    this.forgetOld(now);
    const byAccount = this.entry(`account:${account}`, now);
    const byAddress = this.entry(`address:${address}`, now);
    byAddress.accounts ??= new Set();
    // The address is charged only for an account it has not tried yet.
    const newAccount = !byAddress.accounts.has(account);
    const charged = newAccount ? [byAccount, byAddress] : [byAccount];
    const startAt = Math.max(now, ...charged.map((entry) => entry.nextAt));
    if (startAt - now > this.rules.maxWaitMs) return { refused: true, retryAfterMs: startAt - now };
    byAccount.count += 1;
    byAccount.nextAt = startAt + this.delayAfter(byAccount.count, this.rules.freeFailures);
    if (newAccount) {
      byAddress.accounts.add(account);
      byAddress.count = byAddress.accounts.size;
      byAddress.nextAt = startAt + this.delayAfter(byAddress.count, this.rules.freeAccountsPerAddress);
    }
    for (const entry of [byAccount, byAddress]) entry.touched = now;
    return {
      refused: false,
      waitMs: startAt - now,
      // The right password clears the account's count and takes it off the address's list.
      succeed: () => {
        this.entries.delete(`account:${account}`);
        const current = this.entries.get(`address:${address}`);
        if (current?.accounts?.delete(account)) current.count = current.accounts.size;
      },
    };
  }

  /** Drops forgotten counts now and then so the table stays small. */
  private forgetOld(now: number): void {
    if (this.entries.size < 10_000) return;
    for (const [key, entry] of this.entries) if (now - entry.touched > this.rules.windowMs) this.entries.delete(key);
  }
}

/** Accounts one client address may make: `perHour` at once, refilled evenly over the hour (0: no limit). */
export class SignupThrottle {
  private readonly buckets = new Map<string, { tokens: number; at: number }>();

  constructor(
    private readonly perHour: number,
    private readonly now: () => number = Date.now,
  ) {}

  /** Takes one sign-up for `address`; answers the wait in ms when none is left (0: go ahead). */
  take(address: string): number {
    if (this.perHour <= 0) return 0;
    const now = this.now();
    const msPerToken = 3_600_000 / this.perHour;
    const bucket = this.buckets.get(address) ?? { tokens: this.perHour, at: now };
    bucket.tokens = Math.min(this.perHour, bucket.tokens + (now - bucket.at) / msPerToken);
    bucket.at = now;
    if (bucket.tokens < 1) {
      this.buckets.set(address, bucket);
      return Math.ceil((1 - bucket.tokens) * msPerToken);
    }
    bucket.tokens -= 1;
    // A full bucket is the same as none: forget it.
    if (bucket.tokens >= this.perHour - 1e-9) this.buckets.delete(address);
    else this.buckets.set(address, bucket);
    if (this.buckets.size > 10_000) {
      for (const [key, old] of this.buckets) if (old.tokens + (now - old.at) / msPerToken >= this.perHour) this.buckets.delete(key);
    }
    return 0;
  }
}
