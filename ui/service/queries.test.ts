// The query layer's refreshing: feed events and the fallback timer make the followed views load
// again, and of overlapping loads the newest answer is the one that stays.
import { QueryObserver, type QueryClient } from '@tanstack/react-query';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { ServiceClient } from './client';
import { createQueryClient, followChanges, queryKeys, RELOAD_EVERY_MS, type FeedState } from './queries';

/** A client whose one channel the test drives: `change()` is a row change of a followed table. */
function feedClient() {
  const changes: (() => void)[] = [];
  let onStatus: (status: string) => void = () => undefined;
  const channel = {
    on(type: string, _filter: unknown, handler: () => void) {
      if (type === 'postgres_changes') changes.push(handler);
      return channel;
    },
    subscribe(handler: (status: string) => void) {
      onStatus = handler;
      return channel;
    },
  };
  const removeChannel = vi.fn(async () => 'ok');
  const client = { channel: () => channel, removeChannel } as unknown as ServiceClient;
  return { client, removeChannel, change: () => changes.forEach((handler) => handler()), status: (s: string) => onStatus(s) };
}

/** A view whose every load answers when the test says, with the value the test gives. */
function scriptedView(queries: QueryClient, key: readonly unknown[]) {
  const loads: { resolve(value: string): void }[] = [];
  const observer = new QueryObserver(queries, {
    queryKey: key,
    queryFn: () => new Promise<string>((resolve) => loads.push({ resolve })),
  });
  const shown: (string | undefined)[] = [];
  const stop = observer.subscribe((result) => shown.push(result.data));
  return { observer, loads, shown, stop };
}

const settle = () => new Promise((resolve) => setTimeout(resolve, 0));

describe('followChanges', () => {
  const songs = queryKeys.songs('g1');
  let queries: QueryClient;
  beforeEach(() => {
    queries = createQueryClient();
  });
  afterEach(() => queries.clear());

  it('loads a followed view again on every change and on subscribing, and leaves other views alone', async () => {
    const feed = feedClient();
    const followed = scriptedView(queries, songs);
    const other = scriptedView(queries, queryKeys.songs('g2'));
    followed.loads[0]!.resolve('erste');
    other.loads[0]!.resolve('andere');
    await settle();
    const states: FeedState[] = [];
    const stop = followChanges(feed.client, queries, { channel: 'library-g1', tables: ['songs'], filter: 'group_id=eq.g1', stale: [queryKeys.band('g1')] }, (s) => states.push(s));

    feed.status('SUBSCRIBED');
    await settle();
    expect(followed.loads).toHaveLength(2);
    followed.loads[1]!.resolve('zweite');
    feed.change();
    await settle();
    expect(followed.loads).toHaveLength(3);
    followed.loads[2]!.resolve('dritte');
    await settle();
    expect(followed.observer.getCurrentResult().data).toBe('dritte');
    expect(other.loads).toHaveLength(1);
    expect(states).toEqual(['subscribed']);

    stop();
    feed.change();
    await settle();
    expect(followed.loads).toHaveLength(3);
    expect(feed.removeChannel).toHaveBeenCalledTimes(1);
    followed.stop();
    other.stop();
  });

  it('loads again every 15 seconds and tells when such a load fails', async () => {
    vi.useFakeTimers();
    try {
      const feed = feedClient();
      let fail = false;
      const observer = new QueryObserver(queries, {
        queryKey: songs,
        queryFn: async () => {
          if (fail) throw new Error('offline');
          return 'ok';
        },
      });
      const unsubscribe = observer.subscribe(() => undefined);
      const states: FeedState[] = [];
      const stop = followChanges(feed.client, queries, { channel: 'c', tables: ['songs'], filter: 'group_id=eq.g1', stale: [songs] }, (s) => states.push(s));
      await vi.advanceTimersByTimeAsync(RELOAD_EVERY_MS);
      expect(queries.getQueryState(songs)?.dataUpdateCount).toBe(2);
      fail = true;
      await vi.advanceTimersByTimeAsync(RELOAD_EVERY_MS);
      expect(states).toEqual(['timerFailed']);
      stop();
      await vi.advanceTimersByTimeAsync(RELOAD_EVERY_MS * 2);
      expect(queries.getQueryState(songs)?.dataUpdateCount).toBe(2);
      unsubscribe();
    } finally {
      vi.useRealTimers();
    }
  });

  it.each([
    ['while the first load still runs', false],
    ['after a first answer', true],
  ])('a late answer does not replace a newer one: %s', async (_case, answered) => {
    const feed = feedClient();
    const view = scriptedView(queries, songs);
    const stop = followChanges(feed.client, queries, { channel: 'c', tables: ['songs'], filter: 'group_id=eq.g1', stale: [songs] }, () => undefined);
    if (answered) {
      view.loads[0]!.resolve('alt');
      await settle();
      feed.change();
      await settle();
    }
    const slow = view.loads.at(-1)!;
    feed.change();
    await settle();
    const fast = view.loads.at(-1)!;
    expect(fast).not.toBe(slow);
    fast.resolve('neu');
    await settle();
    slow.resolve('veraltet');
    await settle();
    expect(view.observer.getCurrentResult().data).toBe('neu');
    expect(view.shown).not.toContain('veraltet');
    stop();
    view.stop();
  });
});
