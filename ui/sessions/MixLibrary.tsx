import { Music } from 'lucide-react';
import type { ServiceClient } from '../service/client';

export interface MixLibraryProps {
  client: ServiceClient;
}

/** The band's finished mixes, loaded on demand. The list arrives with its own change. */
export default function MixLibrary(_props: MixLibraryProps) {
  return (
    <section className="page-frame" aria-labelledby="mix-library-title">
      <h2 id="mix-library-title">
        <Music className="frame-mark" aria-hidden="true" /> Eure Mixe
      </h2>
      <p>Die Songs, die nur eure Band so singen kann.</p>
    </section>
  );
}
