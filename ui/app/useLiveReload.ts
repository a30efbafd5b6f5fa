// Lists that other users change are refreshed twice over: a change-feed channel whose every
// change reloads, and a reload every 15 seconds. The hook returns the connection text.
import { useEffect, useRef, useState } from 'react';
import type { ServiceClient } from '../service/client';
import { changeChannel, type ChangeFilter, type TableName } from '../service/contract';
import { LIVE } from '../service/texts';

export const RELOAD_EVERY_MS = 15_000;

export interface LiveReload {
  client: ServiceClient;
  /** The channel's name; null while there is nothing to follow (no channel, no timer). */
  channel: string | null;
  tables: readonly TableName[];
  filter: ChangeFilter;
  /** Loads the lists again; the timer's failures reach `onTimerFailure`. */
  reload: () => Promise<void>;
  /** The connection text when the change feed reports an error. */
  feedFailed: string;
  /** The connection text when a timed reload fails; none keeps the text. */
  timerFailed?: string;
}

export function useLiveReload({ client, channel, tables, filter, reload, feedFailed, timerFailed }: LiveReload): string {
  const [text, setText] = useState<string>(LIVE.connecting);
  // The newest reload and texts, without restarting the channel when they change.
  const latest = useRef({ reload, feedFailed, timerFailed });
  useEffect(() => {
    latest.current = { reload, feedFailed, timerFailed };
  });
  const tableList = tables.join(',');

  useEffect(() => {
    if (channel === null) return undefined;
    let live = true;
    setText(LIVE.connecting);
    const load = () => void latest.current.reload().catch(() => undefined);
    const subscription = changeChannel(client, channel, tableList.split(',') as TableName[], filter, () => live && load())
      .on('system', {}, (message: { status?: string }) => {
        if (!live) return;
        if (message.status === 'ok') {
          setText(LIVE.live);
          load();
        } else {
          setText(latest.current.feedFailed);
        }
      })
      .subscribe((status) => {
        if (!live) return;
        if (status === 'SUBSCRIBED') {
          setText(LIVE.subscribed);
          load();
        } else {
          setText(LIVE.reconnecting);
        }
      });
    const timer = setInterval(() => {
      latest.current.reload().catch(() => {
        const failed = latest.current.timerFailed;
        if (live && failed) setText(failed);
      });
    }, RELOAD_EVERY_MS);
    return () => {
      live = false;
      clearInterval(timer);
      void client.removeChannel(subscription);
    };
  }, [client, channel, tableList, filter]);

  return text;
}
