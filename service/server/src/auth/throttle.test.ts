import assert from 'node:assert/strict';
import { test } from 'node:test';
import { SignInThrottle, SignupThrottle, type Gate } from './throttle.js';

const RULES = { windowMs: 10_000, freeFailures: 2, firstDelayMs: 100, maxDelayMs: 300, maxWaitMs: 500, freeAccountsPerAddress: 2 };
const shown = (gate: Gate) => (gate.refused ? `refused ${gate.retryAfterMs}` : gate.waitMs);

test('sign-in attempts at one account: free, then turns spaced by doubling waits, refused past the longest hold', () => {
  let now = 0;
  const throttle = new SignInThrottle(RULES, () => now);
  // All at the same moment, as parallel requests arrive: each sees the ones before it.
  const seen = Array.from({ length: 7 }, () => shown(throttle.begin('a', 'ip')));
  assert.deepEqual(seen, [0, 0, 0, 100, 300, 'refused 600', 'refused 600']);
  // Back-off, no lockout: once the turn has come, an attempt runs again.
  now = 600;
  assert.equal(shown(throttle.begin('a', 'ip')), 0);
  // Another account from the same address is not held back by these failures.
  assert.equal(shown(throttle.begin('b', 'ip')), 0);
  // The count is forgotten a window after the last attempt.
  now = 600 + 10_001;
  assert.deepEqual([0, 0, 0, 100].map(() => shown(throttle.begin('a', 'ip'))), [0, 0, 0, 100]);
});

test('the right password clears its account and takes it off the address', () => {
  const throttle = new SignInThrottle(RULES, () => 0);
  for (let i = 0; i < 3; i++) throttle.begin('a', 'ip');
  assert.equal(shown(throttle.begin('a', 'ip')), 100);
  const right = throttle.begin('b', 'ip');
  assert.equal(shown(right), 0);
  assert.equal(right.refused, false);
  if (!right.refused) right.succeed();
  // Failures at one account count once for the address: 'c' is its second account and free,
  // 'd' the third runs but earns the first wait, and the next new accounts wait their turns.
  assert.deepEqual(['c', 'd', 'e', 'f'].map((account) => shown(throttle.begin(account, 'ip'))), [0, 0, 100, 300]);
});

test('sign-ups: the hour\'s allowance at once, then one per share of the hour; addresses apart; 0 is no limit', () => {
  let now = 0;
  const throttle = new SignupThrottle(4, () => now);
  assert.deepEqual([1, 2, 3, 4, 5].map(() => throttle.take('x')), [0, 0, 0, 0, 900_000]);
  assert.equal(throttle.take('y'), 0);
  now = 900_000;
  assert.deepEqual([throttle.take('x'), throttle.take('x')], [0, 900_000]);
  const open = new SignupThrottle(0, () => now);
  assert.ok(Array.from({ length: 1000 }, () => open.take('x')).every((wait) => wait === 0));
});
