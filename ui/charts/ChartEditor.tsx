import { Music } from 'lucide-react';
import type { ServiceClient } from '../service/client';

export interface ChartEditorProps {
  client: ServiceClient;
  songId: string;
  userId: string;
}

/** The chart editor, loaded on demand. Its content arrives with its own change. */
export default function ChartEditor(_props: ChartEditorProps) {
  return (
    <section className="page-frame editor-frame" aria-label="Chart-Editor">
      <Music className="frame-mark" aria-hidden="true" />
    </section>
  );
}

// Every loaded and every edited chart passes the shared chart check.
export { validateChart } from '../shared/chart/chart';
