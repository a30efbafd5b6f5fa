import assert from 'node:assert/strict';
import { test } from 'node:test';
import { SignInThrottle } from './throttle.js';

test('failed sign-ins: free at first, then doubling waits, then refused until the window ends', () => {
  let now = 0;
  const throttle = new SignInThrottle({ windowMs: 1000, freeFailures: 2, firstDelayMs: 100, maxDelayMs: 300, limit: 6 }, () => now);
  const keys = ['email:a', 'ip:1'];
  const seen: Array<number | 'refused'> = [];
  for (let i = 0; i < 7; i++) {
    const gate = throttle.check(keys);
    seen.push(gate.refused ? 'refused' : gate.delayMs);
    throttle.fail(keys);
  }
  assert.deepEqual(seen, [0, 0, 100, 200, 300, 300, 'refused']);
  // The client address alone also counts: another e-mail from it is refused too.
  assert.equal(throttle.check(['email:b', 'ip:1']).refused, true);
  // A success clears the e-mail's count, not the address's.
  throttle.succeed('email:a');
  assert.equal(throttle.check(['email:a']).delayMs, 0);
  now = 1001;
  assert.deepEqual(throttle.check(keys), { refused: false, delayMs: 0 });
});
