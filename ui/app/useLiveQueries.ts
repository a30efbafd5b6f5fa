// Views that other users change are refreshed twice over: a change-feed channel whose every
// change marks them stale, and the same every 15 seconds (see followChanges). The hook returns
// the connection text.
import { useEffect, useRef, useState } from 'react';
import { useQueryClient, type QueryKey } from '@tanstack/react-query';
import type { ServiceClient } from '../service/client';
import type { ChangeFilter, TableName } from '../service/contract';
import { followChanges, type FeedState } from '../service/queries';
import { LIVE } from '../service/texts';

export interface LiveQueries {
  client: ServiceClient;
  /** The channel's name; null while there is nothing to follow (no channel, no timer). */
  channel: string | null;
  tables: readonly TableName[];
  filter: ChangeFilter;
  /** The views the channel's changes make stale. */
  stale: readonly QueryKey[];
  /** The connection text when the change feed reports an error. */
  feedFailed: string;
  /** The connection text when a timed refresh fails; none keeps the text. */
  timerFailed?: string;
}

export function useLiveQueries({ client, channel, tables, filter, stale, feedFailed, timerFailed }: LiveQueries): string {
  const queries = useQueryClient();
  const [text, setText] = useState<string>(LIVE.connecting);
  // The newest texts and views, without restarting the channel when they change.
  const latest = useRef({ feedFailed, timerFailed, stale });
  useEffect(() => {
    latest.current = { feedFailed, timerFailed, stale };
  });
  const tableList = tables.join(',');
  const staleList = JSON.stringify(stale);

  useEffect(() => {
    if (channel === null) return undefined;
    setText(LIVE.connecting);
    const texts: Record<FeedState, () => string | undefined> = {
      subscribed: () => LIVE.subscribed,
      live: () => LIVE.live,
      reconnecting: () => LIVE.reconnecting,
      feedFailed: () => latest.current.feedFailed,
      timerFailed: () => latest.current.timerFailed,
    };
    return followChanges(
      client,
      queries,
      { channel, tables: tableList.split(',') as TableName[], filter, stale: JSON.parse(staleList) as QueryKey[] },
      (state) => {
        const next = texts[state]();
        if (next) setText(next);
      },
    );
  }, [client, queries, channel, tableList, filter, staleList]);

  return text;
}
